// The IMAP client's command layer: commands built from atoms, strings and
// literals, and the logged-in session that tags and sends them. `connect`
// opens the connection, reads the greeting, logs in (the name as typed,
// then its fallback) and sends ID only where the server announces it. A
// literal goes without waiting for the go-ahead where LITERAL+ or LITERAL-
// allows it, every command leaves in one write, and the password never
// reaches an error text or the log. Nothing here keeps a connection between
// calls or writes a password anywhere. The session's mailbox commands
// (EXAMINE/SELECT, UID SEARCH, UID FETCH, LIST, IDLE) are defined with the
// mailbox operations, in imap_mailbox.cpp.
#pragma once

#include "mail/wire/imap_connection.hpp"
#include "mail/wire/imap_reader.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::mail::wire::imap {

// A command being built: the verb (with its tag added when sent) and its
// arguments. Strings go as quoted strings when they are printable ASCII and
// as literals otherwise, so no byte of them can change the command.
class Command {
public:
    explicit Command(std::string_view verb);
    Command& atom(std::string_view a);
    Command& string(std::string_view s);
    Command& literal(std::string_view s);
    // Appends the parts of another command (its verb is dropped).
    Command& append(const Command& args);
    // True when some string argument is not ASCII (a SEARCH then names its charset).
    bool has_non_ascii() const;
    // The bytes sent after the tag, each literal written as "{n}" CRLF and
    // its bytes (the server's go-ahead between them is not shown).
    std::string wire() const;

    struct Part {
        std::string text;
        bool literal = false;
    };
    const std::vector<Part>& parts() const { return parts_; }

private:
    std::vector<Part> parts_;
    bool non_ascii_ = false;
};

struct ListedFolder {
    std::string name;                     // as sent by the server
    std::vector<std::string> attributes;  // see `listed`
};

enum class IdleOutcome { Changed, TimedOut };

// A logged-in connection. The owner uses it from one thread at a time;
// dropping it closes the socket.
class Session {
public:
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    // Sends one command and reads up to its tagged answer; OK gives the
    // untagged responses that arrived meanwhile, NO or BAD an error with the
    // server's text as its cause.
    Result<std::vector<Response>> run(const Command& command);

    // Which untagged responses belong to a command sent ahead when they
    // arrive while an earlier command's answer is read (a server may mix
    // the FETCH data of the two).
    using Claim = std::function<bool(const Response&)>;

    // Sends a command without waiting for its answer: its tag. At most one
    // command waits beyond the one whose answer is read next, and a literal
    // that needs the server's go-ahead goes only when no other command
    // waits. `run` is `send` then `answer`.
    Result<std::string> send(const Command& command, Claim claim = {});

    // Reads up to the tagged answer of a sent command, as `run` gives it,
    // within the same bounds per command. Answers are read in the order
    // sent: one sent earlier and not read yet is read and dropped first.
    // A failed read while another command waits ends the connection.
    Result<std::vector<Response>> answer(const std::string& tag);

    // CAPABILITY: the announced capabilities, upper-cased.
    Result<std::vector<std::string>> capabilities();

    // EXAMINE (read-only) or SELECT (read-write): the folder's UIDVALIDITY
    // (0 when the server sent none).
    Result<std::uint32_t> examine(std::string_view folder);
    Result<std::uint32_t> select(std::string_view folder);

    // The login name the server accepted.
    const std::string& login_name() const;

    // UID SEARCH with the given criteria: the UIDs in the server's order.
    Result<std::vector<std::uint32_t>> uid_search(const Command& criteria);

    // UID FETCH of a UID set with the given items: the FETCH data lists.
    Result<std::vector<std::vector<Value>>> uid_fetch(std::string_view uid_set, std::string_view items);

    // LIST: folder names and attribute texts, in the server's order.
    Result<std::vector<ListedFolder>> list(std::string_view reference, std::string_view pattern);

    // IDLE. `start_idle` waits for the server's go-ahead; `wait_idle` waits
    // at most `limit` for a change (keep-alive lines don't count), reading
    // with its own deadline instead of the per-read time-out, then ends the
    // IDLE; when the IDLE has run for `keepalive` it is renewed inside the
    // wait. `end_idle` ends an IDLE still running (nothing otherwise).
    Result<void> start_idle(std::chrono::seconds keepalive);
    Result<IdleOutcome> wait_idle(std::chrono::seconds limit);
    Result<void> end_idle();

    // LOGOUT.
    Result<void> logout();

    // How many tagged commands this connection has sent.
    std::uint64_t commands_sent() const;

    struct Impl;

private:
    explicit Session(std::unique_ptr<Impl> impl);
    Result<std::uint32_t> open_mailbox(std::string_view verb, std::string_view folder);
    friend Result<Session> connect(const ImapConfig& config);
    std::unique_ptr<Impl> impl_;
};

// Resolves, connects (remembered address first, 3 s per address), secures
// the connection (TLS verified against the system store with SNI and host
// name check), logs in and sends ID. Errors name the failing step.
Result<Session> connect(const ImapConfig& config);

}  // namespace tidepost::mail::wire::imap
