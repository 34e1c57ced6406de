/*
 * Speaks IMAP over TLS for the rest of the program: it finds and dials a server, encrypts the
 * connection, logs in, and then searches, fetches and idles on mailboxes. `connect` takes these
 * steps in a fixed order and wraps the live connection in a Session around one Impl. Ordinary
 * commands go through `Impl::run`, which writes the parts of a Command and gathers the parsed
 * untagged responses up to the tagged answer; the free functions near the end turn those into
 * UIDs, dates, messages and folder lists. Failures travel back as Error values that carry their
 * causes and whether they were a time-out or a refusal. A connection handles one command at a
 * time, and an IDLE has to end before `run` accepts another. The transport settings, the last good
 * address of each server and the TLS context are shared by the whole process, each behind its own
 * mutex.
 */
#include "mail/wire/imap.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <thread>

namespace tidepost::mail::wire::imap {

using namespace std::chrono;
using Steady = steady_clock;

// ===========================================================================
// Errors

Error::Error(std::string message) : message_(std::move(message)) {}
Error::Error(std::string message, std::string cause) : message_(std::move(message)), causes_{std::move(cause)} {}

// Puts a new headline on an error while keeping its history: the inner message becomes the first
// cause and the inner causes follow in order. The two flags are copied as well, so a caller can
// still ask `timed_out()` or `refused()` after several layers have wrapped the error.
Error Error::wrap(std::string message, const Error& inner) {
    Error e(std::move(message));
    e.causes_.push_back(inner.message_);
    e.causes_.insert(e.causes_.end(), inner.causes_.begin(), inner.causes_.end());
    e.timed_out_ = inner.timed_out_;
    e.refused_ = inner.refused_;
    return e;
}

// Joins headline and causes with ": ", outermost first: an error "x" with cause "y" wrapped as "w"
// reads "w: x: y".
std::string Error::full() const {
    std::string out = message_;
    for (const auto& c : causes_) {
        out += ": ";
        out += c;
    }
    return out;
}

namespace {

// Changes the 26 ASCII letters and leaves other bytes as they are, whatever the locale, so
// protocol words compare the same everywhere and UTF-8 bytes survive.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ascii_upper(c);
    return out;
}

constexpr auto iequals = core::util::ascii_iequal;

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string errno_text(int err) { return std::strerror(err); }

std::string ms_text(Steady::duration d) { return std::to_string(duration_cast<milliseconds>(d).count()); }

// Accepts a whole string of decimal digits and nothing else: blanks, signs, trailing characters
// and the empty string give nullopt, and so does a value past 32 bits such as "4294967296".
// Callers may therefore pass server text to it unchecked.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// "60 秒", or "300 毫秒" for limits that are not whole seconds.
std::string span_text(milliseconds limit) {
    return limit.count() % 1000 == 0 ? fmt::format("{} 秒", limit.count() / 1000) : fmt::format("{} 毫秒", limit.count());
}

Error timeout_error(milliseconds limit) {
    return Error(fmt::format("等 IMAP 服务器应答超时（{}）", span_text(limit))).mark_timed_out();
}

Error closed_error() { return Error("IMAP 服务器断开了连接"); }

Error cancelled_error() { return Error("IMAP 连接已取消"); }

// Used when the deadline of the `Stop` has passed, as opposed to one wait running out in
// `timeout_error`. Both are marked as time-outs, so code that must tell them apart has to look at
// the clock again, as `idle_wait` does.
Error overall_timeout_error() { return Error("IMAP 服务器这一轮没有在时限内答完").mark_timed_out(); }

}  // namespace

// ===========================================================================
// Transport settings and name resolution

namespace {
std::mutex g_transport_mu;
// Hands out a reference to the one shared instance, so `g_transport_mu` must be held for as long
// as that reference is used.
Transport& transport_slot() {
    static Transport t;
    return t;
}
}  // namespace

// Returns a copy made under the lock. A connection attempt works on its copy, so a `set_transport`
// meanwhile does not change limits halfway through that attempt.
Transport transport() {
    std::lock_guard lock(g_transport_mu);
    return transport_slot();
}

void set_transport(Transport t) {
    std::lock_guard lock(g_transport_mu);
    transport_slot() = std::move(t);
}

// The port is stored in network byte order, hence `ntohs`. IPv6 addresses get brackets so that the
// port's colon stands apart from those of the address, as in "[::1]:993".
std::string SocketAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        return fmt::format("{}:{}", buf, ntohs(a->sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
    }
    return "(unknown address)";
}

// Compares the fields that carry meaning and not the raw storage, because a sockaddr also holds
// padding that may differ between two equal addresses. Unknown families have no known fields, so
// there the used bytes are compared.
bool SocketAddress::operator==(const SocketAddress& o) const {
    if (storage.ss_family != o.storage.ss_family) return false;
    if (storage.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&o.storage);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (storage.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&o.storage);
        return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0 &&
               a->sin6_flowinfo == b->sin6_flowinfo && a->sin6_scope_id == b->sin6_scope_id;
    }
    return length == o.length && std::memcmp(&storage, &o.storage, length) == 0;
}

std::expected<std::vector<SocketAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists the same address once for each type it supports;
    // asking for streams keeps it to the kind that is dialled.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    // EAI_SYSTEM means the real reason is in errno; the other codes have texts of their own.
    if (rc != 0) return std::unexpected(rc == EAI_SYSTEM ? errno_text(errno) : std::string(gai_strerror(rc)));
    std::vector<SocketAddress> out;
    for (auto* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        // Drops repeats but keeps the resolver's order, since `connect` tries the addresses from
        // front to back. The list can come back empty although the lookup succeeded, which
        // `connect` checks for.
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    freeaddrinfo(res);
    return out;
}

// Builds a resolver that answers the listed hosts with a fixed numeric address and leaves the
// others to the system. Names match without regard to ASCII case. A listed host whose address is
// not numeric is an error and does not fall through to a real lookup, so a mistyped override shows
// itself.
Resolver resolver_with_overrides(std::map<std::string, std::string> host_to_ip) {
    return [map = std::move(host_to_ip)](const std::string& host, std::uint16_t port)
               -> std::expected<std::vector<SocketAddress>, std::string> {
        for (const auto& [name, ip] : map) {
            if (!iequals(name, host)) continue;
            SocketAddress a;
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
            if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
                v4->sin_family = AF_INET;
                v4->sin_port = htons(port);
                a.length = sizeof(sockaddr_in);
            } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
                v6->sin6_family = AF_INET6;
                v6->sin6_port = htons(port);
                a.length = sizeof(sockaddr_in6);
            } else {
                return std::unexpected(fmt::format("{} is not a numeric address", ip));
            }
            return std::vector<SocketAddress>{a};
        }
        return system_resolve(host, port);
    };
}

// `by_server` is shared between threads, so its `mu` has to be held around each access, as
// `order_addresses` and `connect` do. Since the object is never destroyed, a thread still
// connecting while the process exits can go on using it.
LastGood& last_good() {
    static auto* g = new LastGood();  // lives as long as the process
    return *g;
}

namespace {

// The system resolver cannot be interrupted, so it runs on a thread of its
// own and we stop waiting after the limit; a hung lookup then only costs
// that thread, never the caller.
std::expected<std::vector<SocketAddress>, std::string> resolve_limited(const Transport& t, const std::string& host,
                                                                       std::uint16_t port) {
    // Shared by the waiting caller and the lookup thread. After a time-out the caller leaves while
    // the thread still runs, so both hold it through a shared_ptr and whichever ends last frees
    // it.
    struct Pending {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::expected<std::vector<SocketAddress>, std::string> result;
    };
    auto pending = std::make_shared<Pending>();
    Resolver resolve = t.resolve ? t.resolve : Resolver(system_resolve);
    try {
        // The thread captures copies of everything it needs, because the caller's references may
        // be gone before a slow lookup returns.
        std::thread([pending, resolve, host, port] {
            std::expected<std::vector<SocketAddress>, std::string> r;
            // An exception that leaves a thread's function ends the process, so one thrown by the
            // resolver is turned into an ordinary error here.
            try {
                r = resolve(host, port);
            } catch (const std::exception& e) {
                r = std::unexpected(std::string(e.what()));
            }
            std::lock_guard lock(pending->mu);
            pending->result = std::move(r);
            pending->done = true;
            pending->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // Reached when the system cannot start another thread; the lookup then fails like any
        // other.
        return std::unexpected(std::string(e.what()));
    }
    std::unique_lock lock(pending->mu);
    // The predicate covers both a wake-up without cause and a result that arrived before the wait
    // began. `done` and `result` are set under the same lock, so once `done` reads true the result
    // is complete and can be moved out.
    if (!pending->cv.wait_for(lock, t.resolve_timeout, [&] { return pending->done; })) {
        return std::unexpected(fmt::format("{}内没有结果", span_text(t.resolve_timeout)));
    }
    return std::move(pending->result);
}

// ---------------------------------------------------------------------------
// Sockets

class Fd {
public:
    // Owns one descriptor, with -1 standing for none. Moving leaves -1 behind, so a descriptor is
    // closed by exactly one owner; `tcp` relies on this to close the socket on each of its failing
    // returns.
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

enum class Wait { Ready, TimedOut, Failed, Cancelled, OutOfTime };

// Waits until `fd` is ready for `events` or the deadline passes; with a
// `stop`, also until it is cancelled or its own deadline passes (looked at
// once a second at least).
Wait wait_fd(int fd, short events, Steady::time_point deadline, const Stop* stop = nullptr) {
    for (;;) {
        // Cancelling is looked at first, then the overall deadline, then the limit of this wait.
        // When both time limits have passed the answer is therefore OutOfTime, which tells the
        // caller that the whole round is over and not just this step.
        if (stop && stop->cancelled.load()) return Wait::Cancelled;
        const auto now = Steady::now();
        if (stop && now >= stop->deadline) return Wait::OutOfTime;
        // Whole milliseconds only: with less than one left the wait counts as timed out, since a
        // poll of 0 ms would merely spin.
        auto left = duration_cast<milliseconds>(deadline - now).count();
        if (left <= 0) return Wait::TimedOut;
        pollfd p{fd, events, 0};
        // Polling at most 1000 ms at a time is what lets a cancel from another thread be noticed
        // within about a second. A poll that returns 0 or is interrupted by a signal goes round
        // again with the remaining time worked out afresh.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (rc > 0) return Wait::Ready;  // errors and hang-ups surface on the next read or write
        // errno is left as poll set it, because callers build their error text from it.
        if (rc < 0 && errno != EINTR) return Wait::Failed;
    }
}

// What a TCP attempt ended with when it did not connect.
struct TcpFailure {
    std::string text;
    // Kept apart from the text so that `connect` can report a time-out as such instead of as an
    // unreachable server.
    bool timed_out = false;
};

// One TCP connection attempt with a time limit (`mail::wire::imap::tcp`).
std::expected<Fd, TcpFailure> tcp(const SocketAddress& addr, milliseconds limit, const Stop* stop) {
    // Starts a non-blocking connect and waits for it with `wait_fd`, so the attempt obeys its own
    // limit as well as `stop`. The returned Fd stays non-blocking, and the reads and writes of
    // Impl depend on that.
    auto failed = [](std::string text, bool timed_out = false) { return std::unexpected(TcpFailure{std::move(text), timed_out}); };
    Fd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return failed(errno_text(errno));
    // Every command leaves in one write; Nagle's wait for the ACK of the
    // previous segment would only add the server's delayed-ACK time.
    int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) == 0) return fd;
    if (errno != EINPROGRESS) return failed(errno_text(errno));
    switch (wait_fd(fd.get(), POLLOUT, Steady::now() + limit, stop)) {
        case Wait::TimedOut: return failed(fmt::format("{}内没有连上", span_text(limit)), true);
        case Wait::OutOfTime: return failed(overall_timeout_error().message(), true);
        case Wait::Cancelled: return failed(cancelled_error().message());
        case Wait::Failed: return failed(errno_text(errno));
        case Wait::Ready: break;
    }
    // Writable only means that the attempt has ended. Whether it succeeded is in SO_ERROR, where 0
    // means connected; without this check a refused connection would pass for an open one.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failed(errno_text(errno));
    // The kernel's own ETIMEDOUT can come before our limit does, and is flagged as a time-out too.
    if (err != 0) return failed(errno_text(err), err == ETIMEDOUT);
    return fd;
}

// ---------------------------------------------------------------------------
// TLS

std::string ssl_error_text() {
    // Reports the oldest queued error and empties the rest of the queue. OpenSSL's queue belongs
    // to the thread, so leftovers would colour the judgement of the next, unrelated call.
    unsigned long e = ERR_get_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// A socket BIO that never raises SIGPIPE (send with MSG_NOSIGNAL), so a
// server that hangs up mid-write gives an error instead of ending us.
int bio_write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    // The BIO's data pointer holds the descriptor number itself and not an address, as set in
    // `handshake`. The BIO does not own the descriptor; Fd closes it.
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
    ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n < 0) {
        // The retry flag is how SSL_get_error learns that the socket was merely full. Without it a
        // full socket would look like a broken connection instead of SSL_ERROR_WANT_WRITE.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
        return -1;
    }
    return static_cast<int>(n);
}

int bio_read(BIO* b, char* buf, int len) {
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
    // A result of 0, the peer's end of stream, is passed on as it is and without a retry flag, so
    // OpenSSL sees the end and does not ask to wait for more.
    ssize_t n = ::recv(fd, buf, static_cast<std::size_t>(len), 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
        return -1;
    }
    return static_cast<int>(n);
}

// OpenSSL flushes its BIO after handshake messages and takes a result of 0 for a failure. Nothing
// is buffered here, so a flush reports success at once; other requests are answered as
// unsupported.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

// Built once, on first use, and kept for the process; the initialisation of a local static is
// thread-safe in C++.
BIO_METHOD* socket_method() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tidepost-imap-socket");
        BIO_meth_set_write(meth, bio_write);
        BIO_meth_set_read(meth, bio_read);
        BIO_meth_set_ctrl(meth, bio_ctrl);
        BIO_meth_set_create(meth, bio_create);
        return meth;
    }();
    return m;
}

