#include "mail/wire/imap_connection.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "mail/wire/imap_session_state.hpp"
#include "mail/wire/imap_text.hpp"

#include <arpa/inet.h>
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
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace tidepost::mail::wire::imap {

using namespace std::chrono;
using Steady = steady_clock;
using namespace detail;

// ===========================================================================
// Errors

Error::Error(std::string message) : message_(std::move(message)) {}
Error::Error(std::string message, std::string cause) : message_(std::move(message)), causes_{std::move(cause)} {}

Error Error::wrap(std::string message, const Error& inner) {
    Error e(std::move(message));
    e.causes_.push_back(inner.message_);
    e.causes_.insert(e.causes_.end(), inner.causes_.begin(), inner.causes_.end());
    e.timed_out_ = inner.timed_out_;
    e.refused_ = inner.refused_;
    return e;
}

std::string Error::full() const {
    std::string out = message_;
    for (const auto& c : causes_) {
        out += ": ";
        out += c;
    }
    return out;
}

namespace {

Error timeout_error(milliseconds limit) {
    return Error(fmt::format("等 IMAP 服务器应答超时（{}）", span_text(limit))).mark_timed_out();
}

Error cancelled_error() { return Error("IMAP 连接已取消"); }

Error overall_timeout_error() { return Error("IMAP 服务器这一轮没有在时限内答完").mark_timed_out(); }

}  // namespace

Error detail::closed_error() { return Error("IMAP 服务器断开了连接"); }

LastGood& last_good() {
    static auto* g = new LastGood();  // lives as long as the process
    return *g;
}

namespace {

// ---------------------------------------------------------------------------
// Sockets

// Waits until `fd` is ready for `events` or the deadline passes; with a
// `stop`, also until it is cancelled or its own deadline passes (looked at
// once a second at least).
Wait wait_fd(int fd, short events, Steady::time_point deadline, const Stop* stop = nullptr) {
    for (;;) {
        if (stop && stop->cancelled.load()) return Wait::Cancelled;
        const auto now = Steady::now();
        if (stop && now >= stop->deadline) return Wait::OutOfTime;
        auto left = duration_cast<milliseconds>(deadline - now).count();
        if (left <= 0) return Wait::TimedOut;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (rc > 0) return Wait::Ready;  // errors and hang-ups surface on the next read or write
        if (rc < 0 && errno != EINTR) return Wait::Failed;
    }
}

// What a TCP attempt ended with when it did not connect.
struct TcpFailure {
    std::string text;
    bool timed_out = false;
};

// One TCP connection attempt with a time limit (`mail::wire::imap::tcp`).
std::expected<Fd, TcpFailure> tcp(const SocketAddress& addr, milliseconds limit, const Stop* stop) {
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
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failed(errno_text(errno));
    if (err != 0) return failed(errno_text(err), err == ETIMEDOUT);
    return fd;
}

// ---------------------------------------------------------------------------
// TLS

std::string ssl_error_text() {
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
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
    ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
        return -1;
    }
    return static_cast<int>(n);
}

int bio_read(BIO* b, char* buf, int len) {
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
    ssize_t n = ::recv(fd, buf, static_cast<std::size_t>(len), 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
        return -1;
    }
    return static_cast<int>(n);
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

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
    std::string key = std::string(file ? file : "") + '\n' + (dir ? dir : "");
    std::lock_guard lock(mu);
    if (cached && cached_for == key) return cached;
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) return std::unexpected(ssl_error_text());
    std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(raw) != 1) return std::unexpected(ssl_error_text());
    SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(raw, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A fetch of mail is a stream of full records: take many of them from
    // the socket at a time rather than a header and a body each (reads only
    // wait on the socket once the library has nothing buffered).
    SSL_CTX_set_read_ahead(raw, 1);
    SSL_CTX_set_default_read_buffer_len(raw, 128 * 1024);
    cached = ctx;
    cached_for = key;
    return ctx;
}

