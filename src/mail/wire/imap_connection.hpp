// The IMAP client's connection to one server: the mailbox's settings, the
// dial (remembered address first, a time limit per address, every socket
// without Nagle delays, so a command leaves in one write), TLS verified
// against the system store (implicit TLS or STARTTLS, never plain text),
// the per-read deadlines, the way to end a connection's work from outside
// (`Stop`), and the errors every part of the client reports in.
#pragma once

#include "mail/wire/imap_transport.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tidepost::mail::wire::imap {

// Ends a connection's work early from outside: cancellation (another
// thread sets `cancelled`) and an overall deadline, both checked at least
// once a second while the connection waits for the server, whatever the
// per-read time-out. One `Stop` may serve several connections of one job.
struct Stop {
    std::atomic<bool> cancelled{false};
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Connection settings of one mailbox.
struct ImapConfig {
    std::string host;
    std::string username;  // the login name as the user typed it
    std::string password;  // byte for byte, never trimmed
    std::uint16_t port = 993;
    bool secure = true;  // true: TLS from the first byte; false: STARTTLS
    std::shared_ptr<const Stop> stop;  // none: only the per-read time-out applies
    // Tried once more when the server refuses `username` and this differs
    // from it (the lower-cased address for a login typed with capitals).
    std::string login_fallback;
};

// A failure of this layer: a message in the user's words, with the causes
// (outermost first) that led to it, for example the server's own answer.
class Error {
public:
    explicit Error(std::string message);
    Error(std::string message, std::string cause);
    // `message` caused by `inner` (whose message and causes become causes).
    static Error wrap(std::string message, const Error& inner);

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }
    // The message and its causes joined by ": ".
    std::string full() const;
    // True when the connection ran out of time waiting for the server.
    bool timed_out() const { return timed_out_; }
    Error& mark_timed_out() { timed_out_ = true; return *this; }
    // True when the server answered the command NO or BAD: the command
    // failed, the connection is still usable.
    bool refused() const { return refused_; }
    Error& mark_refused() { refused_ = true; return *this; }

private:
    std::string message_;
    std::vector<std::string> causes_;
    bool timed_out_ = false;
    bool refused_ = false;
};

template <class T>
using Result = std::expected<T, Error>;

// The last address that took a TCP connection, per "host:port" as
// configured. Its lock is held only for lookups and inserts.
struct LastGood {
    std::mutex mu;
    std::map<std::string, SocketAddress> by_server;
};
LastGood& last_good();

}  // namespace tidepost::mail::wire::imap