// The client context with the platform's trust: the system store, or the
// file and folder named by SSL_CERT_FILE / SSL_CERT_DIR. Rebuilt when those
// change, so the trust always follows the environment.
std::expected<std::shared_ptr<SSL_CTX>, std::string> tls_context() {
    static std::mutex mu;
    static std::string cached_for;
    static std::shared_ptr<SSL_CTX> cached;
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    // The line feed keeps the two values apart: only a file "a" gives "a\n" and only a folder "a"
    // gives "\na". An unset variable and an empty one share a key.
    std::string key = std::string(file ? file : "") + '\n' + (dir ? dir : "");
    std::lock_guard lock(mu);
    // A connection that still uses an older context is not disturbed when the cache is replaced:
    // the shared_ptr holds it for the caller, and each SSL object keeps a reference of its own.
    if (cached && cached_for == key) return cached;
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) return std::unexpected(ssl_error_text());
    std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
    // An OpenSSL client does not insist on a valid certificate by default; with this the handshake
    // fails when the chain cannot be verified. The check of the name is added for each connection
    // in `handshake`.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(raw) != 1) return std::unexpected(ssl_error_text());
    // A server that hangs up without TLS's closing message is then reported as a normal end of
    // stream. A response cut short still ends in an error, because `read_line` waits for the line
    // feed and `read_bytes` counts its bytes.
    SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(raw, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    cached = ctx;
    cached_for = key;
    return ctx;
}

// The buffer has the size of an IPv6 address, which is enough for either call; its content is not
// used. `handshake` needs the distinction because certificates list IP addresses apart from names.
bool is_ip_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// ---------------------------------------------------------------------------
// Response parsing

// One line of a response (without its line end) and the literal announced
// at its end, if any.
struct Segment {
    // A response with literals becomes several of these. "* 1 FETCH (BODY[] {5}", five bytes and
    // ")" give two: the first line with its literal, then ")" without one. `read_response` ends
    // the list with a segment that has no literal.
    std::string line;
    std::optional<std::string> literal;
};

// The size announced by "{n}" or "{n+}" at the end of a line.
std::optional<std::uint64_t> literal_size(std::string_view line) {
    if (line.empty() || line.back() != '}') return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    // For "BODY[] {310}" the size is 12 and the brace is at 7, so this takes 12 - 7 - 2 = 3
    // characters from index 8: "310".
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    // Twelve digits are at most 999,999,999,999, which fits 64 bits easily. Whether such a size is
    // acceptable is decided in `read_response` against `max_literal`.
    if (digits.empty() || digits.size() > 12) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// Reads tokens across the segments of one response. Tolerant: extra
// blanks, unbalanced parentheses and unterminated quotes never fail; the
// reader takes what is there.
class Tokens {
public:
    // Literals are moved out of `segs` as they are read.
    explicit Tokens(std::vector<Segment>& segs) : segs_(segs) {}

    // `seg_` and `pos_` mark the next unread character. Blanks are skipped on the current line
    // only; stepping on to the next segment is left to `next_segment_if_done`.
    void skip_blanks() {
        const auto& l = segs_[seg_].line;
        while (pos_ < l.size() && (l[pos_] == ' ' || l[pos_] == '\t')) ++pos_;
    }

    // At the end only when the last segment is used up as well; an exhausted line with segments
    // after it still has values to come.
    bool at_end() {
        skip_blanks();
        return pos_ >= segs_[seg_].line.size() && seg_ + 1 >= segs_.size();
    }

    // The raw text up to the next blank on the current line.
    std::string word() {
        skip_blanks();
        const auto& l = segs_[seg_].line;
        auto start = pos_;
        while (pos_ < l.size() && l[pos_] != ' ') ++pos_;
        return l.substr(start, pos_ - start);
    }

    // The rest of the first line, blanks skipped.
    std::string rest_of_line() {
        skip_blanks();
        const auto& l = segs_[seg_].line;
        auto out = l.substr(std::min(pos_, l.size()));
        pos_ = l.size();
        return out;
    }

    std::vector<Value> values() {
        std::vector<Value> out;
        while (!at_end()) {
            // `value` may return nothing, for example after a stray ")", but it has then consumed
            // at least one character or segment, so this loop always comes to an end.
            if (auto v = value(0)) out.push_back(std::move(*v));
        }
        return out;
    }

private:
    // Each nested list is one more recursive call of `value`, so this bounds the stack that a
    // server's parentheses can use up. Past it a "(" is skipped and what it held goes to the list
    // around it.
    static constexpr int kMaxDepth = 64;

    // Moves to the next segment when the current line is used up.
    bool next_segment_if_done() {
        if (pos_ < segs_[seg_].line.size()) return false;
        if (seg_ + 1 >= segs_.size()) return false;
        ++seg_;
        pos_ = 0;
        return true;
    }

    // Reads one value at the cursor: a list, a quoted string, a literal or an atom, told apart by
    // the first character. Nothing comes back when there was only a character to skip or no input
    // left.
    std::optional<Value> value(int depth) {
        skip_blanks();
        while (next_segment_if_done()) skip_blanks();
        auto& seg = segs_[seg_];
        const auto& l = seg.line;
        if (pos_ >= l.size()) return std::nullopt;
        char c = l[pos_];
        if (c == '(' && depth < kMaxDepth) {
            ++pos_;
            Value list;
            list.kind = Value::Kind::List;
            for (;;) {
                skip_blanks();
                while (next_segment_if_done()) skip_blanks();
                if (pos_ >= segs_[seg_].line.size()) break;  // unterminated list: take what is there
                if (segs_[seg_].line[pos_] == ')') {
                    ++pos_;
                    break;
                }
                if (auto v = value(depth + 1)) list.items.push_back(std::move(*v));
            }
            return list;
        }
        if (c == ')') {  // stray closing parenthesis
            ++pos_;
            return std::nullopt;
        }
        if (c == '"') {
            ++pos_;
            Value s;
            s.kind = Value::Kind::String;
            while (pos_ < l.size() && l[pos_] != '"') {
                // A backslash makes the next character an ordinary one, so `a\"b` gives `a"b`. A
                // backslash at the very end of the line is kept as text.
                if (l[pos_] == '\\' && pos_ + 1 < l.size()) ++pos_;
                s.text += l[pos_++];
            }
            if (pos_ < l.size()) ++pos_;
            return s;
        }
        // Taken as a literal only when one was really read for this segment and the braces are the
        // last thing on the line; otherwise the text is an ordinary atom. The bytes are moved out,
        // which spares a copy of a whole message body.
        if (c == '{' && seg.literal && literal_size(std::string_view(l).substr(pos_)) &&
            l.find(' ', pos_) == std::string::npos) {
            Value s;
            s.kind = Value::Kind::String;
            s.text = std::move(*seg.literal);
            pos_ = l.size();
            next_segment_if_done();
            return s;
        }
        // an atom; brackets may hold blanks and parentheses ("BODY[HEADER.FIELDS (A B)]")
        auto start = pos_;
        // Counts open brackets so that an item name with blanks in it stays one atom. A "]"
        // without a "[" before it is an ordinary character.
        int brackets = 0;
        while (pos_ < l.size()) {
            char ch = l[pos_];
            if (ch == '[') ++brackets;
            else if (ch == ']' && brackets > 0) --brackets;
            else if (brackets == 0 && (ch == ' ' || ch == '(' || ch == ')')) break;
            ++pos_;
        }
        if (pos_ == start) {  // a lone '(' beyond the depth limit
            ++pos_;
            return std::nullopt;
        }
        Value a;
        a.text = l.substr(start, pos_ - start);
        // Only the bare word becomes Nil, in any case. A quoted "NIL" has already returned as a
        // String above, so a text that happens to read that way is kept.
        a.kind = iequals(a.text, "NIL") ? Value::Kind::Nil : Value::Kind::Atom;
        if (a.kind == Value::Kind::Nil) a.text.clear();
        return a;
    }

    std::vector<Segment>& segs_;
    std::size_t seg_ = 0;
    std::size_t pos_ = 0;
};

bool is_status_name(std::string_view n) {
    return n == "OK" || n == "NO" || n == "BAD" || n == "BYE" || n == "PREAUTH";
}

// A status or continuation line ends in human text, so a "{n}" at its end
// is part of that text and announces nothing.
bool may_carry_literal(std::string_view line) {
    // Tells `read_response` whether to believe a size at the end of a first line. For "a1 OK done
    // {5}" the second word is OK, so no bytes are awaited; waiting for them would stall until the
    // time-out. "* 1 FETCH (BODY[] {5}" has "1" there and may carry one.
    if (line.starts_with("+")) return false;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return true;
    auto rest = line.substr(sp + 1);
    auto word = upper(rest.substr(0, rest.find(' ')));
    return !is_status_name(word);
}

// The first word decides the kind: "+" is a continuation, "*" untagged, anything else is taken as
// a tag. Status responses keep their human text unparsed in `text`; the others are split into
// values. `segs` is used up, because the literals are moved into the result.
Response parse_response(std::vector<Segment>& segs) {
    Tokens t(segs);
    Response r;
    std::string first = t.word();
    if (first == "+") {
        r.kind = Response::Kind::Continuation;
        r.text = t.rest_of_line();
        return r;
    }
    if (first == "*") {
        r.kind = Response::Kind::Untagged;
    } else {
        r.kind = Response::Kind::Tagged;
        r.tag = first;
    }
    std::string name = upper(t.word());
    // Responses such as "* 12 FETCH (...)" carry a number before the name: `number` becomes "12"
    // and `name` "FETCH".
    if (r.kind == Response::Kind::Untagged && !name.empty() &&
        std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        r.number = name;
        name = upper(t.word());
    }
    r.name = name;
    if (is_status_name(name)) {
        std::string rest = t.rest_of_line();
        if (!rest.empty() && rest.front() == '[') {
            // "[UIDVALIDITY 77] ok" gives the code "UIDVALIDITY 77" and the text "ok". Without a
            // closing bracket the whole rest becomes the code and the text stays empty.
            auto close = rest.find(']');
            if (close == std::string::npos) close = rest.size();
            r.code = rest.substr(1, close - 1);
            rest = close < rest.size() ? rest.substr(close + 1) : std::string();
            auto b = rest.find_first_not_of(' ');
            rest = b == std::string::npos ? std::string() : rest.substr(b);
        }
        r.text = rest;
        return r;
    }
    r.data = t.values();
    return r;
}

// A printable-ASCII text that can travel inside a quoted string.
bool quotable(std::string_view s) {
    // Control characters count as unquotable too. A CR or LF inside a quoted string would end the
    // command line early, so `Command::string` sends such a text as a literal.
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

// Expects text that passed `quotable`; only the backslash and the double quote still need
// escaping.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The text of a server's refusal, for error causes.
std::string refusal_text(const Response& r) {
    std::string text = r.code.empty() ? r.text : fmt::format("[{}] {}", r.code, r.text);
    // The server may send bytes that are not valid UTF-8, so the text is converted before it goes
    // into a message. It can also echo the password, which is why Impl wraps this function in
    // `refusal`.
    return fmt::format("IMAP 服务器回答 {}：{}", r.name, core::util::utf8_lossy(text));
}

}  // namespace

bool Response::is_status() const { return is_status_name(name); }

// Off unless the current thread turns it on; `read_response` then tidies the first line of a
// response even when no ID command is running.
thread_local bool TIDY_CAPABILITY = false;

// Takes the blanks off the end of a CAPABILITY line: "* CAPABILITY IMAP4rev1 \r\n" becomes "*
// CAPABILITY IMAP4rev1\r\n". Other lines, and those without a trailing blank, come back unchanged
// with their own line end.
std::string tidy_capability_line(std::string_view line) {
    if (line.size() > 12 && istarts_with(line, "* CAPABILITY ")) {
        auto end = line.size();
        bool blank = false;
        while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ')) {
            if (line[end - 1] == ' ') blank = true;
            --end;
        }
        if (blank) return std::string(line.substr(0, end)) + "\r\n";
    }
    return std::string(line);
}

