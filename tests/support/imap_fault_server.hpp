// A scripted IMAP server on loopback for what a real server will not do on
// request: odd greetings, unusual response layouts, hang-ups and silence,
// and the habits of servers other than Dovecot. It accepts one connection
// per script, one after the other, speaks TLS with a certificate from the
// test CA (from the first byte, or after the client's STARTTLS), and plays
// each script step by step, recording every command the client sent and in
// how many writes it came.
#pragma once

#include "mail/wire/imap_connection.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tidepost::testsupport {

struct FaultStep {
    enum class Kind { Send, Expect, StartTls, HangUp, Silence, Trickle, Repeat };
    Kind kind = Kind::Send;
    std::string text;
    std::chrono::milliseconds every{0};  // Trickle: the pause before each byte
    std::size_t times = 0;               // Repeat: how often `text` is sent
};

// Sends bytes; "$T" stands for the tag of the last tagged command received,
// "$P" for the one before it (for commands sent before an answer is read).
FaultStep send(std::string bytes);
// Reads the next command; it must begin (after its tag, ASCII case
// ignored) with `prefix`, or the script stops with a mismatch.
FaultStep expect(std::string prefix);
// TLS handshake now (after answering the client's STARTTLS).
FaultStep start_tls();
// Closes the connection.
FaultStep hang_up();
// Says nothing more until the client goes away.
FaultStep silence();
// Sends `bytes` one byte at a time, pausing `every` before each, until they
// are sent or the client goes away.
FaultStep trickle(std::string bytes, std::chrono::milliseconds every);

// Sends `bytes` `times` times over, or until the client goes away: a flood
// larger than the test would want to hold in memory.
FaultStep repeat(std::string bytes, std::size_t times);

// The greeting-less part of a normal login: LOGIN accepted with the
// capabilities IMAP4rev1 and ID, ID accepted with an untagged ID answer.
std::vector<FaultStep> login_accepted();

class ImapFaultServer {
public:
    ImapFaultServer(std::vector<FaultStep> script, bool implicit_tls, std::string host = "imap.fault.test");
    // One script per connection, in the order the client connects.
    ImapFaultServer(std::vector<std::vector<FaultStep>> sessions, bool implicit_tls, std::string host = "imap.fault.test");
    ~ImapFaultServer();

    // Client settings: user "user@fault.test", password `password`.
    mail::wire::imap::ImapConfig config(std::string password = "fault-pass") const;

    // Waits until the script has ended (the client must have let go of a
    // silent server first) and gives the commands received: tags removed,
    // literals inline as "{n}" CR LF and their bytes.
    std::vector<std::string> commands();
    // For each of `commands`, how many TLS records (client writes) carried
    // it: 1 for a command sent whole, more when its parts were written apart.
    std::vector<int> writes();
    // The first step the client did not follow; empty when it followed all.
    std::string mismatch();
    // Waits while the script plays, at most `patience`, until the client has
    // sent a command that begins with `prefix` (its tag removed, ASCII case
    // ignored); whether it came. For a test that acts while an answer is
    // under way, whatever the machine's load.
    bool wait_for_command(std::string_view prefix, std::chrono::milliseconds patience = std::chrono::seconds(60));

    ImapFaultServer(const ImapFaultServer&) = delete;
    ImapFaultServer& operator=(const ImapFaultServer&) = delete;

private:
    void run();
    bool play(int fd, const std::vector<FaultStep>& script, void* ctx);
    void finish();

    std::vector<std::vector<FaultStep>> sessions_;
    bool implicit_tls_;
    std::string host_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex seen_mu_;  // commands_ and ended_ while the script plays
    std::condition_variable seen_;
    bool ended_ = false;
    std::vector<std::string> commands_;
    std::vector<int> writes_;
    std::string mismatch_;
};

}  // namespace tidepost::testsupport
