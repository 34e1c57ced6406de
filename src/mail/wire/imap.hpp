// Our own IMAP client over OpenSSL: opens an encrypted, logged-in connection
// to one mailbox (implicit TLS or STARTTLS, never plain text), and offers
// the few operations the program needs: open the INBOX read-write (SELECT,
// so servers that keep their UID numbering only for such sessions keep it)
// and other folders read-only (EXAMINE), search UIDs, fetch messages with
// BODY.PEEK, list folders and wait in IDLE. Nothing here sets a flag on the
// server, keeps a connection between calls or writes a password anywhere.
//
// Servers differ: ID is sent only where the server announces it, literals
// go without waiting for the go-ahead where LITERAL+ or LITERAL- allow it,
// and every command leaves in one write on a socket without Nagle delays.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::mail::wire::imap {

using Clock = std::chrono::system_clock;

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

// One message fetched from a folder.
struct FetchedMessage {
    std::uint32_t uid = 0;
    std::string raw;                            // the whole message (BODY[])
    std::optional<Clock::time_point> internal_date;  // INTERNALDATE in UTC
    bool seen = false;                          // FLAGS held \Seen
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

// ---------------------------------------------------------------------------
// Transport: name resolution, TCP and time limits. Process-wide so that
// tests can point a host name at loopback and shorten the waits; the
// defaults are the production values.

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // "127.0.0.1:993" or "[::1]:993".
    std::string text() const;
    bool operator==(const SocketAddress& o) const;
};

// Host and port to addresses in the resolver's order, or the resolver's error.
using Resolver = std::function<std::expected<std::vector<SocketAddress>, std::string>(const std::string& host, std::uint16_t port)>;