// ===========================================================================
// Commands

Command::Command(std::string_view verb) { parts_.push_back({std::string(verb), false}); }

// The text goes out exactly as given, without quoting. Words that come from users or servers
// belong in `string`, which picks a form that can carry them.
Command& Command::atom(std::string_view a) {
    parts_.push_back({std::string(a), false});
    return *this;
}

Command& Command::string(std::string_view s) {
    if (!quotable(s)) return literal(s);
    parts_.push_back({quote(s), false});
    return *this;
}

Command& Command::literal(std::string_view s) {
    // Remembered for `uid_search`, which has to name a character set before criteria that hold
    // such bytes. ASCII text that is a literal only because of a control character does not set
    // it.
    if (std::any_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x80; })) non_ascii_ = true;
    parts_.push_back({std::string(s), true});
    return *this;
}

Command& Command::append(const Command& args) {
    // Skips the first part of `args`, its verb. Search criteria are built as `Command("")`, whose
    // empty verb is a mere placeholder and must not reach the wire.
    parts_.insert(parts_.end(), args.parts_.begin() + 1, args.parts_.end());
    non_ascii_ = non_ascii_ || args.non_ascii_;
    return *this;
}

bool Command::has_non_ascii() const { return non_ascii_; }

// Renders the command as text without its tag: an empty verb is left out, so
// `Command("").atom("ALL")` gives "ALL". A literal is shown with its size in bytes, not
// characters. What is really sent is put together in `Impl::run`, which may add a "+" to that
// size.
std::string Command::wire() const {
    std::string out;
    for (std::size_t i = parts_[0].text.empty() ? 1 : 0; i < parts_.size(); ++i) {
        if (!out.empty()) out += ' ';
        if (parts_[i].literal) out += fmt::format("{{{}}}\r\n", parts_[i].text.size());
        out += parts_[i].text;
    }
    return out;
}

// ===========================================================================
// The connection

struct Session::Impl {
    Fd fd;
    SSL* ssl = nullptr;
    milliseconds io_timeout{60'000};
    std::string buf;  // bytes read but not yet consumed, from `pos`
    // Lines are consumed by moving this forward and not by erasing, so many short lines in one
    // read cost no copying; `fill` cuts the used part off from time to time.
    std::size_t pos = 0;
    // Makes each tag unique on its connection, which is how `run` and `idle_end` know the answer
    // to their own command from any other.
    std::uint64_t next_tag = 1;
    std::uint64_t commands = 0;
    std::atomic<bool> id_flag{false};  // on while the ID command runs
    bool bye_seen = false;
    // What the server gave as its reason for leaving; `read_line` attaches it as the cause when
    // the connection then ends.
    std::string bye_text;
    // IDLE
    bool idling = false;
    std::string idle_tag;
    Steady::time_point idle_started;
    seconds keepalive{1740};
    // A change reported while IDLE was being started or ended, when `idle_wait` was not looking.
    // It is kept until the next check there, so that the report is not lost.
    bool pending_change = false;
    // Bounds
    std::shared_ptr<const Stop> stop;
    std::uint64_t max_literal = 256ull << 20;
    std::uint64_t max_untagged = 1ull << 30;
    std::uint64_t last_response_bytes = 0;  // of the response read last, with its charge
    bool dropped = false;                   // a bound was passed: the connection is unusable
    std::string secret;                     // the password, to keep it out of every text
    // What the server announced: from the greeting, then (replacing it)
    // from the login's answer or a CAPABILITY command after it.
    std::set<std::string, std::less<>> caps;
    bool caps_known = false;
    std::string tagged_code;  // the response code of the last tagged answer
    std::string login;        // the login name the server accepted

    static constexpr std::size_t kMaxLine = 64u << 20;  // one line without its literals
    // Counting this for each response bounds their number and not just their bytes: with
    // `max_untagged` at 1 GiB, fewer than 1,073,741,824 / 256 = 4,194,304 of even the shortest
    // ones are kept.
    static constexpr std::uint64_t kResponseCharge = 256;  // bookkeeping of one response

    ~Impl() {
        // Runs before the members are destroyed, so the descriptor is still open here. The BIO was
        // handed over in `handshake` and is freed along with it.
        if (ssl) SSL_free(ssl);
        std::fill(secret.begin(), secret.end(), '\0');
    }

    // Taken anew for each wait, so the limit applies to a silence of the server and not to a whole
    // command: a long download may take far longer as long as bytes keep coming. A bound on the
    // whole round is the job of `stop`.
    Steady::time_point io_deadline() const { return Steady::now() + io_timeout; }

    // The error of a wait that did not end ready.
    Error wait_error(Wait w) const {
        switch (w) {
            case Wait::TimedOut: return timeout_error(io_timeout);
            case Wait::OutOfTime: return overall_timeout_error();
            case Wait::Cancelled: return cancelled_error();
            default: return Error(errno_text(errno));
        }
    }

    // Ends the connection for good after the server passed a bound; the
    // socket stays open (so its number is not reused) until the session goes.
    Error drop(Error why) {
        // `read_response` and `run` look at this first. The stream stands in the middle of an
        // answer, so anything read from it afterwards would be misunderstood.
        dropped = true;
        ::shutdown(fd.get(), SHUT_RDWR);
        return why;
    }

    // `text` without the password in any form the server could echo it in:
    // as sent in a quoted string, unquoted, or escaped.
    std::string scrubbed(std::string text) const {
        if (secret.empty()) return text;
        std::string escaped;
        for (char c : secret) {
            if (c == '\\' || c == '"') escaped += '\\';
            escaped += c;
        }
        // The escaped form goes first: for a password of a single quote mark, replacing the bare
        // form first would leave the backslash of `\"` standing. The search goes on after the
        // three stars just written, so a password made of stars cannot match its own replacement
        // for ever.
        for (const std::string* form : {static_cast<const std::string*>(&escaped), &secret}) {
            for (auto at = text.find(*form); at != std::string::npos; at = text.find(*form, at + 3))
                text.replace(at, form->size(), "***");
        }
        return text;
    }

    std::string refusal(const Response& r) const { return scrubbed(refusal_text(r)); }

    // ---- plain socket, before TLS (STARTTLS) ----

    // One byte at a time up to and including a line feed, so that nothing
    // beyond the line is taken from the socket before the TLS handshake.
    // Empty at the end of the stream (`mail::wire::imap::read_line`).
    Result<std::string> read_plain_line() {
        // The caller sees three outcomes: a line with its line feed, a shorter piece when the
        // stream ended within a line, and an empty string at the end. The length is limited
        // because the peer may never send a line feed.
        std::string line;
        for (;;) {
            char c;
            ssize_t n = ::recv(fd.get(), &c, 1, 0);
            if (n == 1) {
                line += c;
                if (c == '\n') return line;
                if (line.size() > 64 * 1024) return std::unexpected(Error("IMAP 服务器的应答行太长"));
                continue;
            }
            if (n == 0) return line;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(Error(errno_text(errno)));
            if (auto w = wait_fd(fd.get(), POLLIN, io_deadline(), stop.get()); w != Wait::Ready)
                return std::unexpected(wait_error(w));
        }
    }

    // A send may take only part of the data, so what was accepted is cut off the front and the
    // rest is tried again, waiting whenever the socket is full.
    Result<void> write_plain(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(Error(errno_text(errno)));
            if (auto w = wait_fd(fd.get(), POLLOUT, io_deadline(), stop.get()); w != Wait::Ready)
                return std::unexpected(wait_error(w));
        }
        return {};
    }