bool is_ip_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Remembered address first, then the others in resolver order.
std::vector<SocketAddress> order_addresses(const std::string& key, std::vector<SocketAddress> addrs) {
    std::optional<SocketAddress> remembered;
    {
        auto& g = last_good();
        std::lock_guard lock(g.mu);
        if (auto it = g.by_server.find(key); it != g.by_server.end()) remembered = it->second;
    }
    if (!remembered) return addrs;
    auto it = std::find(addrs.begin(), addrs.end(), *remembered);
    if (it == addrs.end()) return addrs;
    std::rotate(addrs.begin(), it, it + 1);
    return addrs;
}

Result<void> starttls_phase(Session::Impl& c) {
    auto greeting = c.read_plain_line();
    if (!greeting) return std::unexpected(greeting.error());
    if (!upper(core::util::utf8_lossy(*greeting)).starts_with("* OK")) return std::unexpected(Error("IMAP 服务器没有正常应答"));
    if (auto w = c.write_plain("s0 STARTTLS\r\n"); !w) return std::unexpected(w.error());
    for (;;) {
        auto line = c.read_plain_line();
        if (!line) return std::unexpected(line.error());
        if (line->empty()) return std::unexpected(closed_error());
        if (line->starts_with("s0 ")) {
            if (!upper(line->substr(3)).starts_with("OK")) return std::unexpected(Error("IMAP 服务器不支持 STARTTLS 加密"));
            return {};
        }
    }
}

}  // namespace

// ===========================================================================
// The connection's members

Session::Impl::~Impl() {
    if (ssl) SSL_free(ssl);
    std::fill(secret.begin(), secret.end(), '\0');
}

Steady::time_point Session::Impl::io_deadline() const { return Steady::now() + io_timeout; }

// The error of a wait that did not end ready.
Error Session::Impl::wait_error(Wait w) const {
    switch (w) {
        case Wait::TimedOut: return timeout_error(io_timeout);
        case Wait::OutOfTime: return overall_timeout_error();
        case Wait::Cancelled: return cancelled_error();
        default: return Error(errno_text(errno));
    }
}

// Ends the connection for good after the server passed a bound; the
// socket stays open (so its number is not reused) until the session goes.
Error Session::Impl::drop(Error why) {
    dropped = true;
    ::shutdown(fd.get(), SHUT_RDWR);
    return why;
}

// ---- plain socket, before TLS (STARTTLS) ----