struct Transport {
    Resolver resolve;  // empty: the system resolver
    std::chrono::milliseconds resolve_timeout{10'000};
    std::chrono::milliseconds connect_timeout{3'000};  // per address
    std::chrono::milliseconds io_timeout{60'000};      // per read or write
    // Host names (as configured, lower case) that may resolve to loopback or
    // private addresses; every other host must resolve to public ones only.
    std::set<std::string, std::less<>> local_hosts;
    // The largest literal the server may announce, and the most data (with
    // a per-response charge for bookkeeping) it may send untagged during
    // one command. Beyond either the connection is dropped.
    std::uint64_t max_literal = 256ull << 20;
    std::uint64_t max_untagged = 1ull << 30;
};

Transport transport();
void set_transport(Transport t);

// True for an address on the public internet: not loopback, private,
// shared, link-local, unspecified, multicast, reserved or documentation
// space, IPv4 seen through IPv6 (mapped, compatible, NAT64, 6to4) included.
bool is_public(const SocketAddress& address);

// The addresses a connection to `host` may dial: resolved within the
// transport's time limit ("[...]" around an address taken off first), and
// refused as a whole when one of them is not public (unless the host is
// one of the transport's local hosts). The refusal names the host only, so
// it reads the same whatever the port. `label` is "IMAP" or "SMTP".
std::expected<std::vector<SocketAddress>, std::string> dialable(const std::string& host, std::uint16_t port,
                                                                std::string_view label);
// The text of `dialable`'s refusal for a host that is not public.
std::string not_public_text(std::string_view label, std::string_view host);

// The system resolver (getaddrinfo), without a time limit of its own.
std::expected<std::vector<SocketAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port);

// A resolver that answers the listed host names (exact, ASCII case ignored)
// with the given numeric address and asks the system for all others.
Resolver resolver_with_overrides(std::map<std::string, std::string> host_to_ip);

// The last address that took a TCP connection, per "host:port" as
// configured. Its lock is held only for lookups and inserts.
struct LastGood {
    std::mutex mu;
    std::map<std::string, SocketAddress> by_server;
};
LastGood& last_good();

// ---------------------------------------------------------------------------
// Protocol values.

// One token of a server response.
struct Value {
    enum class Kind { Atom, String, Nil, List };
    Kind kind = Kind::Atom;
    std::string text;           // atom or string (a literal is a string)
    std::vector<Value> items;   // list
};

// One server response, literals included.
struct Response {
    enum class Kind { Untagged, Tagged, Continuation };
    Kind kind = Kind::Untagged;
    std::string tag;            // tagged responses
    std::string number;         // "* 12 FETCH ...": "12"
    std::string name;           // upper-cased: OK, NO, BAD, BYE, PREAUTH, CAPABILITY, FETCH, EXISTS, ...
    std::vector<Value> data;    // the tokens after the name (non-status responses)
    std::string code;           // status responses: the text inside [ ], e.g. "UIDVALIDITY 42"
    std::string text;           // status responses: the human text; continuation: its text
    bool is_status() const;
};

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

// ---------------------------------------------------------------------------
// Operations.

// Resolves, connects (remembered address first, 3 s per address), secures
// the connection (TLS verified against the system store with SNI and host
// name check), logs in and sends ID. Errors name the failing step.
Result<Session> connect(const ImapConfig& config);

// Connect, EXAMINE "INBOX", LOGOUT. The login name the server accepted.
Result<std::string> verify(const ImapConfig& config);

// EXAMINE a folder: its UIDVALIDITY. Error "打不开文件夹 {folder}".
Result<std::uint32_t> open_folder(Session& s, std::string_view folder);

// SELECT the INBOX, for the sync, the history fetch and the watcher: its
// UIDVALIDITY. Bodies are still fetched with BODY.PEEK, so no flag changes.
Result<std::uint32_t> select_inbox(Session& s);

// Every UID of the open folder, ascending.
Result<std::vector<std::uint32_t>> all_uids(Session& s);

// With `last` > 0: the UIDs above `last`, ascending. With `last` 0: the
// `limit` highest UIDs of the folder, ascending.
Result<std::vector<std::uint32_t>> new_uids(Session& s, std::uint32_t last, std::size_t limit);

// The UIDs greater than `last`, in the order passed.
std::vector<std::uint32_t> newer_than(const std::vector<std::uint32_t>& uids, std::uint32_t last);

// UIDs of messages since the day before `instant` (UTC), ascending.
Result<std::vector<std::uint32_t>> uids_since(Session& s, Clock::time_point instant);

// The `limit` newest messages of the open folder by arrival (INTERNALDATE,
// the higher UID first among equals), ascending by UID, out of `all` (every
// UID of the folder). A renumbered folder may give its newest message a
// low UID, so the highest UIDs are not the newest mail. Searches SINCE a
// week, a month, half a year, two years before `now` until the window is
// full and reads the arrival times of what it found.
Result<std::vector<std::uint32_t>> newest_uids(Session& s, const std::vector<std::uint32_t>& all, std::size_t limit,
                                               Clock::time_point now);

// One UID FETCH (UID FLAGS INTERNALDATE BODY.PEEK[]); items lacking a UID
// or a body are skipped; an empty list sends nothing.
Result<std::vector<FetchedMessage>> fetch_messages(Session& s, const std::vector<std::uint32_t>& uids);

// (UID, INTERNALDATE) pairs, 500 UIDs per command, in arrival order.
Result<std::vector<std::pair<std::uint32_t, Clock::time_point>>> internal_dates(Session& s, const std::vector<std::uint32_t>& uids);

// The folders in which moved messages are searched, in search order.
Result<std::vector<std::string>> search_folders(Session& s);

// INBOX first, then the preferred names in their order, then the rest.
std::vector<std::string> prefer_folders(const std::vector<std::string>& folders, const std::vector<std::string>& preferred);

// UIDs of the open folder's messages whose Message-ID is one of `ids`,
// searched 10 ids per command; ascending, without duplicates.
Result<std::vector<std::uint32_t>> uids_by_message_ids(Session& s, const std::vector<std::string>& ids);

// ---------------------------------------------------------------------------
// Pieces with names of their own (exposed for the watcher and for tests).

// Per thread: when on, CAPABILITY lines ending in blanks are repaired as
// they are read. The IDLE watcher turns it on around its CAPABILITY query.
extern thread_local bool TIDY_CAPABILITY;

// A "* CAPABILITY ..." line whose trailing run of CR, LF and blanks holds a
// blank comes back without the run and with CR LF; other lines unchanged.
std::string tidy_capability_line(std::string_view line);

// A folder from a LIST response: \Noselect kept as "\Noselect", \Noinferiors,
// \Marked and \Unmarked as empty texts, every other attribute as sent.
ListedFolder listed(const Response& list_response);

// Drops \Noselect and \NonExistent folders, ranks the rest, adds INBOX when
// missing, keeps ranks 0..3 when an all-mail folder exists, and gives the
// names sorted by rank (server order among equals).
std::vector<std::string> order_folders(const std::vector<ListedFolder>& folders);

// The UID SEARCH criteria for one chunk of Message-IDs (right-nested OR of
// HEADER Message-ID keys); none when no id survives trimming.
std::optional<Command> message_ids_query(const std::vector<std::string>& ids);

// A folder name for people (logs, error texts): modified UTF-7 decoded
// ("&V4NXPpCuTvY-" is "垃圾邮件"); a name that is not valid modified UTF-7
// comes back as it is.
std::string folder_display_name(std::string_view name);

// "dd-Mon-yyyy" of a UTC instant, with English month names.
std::string imap_date(Clock::time_point t);

// An INTERNALDATE text ("17-Jul-1996 02:44:25 -0700") as a UTC instant.
std::optional<Clock::time_point> parse_internal_date(std::string_view text);

}  // namespace tidepost::mail::wire::imap