    // ---- TLS ----

    // Waits as OpenSSL asks; `eof` tells a clean end of the stream, an error
    // everything that stops the connection.
    Result<void> wait_for_ssl(int rc, Steady::time_point deadline, bool& eof) {
        // Must follow directly on the failed SSL call, as SSL_get_error judges by that call's
        // result, the error queue and errno. A return without error and with `eof` false means
        // that the caller should repeat the same call.
        int e = SSL_get_error(ssl, rc);
        eof = false;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // The direction comes from OpenSSL and not from what the caller is doing: a TLS write
            // can have to wait for incoming records, and a read for room to send.
            auto w = wait_fd(fd.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, stop.get());
            if (w != Wait::Ready) return std::unexpected(wait_error(w));
            return {};
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
            eof = true;
            return {};
        }
        if (e == SSL_ERROR_SYSCALL) {
            // Saved before further OpenSSL calls can overwrite it. With an empty error queue and
            // errno 0 the peer simply closed the connection, which counts as the end of the
            // stream.
            int err = errno;
            if (ERR_peek_error() != 0) return std::unexpected(Error(ssl_error_text()));
            if (err == 0) {
                eof = true;
                return {};
            }
            return std::unexpected(Error(errno_text(err)));
        }
        return std::unexpected(Error(ssl_error_text()));
    }

    // The name or address to be checked has to be set before SSL_connect, since the certificate is
    // judged during the handshake. The host is the configured one, not the address that was
    // dialled.
    Result<void> handshake(const std::string& host, SSL_CTX* ctx) {
        ssl = SSL_new(ctx);
        if (!ssl) return std::unexpected(Error(ssl_error_text()));
        BIO* bio = BIO_new(socket_method());
        if (!bio) return std::unexpected(Error(ssl_error_text()));
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd.get())));
        // Passes ownership of the BIO to `ssl`; giving the same one for both directions takes a
        // single reference.
        SSL_set_bio(ssl, bio, bio);
        // The name sent in the TLS greeting may not be an IP address, so a numeric host skips that
        // step and is checked against the addresses in the certificate.
        if (is_ip_literal(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            SSL_set1_host(ssl, host.c_str());
        }
        SSL_set_connect_state(ssl);
        for (;;) {
            ERR_clear_error();
            int rc = SSL_connect(ssl);
            if (rc == 1) return {};
            long verify = SSL_get_verify_result(ssl);
            // A rejected certificate would otherwise appear as a general protocol error; the
            // verify result gives the actual reason, such as an expired or self-signed
            // certificate.
            if (SSL_get_error(ssl, rc) == SSL_ERROR_SSL && verify != X509_V_OK) {
                ERR_clear_error();
                return std::unexpected(Error(fmt::format("证书验证失败（{}）", X509_verify_cert_error_string(verify))));
            }
            bool eof = false;
            auto w = wait_for_ssl(rc, io_deadline(), eof);
            if (!w) return std::unexpected(w.error());
            if (eof) return std::unexpected(closed_error());
        }
    }

    // Reads what the connection has (at least one byte, at most `room`) to
    // `into`, waiting until `deadline`. 0 at the end of the stream.
    Result<std::size_t> read_some(char* into, std::size_t room, Steady::time_point deadline) {
        for (;;) {
            std::size_t n = 0;
            ERR_clear_error();
            int rc = SSL_read_ex(ssl, into, room, &n);
            if (rc == 1) return n;
            bool eof = false;
            auto w = wait_for_ssl(rc, deadline, eof);
            if (!w) return std::unexpected(w.error());
            if (eof) return std::size_t{0};
        }
    }

    // Reads what the connection has (at least one byte) into the buffer,
    // waiting until `deadline`. 0 at the end of the stream.
    Result<std::size_t> fill(Steady::time_point deadline) {
        // Cuts off consumed bytes when nothing is left, which costs nothing, or when over 1 MiB
        // has piled up. Erasing after each line would move the remainder every time.
        if (pos > 0 && (pos == buf.size() || pos > (1u << 20))) {
            buf.erase(0, pos);
            pos = 0;
        }
        return read_onto(buf, 64 * 1024, deadline);
    }

    // Reads what the connection has (at least one byte, at most `room`)
    // onto the end of `out`. 0 at the end of the stream.
    Result<std::size_t> read_onto(std::string& out, std::size_t room, Steady::time_point deadline) {
        const auto old = out.size();
        Result<std::size_t> got = 0;
        // Makes room without filling it with zeros first, then keeps only what arrived. On an
        // error or at the end of the stream the string returns to its old length, so nothing
        // unread ever shows in it.
        out.resize_and_overwrite(old + room, [&](char* p, std::size_t) {
            got = read_some(p + old, room, deadline);
            return old + (got ? *got : 0);
        });
        return got;
    }

    Result<void> write(std::string_view data) {
        while (!data.empty()) {
            std::size_t n = 0;
            ERR_clear_error();
            int rc = SSL_write_ex(ssl, data.data(), data.size(), &n);
            if (rc == 1) {
                data.remove_prefix(n);
                continue;
            }
            bool eof = false;
            auto w = wait_for_ssl(rc, io_deadline(), eof);
            if (!w) return std::unexpected(Error::wrap("写 IMAP 连接失败", w.error()));
            if (eof) return std::unexpected(closed_error());
        }
        return {};
    }

    // Lets `idle_wait` know that a line has already arrived. Waiting on the socket then would be
    // wrong, because the bytes are in `buf` and poll would not report them.
    bool has_line() const { return buf.find('\n', pos) != std::string::npos; }

    // The line is returned with its line feed; whatever follows it stays in `buf` for the next
    // line or literal. An end of the stream is an error here, even after part of a line.
    Result<std::string> read_line() {
        for (;;) {
            auto lf = buf.find('\n', pos);
            if (lf != std::string::npos) {
                std::string line = buf.substr(pos, lf + 1 - pos);
                pos = lf + 1;
                return line;
            }
            if (buf.size() - pos > kMaxLine) return std::unexpected(Error("IMAP 服务器的应答行太长"));
            auto n = fill(io_deadline());
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return std::unexpected(bye_seen ? Error("IMAP 服务器断开了连接", bye_text) : closed_error());
        }
    }

    // A literal of `n` bytes: what the buffer holds, the rest read straight
    // into it. Room is made up front for up to `kLiteralRoom` bytes (the
    // announced size is the server's word); a larger literal grows as it
    // arrives.
    Result<std::string> read_bytes(std::uint64_t n) {
        static constexpr std::uint64_t kLiteralRoom = 32u << 20;
        static constexpr std::size_t kStep = 256 * 1024;
        std::string out;
        out.reserve(static_cast<std::size_t>(std::min(n, kLiteralRoom)));
        // Part of the literal has often come along with its line. With n = 300,000 and 10,000
        // bytes in the buffer, those are taken first and the first read then asks for 262,144.
        auto buffered = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size() - pos));
        out.append(buf, pos, buffered);
        pos += buffered;
        while (out.size() < n) {
            // Never asks for more than the literal still lacks, so the bytes after it stay in the
            // connection for the next `read_line`.
            auto step = static_cast<std::size_t>(std::min<std::uint64_t>(n - out.size(), kStep));
            auto got = read_onto(out, step, io_deadline());
            if (!got) return std::unexpected(got.error());
            if (*got == 0) return std::unexpected(closed_error());
        }
        return out;
    }

    // One whole response, literals included. Empty lines are skipped;
    // untagged ID answers are dropped while the ID command runs.
    Result<Response> read_response() {
        if (dropped) return std::unexpected(closed_error());
        for (;;) {
            std::vector<Segment> segs;
            last_response_bytes = kResponseCharge;
            for (;;) {
                auto line = read_line();
                if (!line) return std::unexpected(line.error());
                last_response_bytes += line->size();
                // Has to happen while the line still has its line end, which
                // `tidy_capability_line` looks at.
                if (segs.empty() && (id_flag || TIDY_CAPABILITY)) *line = tidy_capability_line(*line);
                while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
                auto n = literal_size(*line);
                // Only the first line can be a status line; a later one continues the data after a
                // literal, so its size is always believed.
                if (n && (!segs.empty() || may_carry_literal(*line))) {
                    // Checked against the announced size, before any of the literal is read or
                    // stored.
                    if (*n > max_literal)
                        return std::unexpected(drop(Error(fmt::format(
                            "IMAP 服务器发来的数据块太大（{} 字节，最多收 {} 字节），已断开连接", *n, max_literal))));
                    last_response_bytes += *n;
                    auto lit = read_bytes(*n);
                    if (!lit) return std::unexpected(lit.error());
                    segs.push_back({std::move(*line), std::move(*lit)});
                    continue;
                }
                segs.push_back({std::move(*line), std::nullopt});
                break;
            }
            if (segs.size() == 1 && segs[0].line.empty()) continue;
            Response r = parse_response(segs);
            if (r.kind == Response::Kind::Untagged && r.name == "BYE") {
                // Noted here and not treated as an error: after a LOGOUT the BYE is expected, and
                // its tagged answer still follows.
                bye_seen = true;
                bye_text = scrubbed(core::util::utf8_lossy(r.text));
            }
            if (id_flag && r.kind == Response::Kind::Untagged && r.name == "ID") continue;
            return r;
        }
    }

    std::string new_tag() { return fmt::format("a{}", next_tag++); }

    // Takes the capabilities of a "CAPABILITY ..." response code, or of the
    // untagged CAPABILITY answers among `untagged`; nothing when neither has any.
    void learn_capabilities(const std::vector<Response>& untagged, std::string_view code) {
        std::set<std::string, std::less<>> found;
        bool seen = false;
        if (istarts_with(code, "CAPABILITY ")) {
            seen = true;
            std::string_view rest = code.substr(11);
            while (!rest.empty()) {
                auto sp = rest.find(' ');
                if (auto word = rest.substr(0, sp); !word.empty()) found.insert(upper(word));
                rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
            }
        }
        for (const auto& r : untagged) {
            if (r.kind != Response::Kind::Untagged) continue;
            if (r.name == "CAPABILITY") {
                seen = true;
                for (const auto& v : r.data)
                    if (v.kind == Value::Kind::Atom && !v.text.empty()) found.insert(upper(v.text));
            } else if (r.is_status() && istarts_with(r.code, "CAPABILITY ")) {
                // An announcement inside an untagged status, such as "* OK [CAPABILITY ...]", is
                // taken by itself and ends the search through the list.
                learn_capabilities({}, r.code);
                return;
            }
        }
        if (!seen) return;
        caps = std::move(found);
        caps_known = true;
    }

    // Sends a command and collects the untagged responses up to its tagged
    // answer. A literal waits for the server's go-ahead unless LITERAL+ (or
    // LITERAL- for one of at most 4096 bytes) lets it follow at once; its
    // bytes leave together with the rest of the command.
    Result<std::vector<Response>> run(const Command& cmd) {
        // During IDLE the server expects nothing but DONE, so another command has to wait until
        // `idle_end`.
        if (idling) return std::unexpected(Error("IMAP 连接还在 IDLE 中"));
        if (dropped) return std::unexpected(closed_error());
        std::string tag = new_tag();
        ++commands;
        std::vector<Response> untagged;
        std::uint64_t untagged_bytes = 0;
        // Keeps one untagged response, within the bound of one command.
        auto keep = [&](Response r) -> std::optional<Error> {
            // `last_response_bytes` belongs to the response read last, so this has to run before
            // the next `read_response` overwrites it.
            untagged_bytes += last_response_bytes;
            if (untagged_bytes > max_untagged)
                return drop(Error(fmt::format("IMAP 服务器对一条命令发来的数据超过 {} 字节，已断开连接", max_untagged)));
            untagged.push_back(std::move(r));
            return std::nullopt;
        };
        // Taken from what the server last announced; `caps` is empty until it announces something,
        // and then the slower form with the go-ahead is used.
        const bool literal_plus = caps.contains("LITERAL+");
        const bool literal_minus = caps.contains("LITERAL-");
        std::string out = tag;
        const auto& parts = cmd.parts();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            out += ' ';
            if (!parts[i].literal) {
                out += parts[i].text;
                continue;
            }
            const auto size = parts[i].text.size();
            if (literal_plus || (literal_minus && size <= 4096)) {
                out += fmt::format("{{{}+}}\r\n", size);
            } else {
                out += fmt::format("{{{}}}\r\n", size);
                // Everything up to the size goes out now and the buffer starts afresh, so after
                // the go-ahead only the literal's bytes and the rest follow.
                if (auto w = write(out); !w) return std::unexpected(w.error());
                out.clear();
                for (;;) {  // wait for the go-ahead
                    auto r = read_response();
                    if (!r) return std::unexpected(r.error());
                    if (r->kind == Response::Kind::Continuation) break;
                    // A tagged answer instead of a go-ahead ends the command: the server turned it
                    // down at the size. The literal has not been sent, so both sides remain in
                    // step for the next command.
                    if (r->kind == Response::Kind::Tagged && r->tag == tag) return finish(*r, std::move(untagged));
                    if (r->kind == Response::Kind::Untagged)
                        if (auto e = keep(std::move(*r))) return std::unexpected(*e);
                }
            }
            out += parts[i].text;
        }
        out += "\r\n";
        if (auto w = write(out); !w) return std::unexpected(w.error());
        // Answers with another tag and unasked continuations are passed over; untagged data is
        // collected in the order it came.
        for (;;) {
            auto r = read_response();
            if (!r) return std::unexpected(r.error());
            if (r->kind == Response::Kind::Tagged && r->tag == tag) return finish(*r, std::move(untagged));
            if (r->kind == Response::Kind::Untagged)
                if (auto e = keep(std::move(*r))) return std::unexpected(*e);
        }
    }

    Result<std::vector<Response>> finish(const Response& tagged, std::vector<Response> untagged) {
        // Stored even when the command was refused. `login` reads it right after its command,
        // since the capabilities often come in this code.
        tagged_code = tagged.code;
        if (tagged.name == "OK") return untagged;
        // The refused mark separates a server that answered no from a connection that failed.
        // `login` tries its second name only in the first case.
        if (tagged.is_status()) return std::unexpected(Error(refusal(tagged)).mark_refused());
        return std::unexpected(Error("IMAP 服务器的应答看不懂"));
    }

    // ---- IDLE ----

    Result<void> idle_begin() {
        // IDLE cannot go through `run`, because its tagged answer comes only after DONE. The tag
        // is kept for `idle_end`, and `idling` is set only when the server's go-ahead has arrived.
        idle_tag = new_tag();
        ++commands;
        if (auto w = write(idle_tag + " IDLE\r\n"); !w) return std::unexpected(w.error());
        for (;;) {
            auto r = read_response();
            if (!r) return std::unexpected(r.error());
            if (r->kind == Response::Kind::Continuation) break;
            if (r->kind == Response::Kind::Tagged && r->tag == idle_tag) {
                if (r->name == "OK") return std::unexpected(Error("IMAP 服务器没有进入 IDLE"));
                return std::unexpected(Error(refusal(*r)));
            }
            if (r->kind == Response::Kind::Untagged && !r->is_status()) pending_change = true;
        }
        idling = true;
        idle_started = Steady::now();
        return {};
    }

    Result<void> idle_end() {
        if (!idling) return {};
        // Cleared before DONE is written, so a failure from here on cannot lead to a second DONE.
        // When the server has already ended the IDLE itself, the check above makes this function a
        // no-op.
        idling = false;
        if (auto w = write("DONE\r\n"); !w) return std::unexpected(w.error());
        for (;;) {
            auto r = read_response();
            if (!r) return std::unexpected(r.error());
            if (r->kind == Response::Kind::Tagged && r->tag == idle_tag) {
                if (r->name == "OK") return {};
                return std::unexpected(Error(refusal(*r)));
            }
            // A change the server reported while the IDLE was ending counts.
            if (r->kind == Response::Kind::Untagged && !r->is_status()) pending_change = true;
        }
    }

    // Returns when the mailbox changed or `limit` has passed, and ends the IDLE either way, so
    // `start_idle` is needed before the next wait. Status lines do not count as changes.
    Result<IdleOutcome> idle_wait(seconds limit) {
        if (!idling) return std::unexpected(Error("IMAP 连接不在 IDLE 中"));
        const auto deadline = Steady::now() + limit;
        // A change noted while the IDLE was starting answers at once, without waiting for another
        // one.
        bool changed = std::exchange(pending_change, false);
        while (!changed) {
            if (!has_line()) {
                auto now = Steady::now();
                if (now >= deadline) break;
                // The renewal is a full DONE and a new IDLE, and sets `idle_started` again. A
                // change that arrives between the two lands in `pending_change`, which is why that
                // is looked at straight after.
                if (now - idle_started >= keepalive) {  // renew a long IDLE before the server drops it
                    if (auto e = idle_end(); !e) return std::unexpected(e.error());
                    if (auto b = idle_begin(); !b) return std::unexpected(b.error());
                    changed = std::exchange(pending_change, false);
                    continue;
                }
                // short slices, each waiting at most the time left
                auto slice = std::min<Steady::duration>({deadline - now, seconds(1), keepalive - (now - idle_started)});
                auto n = fill(now + slice);
                if (!n) {
                    // Running out of one slice is normal and the loop goes on, but the overall
                    // deadline gives a time-out as well; the clock tells the two apart. A cancel
                    // is not marked as a time-out and so leaves through the lines below.
                    if (n.error().timed_out() && !(stop && Steady::now() >= stop->deadline)) continue;
                    idling = false;
                    return std::unexpected(n.error());
                }
                if (*n == 0) {
                    idling = false;
                    return std::unexpected(bye_seen ? Error("IMAP 服务器断开了连接", bye_text) : closed_error());
                }
                continue;
            }
            auto r = read_response();
            if (!r) {
                idling = false;
                return std::unexpected(r.error());
            }
            if (r->kind == Response::Kind::Untagged) {
                if (r->name == "BYE") {
                    idling = false;
                    return std::unexpected(Error("IMAP 服务器结束了连接", bye_text));
                }
                if (!r->is_status()) changed = true;  // "* OK Still here" and the like are keep-alives
            } else if (r->kind == Response::Kind::Tagged && r->tag == idle_tag) {
                idling = false;  // the server ended the IDLE itself
                if (r->name != "OK") return std::unexpected(Error(refusal(*r)));
                changed = true;
            }
        }
        if (auto e = idle_end(); !e) return std::unexpected(e.error());
        // Picks up what the server reported between DONE and its answer, so a change in that last
        // moment is not returned as a time-out.
        if (std::exchange(pending_change, false)) changed = true;
        return changed ? IdleOutcome::Changed : IdleOutcome::TimedOut;
    }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
