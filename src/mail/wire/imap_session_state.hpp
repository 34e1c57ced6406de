// The state of one IMAP connection (`Session::Impl`) and the pieces of the
// connection it is built from. Internal: shared by imap_connection,
// imap_reader, imap_command and imap_mailbox, each of which defines the
// members of its own concern (the groups below name the file); callers
// never include it.
#pragma once

#include "mail/wire/imap_command.hpp"

#include <openssl/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::mail::wire::imap {

namespace detail {

// A socket descriptor, closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// How a wait for the socket ended.
enum class Wait { Ready, TimedOut, Failed, Cancelled, OutOfTime };

// The server ended the connection.
Error closed_error();

}  // namespace detail

// One connection, used from one thread at a time.
struct Session::Impl {
    // ---- the connection: socket, TLS, deadlines (imap_connection.cpp) ----
    detail::Fd fd;
    SSL* ssl = nullptr;
    std::chrono::milliseconds io_timeout{60'000};
    std::shared_ptr<const Stop> stop;
    bool dropped = false;  // a bound was passed: the connection is unusable

    ~Impl();  // frees the TLS state and wipes `secret`
    std::chrono::steady_clock::time_point io_deadline() const;
    Error wait_error(detail::Wait w) const;
    Error drop(Error why);
    Result<std::string> read_plain_line();
    Result<void> write_plain(std::string_view data);
    Result<void> wait_for_ssl(int rc, std::chrono::steady_clock::time_point deadline, bool& eof);
    // Of the literal being read, the bytes still to come (0 outside one);
    // how many bytes the socket gathers before a wait for it ends.
    std::uint64_t literal_left = 0;
    int wake_bytes = 1;
    void set_wake_bytes(int bytes);
    Result<void> handshake(const std::string& host, SSL_CTX* ctx);
    Result<std::size_t> read_some(char* into, std::size_t room, std::chrono::steady_clock::time_point deadline);
    Result<std::size_t> read_onto(std::string& out, std::size_t room, std::chrono::steady_clock::time_point deadline);
    Result<void> write(std::string_view data);

    // ---- the response reader (imap_reader.cpp) ----
    std::string buf;  // bytes read but not yet consumed, from `pos`
    std::size_t pos = 0;
    bool bye_seen = false;
    std::string bye_text;
    // The bounds of what the server may send (`run` keeps the untagged one).
    std::uint64_t max_literal = 256ull << 20;
    std::uint64_t max_untagged = 1ull << 30;
    // Of that, the most that is not a FETCH literal (not the mail itself),
    // counted as the parsed answers hold it: every token as a parsed value.
    // A sixteenth (64 MiB of the transport's 1 GiB): a server's chatter and
    // lists need far less than its mail.
    static constexpr std::uint64_t kUntaggedDataShare = 16;
    std::uint64_t max_untagged_data = (1ull << 30) / kUntaggedDataShare;
    std::uint64_t last_response_bytes = 0;  // of the response read last, with its charge
    // Of the response read last: what it holds besides FETCH literals, as
    // its parsed values hold it (each token charged as a parsed value).
    std::uint64_t last_response_data = 0;
    // How much of that the running command still takes; a response beyond
    // it is refused before it is parsed (`answer` sets it, none outside one).
    std::uint64_t data_room = UINT64_MAX;
    // What the server announced: from the greeting, then (replacing it)
    // from the login's answer or a CAPABILITY command after it.
    std::set<std::string, std::less<>> caps;
    bool caps_known = false;

    static constexpr std::size_t kMaxLine = 64u << 20;  // one line without its literals
    static constexpr std::uint64_t kResponseCharge = 256;  // bookkeeping of one response

    bool has_line() const;
    Result<std::size_t> fill(std::chrono::steady_clock::time_point deadline);
    Result<std::string> read_line();
    Result<std::string> read_bytes(std::uint64_t n);
    Result<Response> read_response();
    void learn_capabilities(const std::vector<Response>& untagged, std::string_view code);

    // ---- commands: tags, the password kept out of texts (imap_command.cpp) ----
    std::uint64_t next_tag = 1;
    std::uint64_t commands = 0;
    std::atomic<bool> id_flag{false};  // on while the ID command runs
    std::string secret;       // the password, to keep it out of every text
    std::string tagged_code;  // the response code of the last tagged answer
    std::string login;        // the login name the server accepted

    // A command sent whose answer is not read yet, with what arrived for it.
    struct Sent {
        std::string tag;
        Session::Claim claim;
        std::vector<Response> untagged;
        std::uint64_t bytes = 0;  // charged against `max_untagged`
        std::uint64_t data = 0;   // charged against `max_untagged_data`
        std::optional<Response> tagged;
    };
    static constexpr std::size_t kMaxSent = 2;
    std::deque<Sent> sent;  // oldest first

    std::string scrubbed(std::string text) const;
    std::string refusal(const Response& r) const;
    std::string new_tag();
    Result<std::string> send(const Command& cmd, Session::Claim claim);
    Result<std::vector<Response>> answer(const std::string& tag);
    std::optional<Error> file(Response r);
    Result<std::vector<Response>> run(const Command& cmd);
    Result<std::vector<Response>> finish(const Response& tagged, std::vector<Response> untagged);

    // ---- IDLE (imap_mailbox.cpp) ----
    bool idling = false;
    std::string idle_tag;
    std::chrono::steady_clock::time_point idle_started;
    std::chrono::seconds keepalive{1740};
    bool pending_change = false;

    Result<void> idle_begin();
    Result<void> idle_end();
    Result<IdleOutcome> idle_wait(std::chrono::seconds limit);
};

namespace detail {

// Resolves, dials (the remembered address first), secures the connection
// (after STARTTLS on the plain one when the mailbox is not `secure`) and
// sets its time-out and bounds from the transport settings. Over TLS the
// server's greeting is still to be read. Errors name the failing step.
Result<std::unique_ptr<Session::Impl>> open_connection(const ImapConfig& config);

}  // namespace detail

}  // namespace tidepost::mail::wire::imap