// One byte at a time up to and including a line feed, so that nothing
// beyond the line is taken from the socket before the TLS handshake.
// Empty at the end of the stream (`mail::wire::imap::read_line`).
Result<std::string> Session::Impl::read_plain_line() {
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

Result<void> Session::Impl::write_plain(std::string_view data) {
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

void Session::Impl::set_wake_bytes(int bytes) {
    if (bytes == wake_bytes) return;
    // Refused, the socket wakes for every byte, as it does by default.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) wake_bytes = bytes;
}

namespace {

// How many bytes to wait for while `left` bytes of a literal are still to
// come. A server sends a long literal as many TLS records, and each one
// would end a wait for the socket on its own, at the price of a switch of
// threads. So a wait ends only once the socket holds a good part of what is
// still to come: at most 64 KiB, and less by the largest record on the
// wire, which the TLS library may hold half-read when it asks to wait (a
// record is never shorter on the wire than the text it carries). The wait
// never asks for more than the server is bound to send.
int wake_bytes_for(std::uint64_t left) {
    static constexpr std::uint64_t kMost = 64 * 1024;
    static constexpr std::uint64_t kRecordOnWire = 32 * 1024;
    return left > kRecordOnWire ? static_cast<int>(std::min(left - kRecordOnWire, kMost)) : 1;
}

}  // namespace

// Waits as OpenSSL asks; `eof` tells a clean end of the stream, an error
// everything that stops the connection.
Result<void> Session::Impl::wait_for_ssl(int rc, Steady::time_point deadline, bool& eof) {
    int e = SSL_get_error(ssl, rc);
    eof = false;
    if (e == SSL_ERROR_WANT_READ) {
        set_wake_bytes(wake_bytes_for(literal_left));
        if (wake_bytes > 1) {
            // A server that sends less than that within a second (or half
            // the time left) is read as its bytes come: a read still times
            // out only when no byte at all came in time.
            const auto patience = std::min<Steady::duration>(seconds(1), (deadline - Steady::now()) / 2);
            auto w = wait_fd(fd.get(), POLLIN, Steady::now() + patience, stop.get());
            if (w == Wait::Ready) return {};
            if (w != Wait::TimedOut) return std::unexpected(wait_error(w));
            set_wake_bytes(1);
        }
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        auto w = wait_fd(fd.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, stop.get());
        if (w != Wait::Ready) return std::unexpected(wait_error(w));
        return {};
    }
    if (e == SSL_ERROR_ZERO_RETURN) {
        eof = true;
        return {};
    }
    if (e == SSL_ERROR_SYSCALL) {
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

Result<void> Session::Impl::handshake(const std::string& host, SSL_CTX* ctx) {
    ssl = SSL_new(ctx);
    if (!ssl) return std::unexpected(Error(ssl_error_text()));
    BIO* bio = BIO_new(socket_method());
    if (!bio) return std::unexpected(Error(ssl_error_text()));
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd.get())));
    SSL_set_bio(ssl, bio, bio);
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
Result<std::size_t> Session::Impl::read_some(char* into, std::size_t room, Steady::time_point deadline) {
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

// Reads what the connection has (at least one byte, at most `room`)
// onto the end of `out`. 0 at the end of the stream.
Result<std::size_t> Session::Impl::read_onto(std::string& out, std::size_t room, Steady::time_point deadline) {
    const auto old = out.size();
    Result<std::size_t> got = 0;
    out.resize_and_overwrite(old + room, [&](char* p, std::size_t) {
        got = read_some(p + old, room, deadline);
        return old + (got ? *got : 0);
    });
    return got;
}

Result<void> Session::Impl::write(std::string_view data) {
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

// ===========================================================================
// Opening a connection

Result<std::unique_ptr<Session::Impl>> detail::open_connection(const ImapConfig& cfg) {
    const Transport tr = transport();
    auto ctx = tls_context();
    if (!ctx) return std::unexpected(Error("准备 TLS 加密失败", ctx.error()));

    const std::string key = fmt::format("{}:{}", cfg.host, cfg.port);
    auto resolved = dialable(cfg.host, cfg.port, "IMAP");
    if (!resolved) return std::unexpected(Error(resolved.error()));
    if (resolved->empty()) return std::unexpected(Error(fmt::format("IMAP 服务器 {}:{} 没有可用地址", cfg.host, cfg.port)));

    Fd fd;
    std::optional<TcpFailure> last_error;
    for (const auto& addr : order_addresses(key, std::move(*resolved))) {
        auto start = Steady::now();
        auto attempt = tcp(addr, tr.connect_timeout, cfg.stop.get());
        auto took = Steady::now() - start;
        if (!attempt) {
            core::logging::write("[IMAP] 连接 {} 失败（{} ms）：{}", addr.text(), ms_text(took), attempt.error().text);
            last_error = attempt.error();
            if (cfg.stop && (cfg.stop->cancelled.load() || Steady::now() >= cfg.stop->deadline)) break;
            continue;
        }
        {
            auto& g = last_good();
            std::lock_guard lock(g.mu);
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
    impl->max_untagged_data = tr.max_untagged / Session::Impl::kUntaggedDataShare;
    impl->secret = cfg.password;
    if (!cfg.secure) {
        if (auto s = starttls_phase(*impl); !s) return std::unexpected(s.error());
    }
    if (auto h = impl->handshake(cfg.host, ctx->get()); !h) {
        return std::unexpected(Error(fmt::format("和 IMAP 服务器建立加密连接失败：{}", h.error().full())));
    }
    return impl;
}

}  // namespace tidepost::mail::wire::imap