// The destructor and the moves are defined after Impl because unique_ptr needs the complete type
// to delete it. A Session that was moved from has no Impl, and its methods must not be called.
Session::~Session() = default;

Result<std::vector<Response>> Session::run(const Command& command) { return impl_->run(command); }

// Asks the server anew and also refreshes the set that `run` consults for literals. The returned
// list keeps the server's order and any repeats.
Result<std::vector<std::string>> Session::capabilities() {
    auto r = impl_->run(Command("CAPABILITY"));
    if (!r) return std::unexpected(r.error());
    impl_->learn_capabilities(*r, {});
    std::vector<std::string> caps;
    for (const auto& resp : *r) {
        if (resp.name != "CAPABILITY") continue;
        for (const auto& v : resp.data) {
            if (v.kind == Value::Kind::Atom && !v.text.empty()) caps.push_back(upper(v.text));
        }
    }
    return caps;
}

Result<std::uint32_t> Session::examine(std::string_view folder) { return open_mailbox("EXAMINE", folder); }

Result<std::uint32_t> Session::select(std::string_view folder) { return open_mailbox("SELECT", folder); }

const std::string& Session::login_name() const { return impl_->login; }

Result<std::uint32_t> Session::open_mailbox(std::string_view verb, std::string_view folder) {
    auto r = impl_->run(Command(verb).string(folder));
    if (!r) return std::unexpected(r.error());
    // 0 stands for a server that gave no usable UIDVALIDITY. The prefix with its blank has 12
    // characters, so "UIDVALIDITY 77" leaves "77".
    std::uint32_t validity = 0;
    for (const auto& resp : *r) {
        if (resp.name != "OK" || !istarts_with(resp.code, "UIDVALIDITY ")) continue;
        if (auto v = parse_u32(std::string_view(resp.code).substr(12))) validity = *v;
    }
    return validity;
}

Result<std::vector<std::uint32_t>> Session::uid_search(const Command& criteria) {
    Command cmd("UID SEARCH");
    // IMAP wants the character set ahead of the criteria, so it goes in before `append`. It is
    // named only when needed, as a server need not accept it.
    if (criteria.has_non_ascii()) cmd.atom("CHARSET").atom("UTF-8");
    cmd.append(criteria);
    auto r = impl_->run(cmd);
    if (!r) return std::unexpected(r.error());
    std::vector<std::uint32_t> uids;
    // The UIDs may be spread over several SEARCH responses or be missing altogether. The order is
    // the server's, so the functions further down sort them.
    for (const auto& resp : *r) {
        if (resp.name != "SEARCH") continue;
        for (const auto& v : resp.data) {
            if (v.kind != Value::Kind::Atom) continue;
            if (auto n = parse_u32(v.text)) uids.push_back(*n);
        }
    }
    return uids;
}

Result<std::vector<std::vector<Value>>> Session::uid_fetch(std::string_view uid_set, std::string_view items) {
    auto r = impl_->run(Command("UID FETCH").atom(uid_set).atom(items));
    if (!r) return std::unexpected(r.error());
    std::vector<std::vector<Value>> out;
    // A server may also send FETCH responses of its own accord, for instance for changed flags,
    // and these land in the result as well. Callers have to check that the items they asked for
    // are present.
    for (auto& resp : *r) {
        if (resp.name != "FETCH") continue;
        for (auto& v : resp.data) {
            if (v.kind == Value::Kind::List) {
                out.push_back(std::move(v.items));
                break;
            }
        }
    }
    return out;
}

Result<std::vector<ListedFolder>> Session::list(std::string_view reference, std::string_view pattern) {
    auto r = impl_->run(Command("LIST").string(reference).string(pattern));
    if (!r) return std::unexpected(r.error());
    std::vector<ListedFolder> out;
    for (const auto& resp : *r) {
        // A LIST response holds the attributes, the separator and the name; shorter ones are
        // passed over because they carry no name.
        if (resp.name == "LIST" && resp.data.size() >= 3) out.push_back(listed(resp));
    }
    return out;
}

Result<void> Session::start_idle(seconds keepalive) {
    // At least one second: with 0 the test in `idle_wait` would always find the renewal due and
    // would send DONE and IDLE without end.
    impl_->keepalive = std::max(keepalive, seconds(1));
    return impl_->idle_begin();
}

Result<IdleOutcome> Session::wait_idle(seconds limit) { return impl_->idle_wait(limit); }

Result<void> Session::end_idle() { return impl_->idle_end(); }

Result<void> Session::logout() {
    auto r = impl_->run(Command("LOGOUT"));
    if (!r && !impl_->bye_seen) return std::unexpected(r.error());
    return {};  // a server that says BYE and hangs up before its OK has logged us out
}

std::uint64_t Session::commands_sent() const { return impl_->commands; }

// ===========================================================================
// Connecting

namespace {

bool public_v4(std::uint32_t a) {  // host byte order
    auto in = [a](std::uint32_t net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
             in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) || in(0xC0A80000, 16) || in(0xC6120000, 15) ||
             in(0xC6336400, 24) || in(0xCB007100, 24) || in(0xE0000000, 4) || in(0xF0000000, 4));
}

std::uint32_t v4_at(const unsigned char* b) {
    // Each byte is widened before it is shifted, because a byte of 0x80 or more shifted by 24 as a
    // plain int would overflow its sign bit.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

}  // namespace

bool is_public(const SocketAddress& address) {
    if (address.storage.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
        return public_v4(ntohl(a->sin_addr.s_addr));
    }
    if (address.storage.ss_family != AF_INET6) return false;
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr.s6_addr;
    auto zero = [b](int from, int to) { return std::all_of(b + from, b + to, [](unsigned char c) { return c == 0; }); };
    if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return public_v4(v4_at(b + 12));  // ::ffff:a.b.c.d
    if (zero(0, 12)) return false;                                                      // ::, ::1, ::a.b.c.d
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) return public_v4(v4_at(b + 12));  // 64:ff9b::/96
    if (b[0] == 0x20 && b[1] == 0x02) return public_v4(v4_at(b + 2));                   // 2002::/16
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;     // documentation
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;     // Teredo
    if ((b[0] & 0xFE) == 0xFC) return false;                                            // unique local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;                            // link-local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;                            // site-local
    if (b[0] == 0xFF) return false;                                                     // multicast
    return true;
}

std::string not_public_text(std::string_view label, std::string_view host) {
    return fmt::format("{} 服务器 {} 指向本机或内网地址，不能连接", label, host);
}

std::expected<std::vector<SocketAddress>, std::string> dialable(const std::string& host, std::uint16_t port,
                                                                std::string_view label) {
    const Transport tr = transport();
    std::string name = host;
    // The resolver wants "::1" where the settings may say "[::1]".
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    auto resolved = resolve_limited(tr, name, port);
    if (!resolved) return std::unexpected(fmt::format("解析 {} 服务器 {} 失败: {}", label, host, resolved.error()));
    // Hosts listed here may have private addresses. The host is lower-cased before the look-up, so
    // an entry has to be in lower case to match.
    if (tr.local_hosts.contains(core::util::to_lower(host))) return resolved;
    // Checked before any address is dialled: a private address is refused
    // the same way whether something listens there or not.
    for (const auto& a : *resolved)
        if (!is_public(a)) return std::unexpected(not_public_text(label, host));
    // The caller dials these very addresses without looking the name up again, so what was checked
    // is what is connected to. One private address among several is enough to refuse the whole
    // host.
    return resolved;
}

namespace {

// Remembered address first, then the others in resolver order.
std::vector<SocketAddress> order_addresses(const std::string& key, std::vector<SocketAddress> addrs) {
    std::optional<SocketAddress> remembered;
    {
        auto& g = last_good();
        std::lock_guard lock(g.mu);
        // Copied while the lock is held, since another connection may replace the entry at any
        // time.
        if (auto it = g.by_server.find(key); it != g.by_server.end()) remembered = it->second;
    }
    if (!remembered) return addrs;
    auto it = std::find(addrs.begin(), addrs.end(), *remembered);
    if (it == addrs.end()) return addrs;
    // Moves the remembered address to the front and keeps the order of the others: A, B, C with C
    // remembered becomes C, A, B. An address the resolver no longer returns is ignored above, so a
    // server that has moved is not dialled at its old place.
    std::rotate(addrs.begin(), it, it + 1);
    return addrs;
}

// LOGIN (`mail::wire::imap::login`). The command travels only to the server:
// neither it nor the password ever reaches an error text or the log (every
// server text the connection turns into an error is scrubbed of it).
// The name is sent as the user typed it; a server that refuses it is asked
// once more with the fallback (the lower-cased address) when that differs.
// The capabilities the answer carries replace those of the greeting; when it
// carries none, CAPABILITY asks for them.
Result<void> login(Session::Impl& c, const ImapConfig& cfg) {
    auto attempt = [&](const std::string& name) { return c.run(Command("LOGIN").string(name).string(cfg.password)); };
    std::string name = cfg.username;
    auto r = attempt(name);
    if (!r && r.error().refused() && !cfg.login_fallback.empty() && cfg.login_fallback != cfg.username) {
        // If the second name fails too, `r` still holds the answer to the first, so the error
        // speaks of the name the user typed.
        if (auto again = attempt(cfg.login_fallback)) {
            r = std::move(again);
            name = cfg.login_fallback;
        }
    }
    if (!r) return std::unexpected(Error(fmt::format("IMAP 登录失败：{}", c.scrubbed(r.error().full()))));
    c.login = std::move(name);
    // What was announced before the login is dropped first, so `caps_known` shows whether this
    // answer brought a new list. If the CAPABILITY command fails as well, the set stays empty and
    // the login still counts.
    c.caps.clear();
    c.caps_known = false;
    c.learn_capabilities(*r, c.tagged_code);
    if (!c.caps_known) {
        if (auto caps = c.run(Command("CAPABILITY"))) c.learn_capabilities(*caps, {});
    }
    return {};
}

// True the first time a mailbox's server refuses ID in this process, so a
// server that announces ID but will not take it is logged once, not every
// round.
bool first_id_refusal(const ImapConfig& cfg) {
    static std::mutex mu;
    static std::set<std::string, std::less<>> seen;
    const auto& identity = cfg.login_fallback.empty() ? cfg.username : cfg.login_fallback;
    auto key = fmt::format("{}:{}\n{}", core::util::to_lower(cfg.host), cfg.port, core::util::to_lower(identity));
    std::lock_guard lock(mu);
    // `insert` reports whether the key is new, so asking and remembering are one step under the
    // lock. Host and identity are lower-cased so that two spellings of one mailbox count once.
    return seen.insert(std::move(key)).second;
}

// The exchange in plain text that comes before TLS. It uses a fixed tag and its own reader, since
// `run` writes through TLS. The capabilities in this greeting are not learned, so nothing said
// before encryption affects the later session.
Result<void> starttls_phase(Session::Impl& c) {
    auto greeting = c.read_plain_line();
    if (!greeting) return std::unexpected(greeting.error());
    if (!upper(core::util::utf8_lossy(*greeting)).starts_with("* OK")) return std::unexpected(Error("IMAP 服务器没有正常应答"));
    if (auto w = c.write_plain("s0 STARTTLS\r\n"); !w) return std::unexpected(w.error());
    for (;;) {
        auto line = c.read_plain_line();
        if (!line) return std::unexpected(line.error());
        // An empty line here is the end of the stream, as blank lines still hold their line feed.
        // Without this check the loop would spin on a closed connection.
        if (line->empty()) return std::unexpected(closed_error());
        if (line->starts_with("s0 ")) {
            if (!upper(line->substr(3)).starts_with("OK")) return std::unexpected(Error("IMAP 服务器不支持 STARTTLS 加密"));
            return {};
        }
    }
}

}  // namespace

Result<Session> connect(const ImapConfig& cfg) {
    const Transport tr = transport();
    auto ctx = tls_context();
    if (!ctx) return std::unexpected(Error("准备 TLS 加密失败", ctx.error()));

    const std::string key = fmt::format("{}:{}", cfg.host, cfg.port);
    auto resolved = dialable(cfg.host, cfg.port, "IMAP");
    if (!resolved) return std::unexpected(Error(resolved.error()));
    if (resolved->empty()) return std::unexpected(Error(fmt::format("IMAP 服务器 {}:{} 没有可用地址", cfg.host, cfg.port)));

    Fd fd;
    // Only the last failure is kept for the error; each one is logged when it happens.
    std::optional<TcpFailure> last_error;
    for (const auto& addr : order_addresses(key, std::move(*resolved))) {
        auto start = Steady::now();
        auto attempt = tcp(addr, tr.connect_timeout, cfg.stop.get());
        auto took = Steady::now() - start;
        if (!attempt) {
            core::logging::write("[IMAP] 连接 {} 失败（{} ms）：{}", addr.text(), ms_text(took), attempt.error().text);
            last_error = attempt.error();
            // After a cancel or past the overall deadline the remaining addresses would fail in
            // the same way, so they are not tried.
            if (cfg.stop && (cfg.stop->cancelled.load() || Steady::now() >= cfg.stop->deadline)) break;
            continue;
        }
        {
            auto& g = last_good();
            std::lock_guard lock(g.mu);
            // Remembered as soon as TCP connects, whatever TLS and the login bring later: the
            // entry is about which address answers.
            g.by_server[key] = addr;
        }
        if (took >= seconds(1)) core::logging::write("[IMAP] 连接 {} 用了 {} ms", addr.text(), ms_text(took));
        fd = std::move(*attempt);
        break;
    }
    if (!fd) {
        // A time-out is told as one, so that it is not taken for a refusal.
        if (last_error && last_error->timed_out)
            return std::unexpected(
                Error(fmt::format("连接 IMAP 服务器 {}:{} 超时（{}）", cfg.host, cfg.port, last_error->text)).mark_timed_out());
        return std::unexpected(Error(fmt::format("连不上 IMAP 服务器 {}:{}{}", cfg.host, cfg.port,
                                                 last_error ? fmt::format("（{}）", last_error->text) : "")));
    }

    auto impl = std::make_unique<Session::Impl>();
    impl->fd = std::move(fd);
    impl->io_timeout = tr.io_timeout;
    impl->stop = cfg.stop;
    impl->max_literal = tr.max_literal;
    impl->max_untagged = tr.max_untagged;
    impl->secret = cfg.password;
    // STARTTLS has to be finished before the handshake, as both use the same socket.
    if (!cfg.secure) {
        if (auto s = starttls_phase(*impl); !s) return std::unexpected(s.error());
    }
    if (auto h = impl->handshake(cfg.host, ctx->get()); !h) {
        return std::unexpected(Error(fmt::format("和 IMAP 服务器建立加密连接失败：{}", h.error().full())));
    }
    // With STARTTLS the greeting has already been read in plain text and is not repeated after the
    // handshake; waiting for it here would end in a time-out.
    if (cfg.secure) {
        auto greeting = impl->read_response();
        if (!greeting) return std::unexpected(Error::wrap("IMAP 服务器没有正常应答", greeting.error()));
        if (greeting->kind != Response::Kind::Untagged || (greeting->name != "OK" && greeting->name != "PREAUTH")) {
            std::string said = greeting->is_status() ? impl->refusal(*greeting) : std::string("IMAP 服务器的问候看不懂");
            return std::unexpected(Error("IMAP 服务器没有正常应答", said));
        }
        impl->learn_capabilities({}, greeting->code);
    }
    if (auto l = login(*impl, cfg); !l) return std::unexpected(l.error());

    if (impl->caps.contains("ID")) {
        // While this is on, `read_response` drops the untagged ID answer and tidies CAPABILITY
        // lines. It is turned off whether the command succeeded or not, so later responses are
        // left alone.
        impl->id_flag = true;
        auto id = impl->run(Command("ID").atom(R"(("name" "tidepost-desktop" "version" "0.1.0" "vendor" "tidepost"))"));
        impl->id_flag = false;
        // A refused ID does not fail the connection; the session is returned all the same.
        if (!id && first_id_refusal(cfg)) core::logging::write("[IMAP] {} 不认 ID 命令：{}", cfg.host, id.error().full());
    }
    return Session(std::move(impl));
}

// Tests an account from end to end by opening its inbox read-only. The result is the login name
// that worked, which may be the fallback and not the one typed, so callers should keep it.
Result<std::string> verify(const ImapConfig& cfg) {
    auto start = Steady::now();
    auto s = connect(cfg);
    if (!s) return std::unexpected(s.error());
    auto connected = Steady::now();
    auto opened = s->examine("INBOX");
    if (!opened) return std::unexpected(Error::wrap("打不开收件箱", opened.error()));
    auto examined = Steady::now();
    (void)s->logout();
    if (connected - start >= seconds(1) || examined - connected >= seconds(1)) {
        core::logging::write("[IMAP] 验证连接 {} ms（TCP/TLS/登录），打开收件箱 {} ms", ms_text(connected - start),
                       ms_text(examined - connected));
    }
    return s->login_name();
}

// ===========================================================================
// Folder, search and fetch operations

namespace {

// Takes its argument by value, so callers can move a list in and get it back sorted without a
// copy.
std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Gives "3,4,9" for 3, 4 and 9, without joining neighbours into ranges. An empty list gives an
// empty string, which is no valid set, so callers have to deal with that case first.
std::string uid_set(std::span<const std::uint32_t> uids) {
    std::string out;
    for (auto u : uids) {
        if (!out.empty()) out += ',';
        out += std::to_string(u);
    }
    return out;
}

// English names whatever the locale, as IMAP prescribes them; the index plus one is the month.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The items of one FETCH data list that we ask for; the body is moved out.
struct FetchItems {
    // Left empty when the response lacks the item or its value cannot be read, so callers can skip
    // incomplete responses.
    std::optional<std::uint32_t> uid;
    std::optional<Clock::time_point> internal_date;
    bool seen = false;
    std::optional<std::string> body;
};

FetchItems fetch_items(std::vector<Value>& items) {
    FetchItems f;
    // Names and values alternate, hence the steps of two: UID, 7, FLAGS, (...) gives two pairs. A
    // last name without a value is ignored.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        const std::string key = upper(items[i].text);
        auto& v = items[i + 1];
        if (key == "UID") {
            f.uid = parse_u32(v.text);
        } else if (key == "FLAGS" && v.kind == Value::Kind::List) {
            f.seen = std::any_of(v.items.begin(), v.items.end(), [](const Value& flag) { return iequals(flag.text, "\\Seen"); });
        } else if (key == "INTERNALDATE" && v.kind == Value::Kind::String) {
            f.internal_date = parse_internal_date(v.text);
        } else if ((key == "BODY[]" || key.starts_with("BODY[]<")) && v.kind == Value::Kind::String) {
            // A server names the item "BODY[]", or "BODY[]<0>" for part of a body. A NIL body is
            // not a String and leaves the field empty.
            f.body = std::move(v.text);
        }
    }
    return f;
}

}  // namespace

// Opens with EXAMINE, which is read-only. `folder` is the raw name as the server listed it; the
// decoded form serves the error text alone.
Result<std::uint32_t> open_folder(Session& s, std::string_view folder) {
    auto r = s.examine(folder);
    if (!r) return std::unexpected(Error::wrap(fmt::format("打不开文件夹 {}", folder_display_name(folder)), r.error()));
    return *r;
}

// Uses SELECT where `open_folder` uses EXAMINE, for work that has to change messages.
Result<std::uint32_t> select_inbox(Session& s) {
    auto r = s.select("INBOX");
    if (!r) return std::unexpected(Error::wrap("打不开文件夹 INBOX", r.error()));
    return *r;
}

Result<std::vector<std::uint32_t>> all_uids(Session& s) {
    auto r = s.uid_search(Command("").atom("ALL"));
    if (!r) return std::unexpected(Error::wrap("列出邮件失败", r.error()));
    return sorted(std::move(*r));
}

// With `last` at 0 there is no starting point, so the highest `limit` UIDs are taken; they are
// sorted upwards, and the surplus goes from the front. After that `limit` plays no part, and
// everything above `last` is returned.
Result<std::vector<std::uint32_t>> new_uids(Session& s, std::uint32_t last, std::size_t limit) {
    if (last == 0) {
        auto all = all_uids(s);
        if (!all) return all;
        if (all->size() > limit) all->erase(all->begin(), all->end() - static_cast<std::ptrdiff_t>(limit));
        return all;
    }
    if (last == UINT32_MAX) return std::vector<std::uint32_t>{};  // no UID can be higher
    auto r = s.uid_search(Command("").atom("UID").atom(fmt::format("{}:*", last + 1)));
    if (!r) return std::unexpected(Error::wrap("查新邮件失败", r.error()));
    // In IMAP "*" means the highest UID and a range may run backwards, so with 50 as both `last`
    // and the highest UID, "51:*" still finds 50. The filter removes it; without it the newest
    // message would seem new in each round.
    return sorted(newer_than(*r, last));
}

std::vector<std::uint32_t> newer_than(const std::vector<std::uint32_t>& uids, std::uint32_t last) {
    std::vector<std::uint32_t> out;
    std::copy_if(uids.begin(), uids.end(), std::back_inserter(out), [&](std::uint32_t u) { return u > last; });
    return out;
}

// Decodes IMAP's modified UTF-7 for display. A name that breaks its rules anywhere comes back
// unchanged as a whole, so the user sees the raw name and not half a conversion. The result is not
// for commands, which need the raw name.
std::string folder_display_name(std::string_view name) {
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == ',') return 63;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        if (name[i] != '&') {
            out += name[i++];
            continue;
        }
        auto end = name.find('-', i + 1);
        if (end == std::string_view::npos) return std::string(name);
        if (end == i + 1) {  // "&-" is "&" itself
            out += '&';
            i = end + 1;
            continue;
        }
        // base64 (with "," for "/") of UTF-16 big-endian
        std::uint32_t bits = 0;
        int count = 0;
        std::vector<char16_t> units;
        for (auto k = i + 1; k < end; ++k) {
            int v = sextet(name[k]);
            if (v < 0) return std::string(name);
            // Each character adds six bits, and sixteen at a time leave as one unit. For "&AOk-"
            // the values 0, 14 and 36 give 932 with 18 bits; shifted right by two that is 0xE9,
            // "é". Fewer than 16 bits are pending before each step, so 24 are plenty.
            bits = ((bits << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
            count += 6;
            if (count >= 16) {
                count -= 16;
                units.push_back(static_cast<char16_t>((bits >> count) & 0xFFFF));
            }
        }
        // What is left over may only be padding: fewer than six bits, all zero. In the example
        // above two zero bits remain.
        if (count >= 6 || (bits & ((1u << count) - 1)) != 0 || units.empty()) return std::string(name);
        for (std::size_t u = 0; u < units.size(); ++u) {
            char32_t cp = units[u];
            if (cp >= 0xD800 && cp <= 0xDBFF && u + 1 < units.size() && units[u + 1] >= 0xDC00 && units[u + 1] <= 0xDFFF) {
                // Joins the two halves of a character beyond 16 bits: 0xD83D and 0xDE00 give
                // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A half without its partner makes the
                // name invalid.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++u] - 0xDC00);
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                return std::string(name);
            }
            core::util::append_utf8(out, cp);
        }
        i = end + 1;
    }
    return out;
}

// Gives the UTC day in the form "05-Mar-2024". `floor` rounds down for times before 1970 too,
// where a plain cast would round towards zero and name the next day.
std::string imap_date(Clock::time_point t) {
    year_month_day ymd{floor<days>(t)};
    return fmt::format("{:02}-{}-{:04}", static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()));
}

// Reads "17-Jul-1996 02:44:25 -0700" and returns the instant in UTC. The positions are fixed once
// the first dash is found, so a day of one digit works too, with or without a blank before it.
// Text that does not fit gives nullopt, never a guessed date.
std::optional<Clock::time_point> parse_internal_date(std::string_view text) {
    auto b = text.find_first_not_of(' ');
    if (b == std::string_view::npos) return std::nullopt;
    text.remove_prefix(b);
    auto d1 = text.find('-');
    if (d1 == std::string_view::npos || d1 + 4 >= text.size() || text[d1 + 4] != '-') return std::nullopt;
    auto day_v = parse_u32(text.substr(0, d1));
    std::string_view mon = text.substr(d1 + 1, 3);
    auto mi = std::find_if(kMonths.begin(), kMonths.end(), [&](std::string_view m) { return iequals(m, mon); });
    if (!day_v || mi == kMonths.end()) return std::nullopt;
    std::string_view rest = text.substr(d1 + 5);  // "1996 02:44:25 -0700"
    if (rest.size() < 13 || rest[4] != ' ' || rest[7] != ':' || rest[10] != ':') return std::nullopt;
    auto y = parse_u32(rest.substr(0, 4));
    auto hh = parse_u32(rest.substr(5, 2));
    auto mm = parse_u32(rest.substr(8, 2));
    auto ss = parse_u32(rest.substr(11, 2));
    // Second 60 is let through for leap seconds and simply runs on into the next minute.
    if (!y || !hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
    year_month_day ymd{year{static_cast<int>(*y)}, month{static_cast<unsigned>(mi - kMonths.begin() + 1)}, day{*day_v}};
    if (!ymd.ok()) return std::nullopt;
    auto t = sys_days(ymd) + hours(*hh) + minutes(*mm) + seconds(*ss);
    std::string_view zone = rest.substr(13);
    while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
    if (zone.size() >= 5 && (zone[0] == '+' || zone[0] == '-')) {
        auto zh = parse_u32(zone.substr(1, 2));
        auto zm = parse_u32(zone.substr(3, 2));
        if (!zh || !zm) return std::nullopt;
        auto offset = hours(*zh) + minutes(*zm);
        // The zone is the local clock's lead over UTC, so it is subtracted: 02:44:25 at -0700 is
        // 09:44:25 UTC. Without a readable sign and four digits' room the time is taken as UTC.
        t = zone[0] == '+' ? t - offset : t + offset;
    }
    return time_point_cast<Clock::duration>(t);
}

Result<std::vector<std::uint32_t>> uids_since(Session& s, Clock::time_point instant) {
    // SINCE looks at the calendar date alone and ignores the time and zone. A message that came at
    // 03:30 UTC on 5 March may be dated 4 March by a server at -0700, so the search starts a day
    // earlier. The result can thus hold messages from before `instant`.
    auto r = s.uid_search(Command("").atom("SINCE").atom(imap_date(instant - hours(24))));
    if (!r) return std::unexpected(Error::wrap("按日期列出邮件失败", r.error()));
    return sorted(std::move(*r));
}

Result<std::vector<std::uint32_t>> newest_uids(Session& s, const std::vector<std::uint32_t>& all, std::size_t limit,
                                               Clock::time_point now) {
    // Nothing to choose from, so no search is sent.
    if (all.size() <= limit) return sorted(all);
    if (limit == 0) return std::vector<std::uint32_t>{};
    // The window lies among the messages since some date; a few searches
    // find a span that holds it without reading the dates of the whole folder.
    std::vector<std::uint32_t> pool;
    // Tries wider and wider windows and stops at the first that holds enough. For a limit of 50,
    // with 12 messages in a week and 61 in a month, the pool is those 61, and only their dates are
    // fetched.
    for (int days : {7, 30, 182, 730}) {
        auto since = uids_since(s, now - days * hours(24));
        if (!since) return std::unexpected(since.error());
        if (since->size() >= limit) {
            pool = std::move(*since);
            break;
        }
    }
    // No window held enough, so the dates of the whole folder are needed after all.
    if (pool.empty()) pool = all;
    auto dates = internal_dates(s, pool);
    if (!dates) return std::unexpected(dates.error());
    std::map<std::uint32_t, Clock::time_point> when(dates->begin(), dates->end());
    // Newest first: by arrival, then by UID; a message without a date counts as oldest.
    auto newer = [&](std::uint32_t a, std::uint32_t b) {
        auto da = when.find(a), db = when.find(b);
        const bool ha = da != when.end(), hb = db != when.end();
        if (ha != hb) return ha;
        if (ha && da->second != db->second) return da->second > db->second;
        return a > b;
    };
    std::sort(pool.begin(), pool.end(), newer);
    // Equal UIDs also have equal dates, so the sort has placed them side by side and `unique`
    // finds them all. This must come before the cut, or repeats would take the place of other
    // messages.
    pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
    if (pool.size() > limit) pool.resize(limit);
    // Arrival decided which messages stay; the result itself is in ascending UID order.
    return sorted(std::move(pool));
}

Result<std::vector<FetchedMessage>> fetch_messages(Session& s, const std::vector<std::uint32_t>& uids) {
    if (uids.empty()) return std::vector<FetchedMessage>{};
    // PEEK keeps the server from marking the messages as read. The bodies all come in answer to
    // one command and count together against `max_untagged`, so callers should keep their batches
    // moderate.
    auto r = s.uid_fetch(uid_set(uids), "(UID FLAGS INTERNALDATE BODY.PEEK[])");
    if (!r) return std::unexpected(Error::wrap("下载邮件失败", r.error()));
    std::vector<FetchedMessage> out;
    for (auto& items : *r) {
        auto f = fetch_items(items);
        // Skips responses that are no answer to the request, such as a change of flags. The result
        // can therefore be shorter than `uids`, and its order is the server's.
        if (!f.uid || !f.body) continue;
        out.push_back(FetchedMessage{*f.uid, std::move(*f.body), f.internal_date, f.seen});
    }
    return out;
}

Result<std::vector<std::pair<std::uint32_t, Clock::time_point>>> internal_dates(Session& s, const std::vector<std::uint32_t>& uids) {
    std::vector<std::pair<std::uint32_t, Clock::time_point>> out;
    // Batches of 500 bound the length of the command: with up to ten digits and a comma each, a
    // set stays under 5,500 characters. 1,200 UIDs take three commands of 500, 500 and 200.
    for (std::size_t at = 0; at < uids.size(); at += 500) {
        auto chunk = std::span(uids).subspan(at, std::min<std::size_t>(500, uids.size() - at));
        auto r = s.uid_fetch(uid_set(chunk), "(UID INTERNALDATE)");
        if (!r) return std::unexpected(Error::wrap("查邮件收到时间失败", r.error()));
        for (auto& items : *r) {
            auto f = fetch_items(items);
            // Messages without a readable date are left out, and `newest_uids` then ranks them as
            // oldest.
            if (f.uid && f.internal_date) out.emplace_back(*f.uid, *f.internal_date);
        }
    }
    return out;
}

ListedFolder listed(const Response& r) {
    ListedFolder f;
    if (r.data.size() >= 3) f.name = r.data[2].text;
    if (!r.data.empty() && r.data[0].kind == Value::Kind::List) {
        for (const auto& a : r.data[0].items) {
            // Stored in one fixed spelling. The three attributes in the next branch become empty
            // strings, which keep their place in the list but match none of the names that
            // `order_folders` looks for.
            if (iequals(a.text, "\\Noselect")) f.attributes.push_back("\\Noselect");
            else if (iequals(a.text, "\\Noinferiors") || iequals(a.text, "\\Marked") || iequals(a.text, "\\Unmarked"))
                f.attributes.emplace_back();
            else f.attributes.push_back(a.text);
        }
    }
    return f;
}

std::vector<std::string> order_folders(const std::vector<ListedFolder>& folders) {
    auto has = [](const ListedFolder& f, std::string_view attr) {
        return std::any_of(f.attributes.begin(), f.attributes.end(), [&](const std::string& a) { return iequals(a, attr); });
    };
    // The lower rank is searched first: the inbox, the folder with all mail, trash, junk, ordinary
    // folders, then sent mail and drafts. The first match counts, so a folder carrying several
    // attributes gets the lowest rank among them.
    auto rank = [&](const ListedFolder& f) {
        if (iequals(f.name, "INBOX")) return 0;
        if (f.attributes.empty()) return 4;
        if (has(f, "\\All")) return 1;
        if (has(f, "\\Trash")) return 2;
        if (has(f, "\\Junk")) return 3;
        if (has(f, "\\Sent") || has(f, "\\Drafts")) return 5;
        return 4;
    };
    std::vector<std::pair<int, std::string>> ranked;
    for (const auto& f : folders) {
        // Folders that cannot be opened are left out, since opening one would only bring an error.
        if (has(f, "\\Noselect") || has(f, "\\NonExistent")) continue;
        ranked.emplace_back(rank(f), f.name);
    }
    // The inbox exists on every IMAP server, so it is added when the listing left it out.
    if (std::none_of(ranked.begin(), ranked.end(), [](const auto& p) { return p.first == 0; })) ranked.emplace_back(0, "INBOX");
    if (std::any_of(ranked.begin(), ranked.end(), [](const auto& p) { return p.first == 1; })) {
        // A folder with all mail makes searching ordinary, sent and draft folders redundant. Trash
        // and junk stay, as such a folder commonly leaves those out.
        std::erase_if(ranked, [](const auto& p) { return p.first > 3; });
    }
    // Stable, so folders of one rank keep the server's order. Sent, Work, INBOX and Trash, with
    // the matching attributes, come out as INBOX, Trash, Work, Sent.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& p : ranked) out.push_back(std::move(p.second));
    return out;
}

Result<std::vector<std::string>> search_folders(Session& s) {
    auto r = s.list("", "*");
    if (!r) return std::unexpected(Error::wrap("列出文件夹失败", r.error()));
    return order_folders(*r);
}

// Puts the inbox first, then the preferred folders in the order of `preferred`, then the rest in
// the order they had: INBOX, A, B, C with C and A preferred gives INBOX, C, A, B. Preferred names
// that are not among `folders` are ignored, and apart from the inbox names must match exactly.
std::vector<std::string> prefer_folders(const std::vector<std::string>& folders, const std::vector<std::string>& preferred) {
    std::vector<std::string> inbox, others;
    std::vector<std::pair<std::size_t, std::string>> chosen;
    for (const auto& f : folders) {
        if (iequals(f, "INBOX")) {
            inbox.push_back(f);
            continue;
        }
        auto it = std::find(preferred.begin(), preferred.end(), f);
        if (it != preferred.end()) chosen.emplace_back(static_cast<std::size_t>(it - preferred.begin()), f);
        else others.push_back(f);
    }
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& c : chosen) inbox.push_back(std::move(c.second));
    inbox.insert(inbox.end(), others.begin(), others.end());
    return inbox;
}

std::optional<Command> message_ids_query(const std::vector<std::string>& ids) {
    std::vector<std::string_view> kept;
    for (const auto& id : ids) {
        auto t = core::util::trim(id);
        // An id with a line break inside cannot be a real one, and an empty one would match every
        // message that has the header at all.
        if (t.empty() || t.find_first_of("\r\n") != std::string_view::npos) continue;
        kept.push_back(t);
    }
    if (kept.empty()) return std::nullopt;
    Command criteria("");
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // IMAP's OR stands before exactly two keys, so each id except the last gets one and the
        // rest nests to its right: for a, b and c the order is OR a OR b c.
        if (i + 1 < kept.size()) criteria.atom("OR");
        criteria.atom("HEADER").atom("Message-ID").string(kept[i]);
    }
    return criteria;
}

Result<std::vector<std::uint32_t>> uids_by_message_ids(Session& s, const std::vector<std::string>& ids) {
    // A set, because a message can be found through more than one id; it also leaves the UIDs in
    // ascending order.
    std::set<std::uint32_t> found;
    // Ten ids to a search keep the nesting of ORs shallow: 23 ids take three searches of 10, 10
    // and 3.
    for (std::size_t at = 0; at < ids.size(); at += 10) {
        std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                       ids.begin() + static_cast<std::ptrdiff_t>(std::min(at + 10, ids.size())));
        auto criteria = message_ids_query(chunk);
        // None of the ten could be used, so there is nothing to ask the server for this batch.
        if (!criteria) continue;
        auto r = s.uid_search(*criteria);
        if (!r) return std::unexpected(Error::wrap("按 Message-ID 找邮件失败", r.error()));
        found.insert(r->begin(), r->end());
    }
    return std::vector<std::uint32_t>(found.begin(), found.end());
}

}  // namespace tidepost::mail::wire::imap
