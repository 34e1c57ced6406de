#include "desktop/platform/headless/gate.hpp"

#include "core/memory.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tidepost::desktop::platform::headless {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxPending = 4u << 20;  // unread event bytes before a stream is dropped
constexpr auto kKeepAlive = std::chrono::seconds(15);  // a comment line on a quiet stream finds dropped clients

// Where the head ends (the length including the empty line), looking from
// `from` on; nothing while it is incomplete. Lines end in CRLF or LF.
std::optional<std::size_t> head_end(std::string_view data, std::size_t from) {
    for (std::size_t i = from; i < data.size(); ++i) {
        if (data[i] != '\n') continue;
        if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
        if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    }
    return std::nullopt;
}

// Where to go on scanning once `data` has been looked at: the last two bytes
// may begin the end of the head.
std::size_t rescan_from(std::size_t size) { return size > 2 ? size - 2 : 0; }

// Bytes waiting on `fd`, up to `max`, left in place; nothing when the peer
// has closed or the socket failed.
std::optional<std::string> peek(int fd, std::size_t max) {
    std::string buf(max, '\0');
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::string();
        return std::nullopt;
    }
}

bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

int millis(std::chrono::microseconds d) { return static_cast<int>(std::max<long>(0, (d.count() + 999) / 1000)); }

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// The answer as bytes on the wire, closing the connection after it.
std::string wire(const api::http::Response& r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + r.body;
}

// Writes what it can without waiting; a client that reads nothing loses it.
void send_now(int fd, const std::string& bytes) {
    [[maybe_unused]] auto n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Reads away what the client has sent so far: closing over unread bytes
// resets the connection, and the client might lose the answer with it.
void read_away(int fd) {
    char scratch[16384];
    for (int i = 0; i < 64 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
}

// Closes a connection whose last answer has been written.
void close_answered(int fd) {
    read_away(fd);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// Answers `status` with the error envelope and closes.
void refuse(int fd, int status) {
    read_away(fd);
    send_now(fd, wire(api::http::into_http(std::unexpected(api::http::ApiError(status, transport_text(status))))));
    close_answered(fd);
}

void ip_and_port(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

// How a request's body is framed, as its head says. The waiting room reads
// a body by this and nothing else, and the request reader is handed those
// bytes and no more (see `ConnStream`), so the two never read a request
// differently. A head that could be read two ways is refused (400): a
// length and a transfer coding at once, a coding other than "chunked",
// lengths that differ, a length that is no number, or a head that does not
// parse at all. The connection then ends: what follows on it is no request
// to trust.
struct Framing {
    enum class Kind { none, length, chunked };
    Kind kind = Kind::none;
    std::uint64_t length = 0;  // of a body of known length (none when 0)
};
std::expected<Framing, int> body_framing(const RequestHead& head) {
    const std::string* coding = nullptr;
    const std::string* length = nullptr;
    for (auto& [k, v] : head.headers) {
        if (core::util::ascii_iequal(k, "Transfer-Encoding")) {
            if (coding) return std::unexpected(400);
            coding = &v;
        } else if (core::util::ascii_iequal(k, "Content-Length")) {
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return std::unexpected(400);
            if (length && *length != v) return std::unexpected(400);
            length = &v;
        }
    }
    Framing f;
    if (coding) {
        if (length || !core::util::ascii_iequal(*coding, "chunked")) return std::unexpected(400);
        f.kind = Framing::Kind::chunked;
    } else if (length) {
        // more digits than any limit allows: over it
        f.length = length->size() > 15 ? UINT64_MAX : std::stoull(*length);
        if (f.length > 0) f.kind = Framing::Kind::length;
    }
    return f;
}
std::expected<Framing, int> body_framing(std::string_view head) {
    auto parsed = RequestHead::parse(head);
    if (!parsed) return std::unexpected(400);
    return body_framing(*parsed);
}

// Finds where a chunked body ends as its bytes come in (the size lines, the
// chunks, the last chunk and the trailer lines), so that the waiting room
// reads a chunked body as it reads one of a known length and takes not a
// byte of the request after it. Framing httplib's reader would not take
// whole (a size that is no hexadecimal number, a chunk without its line
// end, an overlong line) is bad.
class ChunkScan {
public:
    enum class State { more, done, bad };

    State state() const { return state_; }
    // The bytes of the chunks' data so far (the body as the route gets it).
    std::uint64_t data() const { return data_; }

    // Looks at the body's next bytes: how many of them belong to the body
    // (all of them, unless it ends among them).
    std::size_t feed(std::string_view bytes) {
        std::size_t i = 0;
        while (i < bytes.size() && state_ == State::more) {
            if (step_ == Step::data) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - i));
                i += n;
                left_ -= n;
                data_ += n;
                if (left_ == 0) step_ = Step::data_cr;
                continue;
            }
            take(bytes[i++]);
        }
        return i;
    }

private:
    enum class Step { size, extension, size_lf, data, data_cr, data_lf, trailer, trailer_line, end_lf };
    static constexpr std::size_t kMaxLine = 4096;
    static constexpr int kMaxDigits = 15;  // within the sizes a std::size_t holds

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    void take(char c) {
        if (++line_ > kMaxLine) return fail();
        switch (step_) {
            case Step::size:
                if (hex(c) >= 0) {
                    if (++digits_ > kMaxDigits) return fail();
                    left_ = left_ * 16 + static_cast<std::uint64_t>(hex(c));
                } else if (digits_ == 0) {
                    fail();
                } else if (c == '\r') {
                    step_ = Step::size_lf;
                } else if (c == '\n') {
                    size_line_ended();
                } else if (c == ';' || c == ' ' || c == '\t') {
                    step_ = Step::extension;
                } else {
                    fail();
                }
                return;
            case Step::extension:
                if (c == '\n') size_line_ended();
                return;
            case Step::size_lf:
                if (c == '\n') size_line_ended();
                else fail();
                return;
            case Step::data_cr:
                if (c == '\r') step_ = Step::data_lf;
                else fail();
                return;
            case Step::data_lf:
                if (c != '\n') return fail();
                step_ = Step::size;
                digits_ = 0;
                line_ = 0;
                return;
            case Step::trailer:
                if (c == '\n') state_ = State::done;
                else step_ = c == '\r' ? Step::end_lf : Step::trailer_line;
                return;
            case Step::trailer_line:
                if (c == '\n') {
                    step_ = Step::trailer;
                    line_ = 0;
                }
                return;
            case Step::end_lf:
                if (c == '\n') state_ = State::done;
                else step_ = Step::trailer_line;
                return;
            case Step::data:
                return;
        }
    }

    void size_line_ended() {
        line_ = 0;
        step_ = left_ == 0 ? Step::trailer : Step::data;
    }
    void fail() { state_ = State::bad; }

    State state_ = State::more;
    Step step_ = Step::size;
    std::uint64_t left_ = 0;  // of the size being read, then of the chunk
    std::uint64_t data_ = 0;
    int digits_ = 0;
    std::size_t line_ = 0;  // bytes of the line so far
};

// When the rest of a body must have come. It has the head's time, counted
// from the head's first byte, and never less; each body byte that comes
// moves it on by 1/`min_body_rate` seconds, but never past `body_credit`
// after the time it came. A sender that keeps the minimum rate is never
// cut; one that sends a burst and then trickles is cut `body_credit` after
// its burst (or at the head's time, if that is later), so what it holds
// frees within seconds. The same pace holds while a body
// waits for a worker and once a worker reads it.
class BodyPace {
public:
    BodyPace() = default;
    BodyPace(Clock::time_point start, const Gate::Limits& limits)
        : least_(start + limits.head_deadline), due_(least_), credit_(limits.body_credit), min_rate_(std::max<std::size_t>(limits.min_body_rate, 1)) {}

    Clock::time_point due() const { return due_; }

    // `bytes` of the body were read at `at` (those counted by `waiting`
    // before count no more).
    void came(std::size_t bytes, Clock::time_point at) {
        const auto known = std::min(bytes, ahead_);
        ahead_ -= known;
        credit(bytes - known, at);
    }
    // `bytes` of the body have come and wait unread on the socket at `at`
    // (only because the room is full): they count as come.
    void waiting(std::size_t bytes, Clock::time_point at) {
        if (bytes <= ahead_) return;
        credit(bytes - ahead_, at);
        ahead_ = bytes;
    }

private:
    void credit(std::size_t bytes, Clock::time_point at) {
        if (bytes == 0) return;
        // in nanoseconds, carrying what is left over, so that one byte at a time buys its share too
        const std::uint64_t total = std::uint64_t{bytes} * 1'000'000'000u + part_;
        part_ = total % min_rate_;
        const auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(total / min_rate_));
        due_ = std::max(least_, std::min(due_ + earned, at + credit_));
    }

    Clock::time_point least_;  // the head's time
    Clock::time_point due_;
    Clock::duration credit_{};
    std::uint64_t min_rate_ = 1;  // bytes per second
    std::uint64_t part_ = 0;      // of a nanosecond's worth of bytes, times the rate
    std::size_t ahead_ = 0;       // counted by `waiting` and not yet read
};

// One connection as httplib's request processing reads and writes it: what
// the waiting room read of the request (the head whole, and the first part
// of the body or all of it) comes from memory, the rest of the body from
// the socket, each write under the server's time-out. The reader gets the
// body only as far as its framing says, never a byte of what follows it.
// The body is held to its pace (408 once it falls behind) and to the body
// limit (413 once a chunked body passes it); either answer goes out at
// once and the connection is done with, so a slow or oversized sender
// never holds a worker longer than that.
class ConnStream : public httplib::Stream {
public:
    struct Body {
        Framing framing;
        std::size_t head = 0;   // where the body begins in what was read
        std::size_t limit = 0;  // the most body bytes taken
        BodyPace pace;  // as the waiting room left it
    };

    ConnStream(int fd, std::string read, Body body, int read_ms, int write_ms, const std::atomic<bool>& stopping)
        : fd_(fd), read_(std::move(read)), body_(body), read_ms_(read_ms), write_ms_(write_ms), stopping_(stopping) {}

    bool is_readable() const override { return pos_ < read_.size() || (!answered_ && wait_for(fd_, POLLIN, read_ms_)); }
    bool is_writable() const override { return !answered_ && wait_for(fd_, POLLOUT, write_ms_); }

    ssize_t read(char* ptr, size_t size) override {
        if (answered_) return -1;
        if (pos_ < body_.head) {
            auto n = std::min(size, body_.head - pos_);
            std::copy_n(read_.data() + pos_, n, ptr);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!body_left() || size == 0) return 0;
        const bool chunked = body_.framing.kind == Framing::Kind::chunked;
        if (!chunked) size = static_cast<std::size_t>(std::min<std::uint64_t>(size, body_.framing.length - given_));
        const bool in_memory = pos_ < read_.size();
        std::size_t n = 0;
        if (in_memory) {
            n = std::min(size, read_.size() - pos_);
            std::copy_n(read_.data() + pos_, n, ptr);
        } else {
            if (!await_body()) return -1;
            ssize_t got;
            do got = ::recv(fd_, ptr, size, chunked ? MSG_PEEK : 0);
            while (got < 0 && errno == EINTR);
            if (got <= 0) return got;
            n = static_cast<std::size_t>(got);
        }
        if (chunked) {
            n = scan_.feed(std::string_view(ptr, n));
            if (scan_.state() == ChunkScan::State::bad) return answer(400);
            if (scan_.data() > body_.limit) return answer(413);
            // the peeked bytes that belong to the body are taken
            if (!in_memory && ::recv(fd_, ptr, n, MSG_WAITALL) != static_cast<ssize_t>(n)) return -1;
        }
        if (in_memory) pos_ += n;
        else body_.pace.came(n, Clock::now());
        given_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (answered_) return -1;
        // httplib writes an answer's status line and headers in one piece.
        if (!head_seen_) {
            head_seen_ = true;
            std::string_view head(ptr, size);
            head = head.substr(0, head.find("\r\n\r\n") + 2);
            closes_ = core::util::ascii_lower(head).find("\r\nconnection: close\r\n") != std::string::npos;
        }
        if (!is_writable()) return -1;
        for (;;) {
            ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { ip_and_port(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { ip_and_port(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

    // Whether the answer said it closes the connection.
    bool closes() const { return closes_; }
    // Whether the stream itself answered (the body too slow, too large or
    // badly framed): the connection ends.
    bool answered() const { return answered_; }
    // Whether bytes of the body were left unread: the connection ends, as
    // they would otherwise be read as the next request.
    bool body_left() const {
        switch (body_.framing.kind) {
            case Framing::Kind::none: return false;
            case Framing::Kind::length: return given_ < body_.framing.length;
            case Framing::Kind::chunked: return scan_.state() != ChunkScan::State::done;
        }
        return false;
    }

private:
    // Waits for the body's next bytes as long as its pace allows; answers
    // 408 once it has fallen behind. A server that stops ends the wait.
    bool await_body() {
        constexpr long kSlice = 250;  // ms between looks at whether the server stops
        for (;;) {
            if (stopping_) return false;
            const auto due = body_.pace.due();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            if (wait_for(fd_, POLLIN, static_cast<int>(std::clamp<long>(left, 0, kSlice)))) return true;
            if (Clock::now() >= due) {
                answer(408);
                return false;
            }
        }
    }
    ssize_t answer(int status) {
        answered_ = true;
        send_now(fd_, wire(api::http::into_http(std::unexpected(api::http::ApiError(status, transport_text(status))))));
        return -1;
    }

    int fd_;
    std::string read_;
    Body body_;
    std::size_t pos_ = 0;
    bool head_seen_ = false, closes_ = false;
    int read_ms_, write_ms_;
    const std::atomic<bool>& stopping_;
    std::uint64_t given_ = 0;   // body bytes handed to the reader
    ChunkScan scan_;            // of a chunked body: where it ends
    bool answered_ = false;
};

// httplib hands every accepted connection to its task queue; this one
// passes it straight on to the waiting room.
class Inline : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}  // namespace

std::string transport_text(int status) {
    switch (status) {
        case 400: return "请求格式不对";
        case 404: return "接口不存在";
        case 408: return "请求发得太慢";
        case 413: return "请求内容太大";
        case 414: return "请求地址太长";
        case 431: return "请求头太大";
        case 503: return "连接太多，请稍后再试";
        default: return "请求出错";
    }
}

std::optional<RequestHead> RequestHead::parse(std::string_view text) {
    RequestHead h;
    bool first = true;
    while (!text.empty()) {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        auto line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) return first ? std::nullopt : std::optional(std::move(h));
        if (first) {
            first = false;
            auto a = line.find(' ');
            auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
            if (b == std::string_view::npos || !line.substr(b + 1).starts_with("HTTP/1.")) return std::nullopt;
            h.method = std::string(line.substr(0, a));
            h.target = std::string(line.substr(a + 1, b - a - 1));
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        h.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return std::nullopt;
}

std::string_view RequestHead::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

// ---- event streams ----

struct EventSink::Shared {
    std::mutex mu;
    std::string pending;
    bool closed = false;
    bool overflow = false;
    std::function<void()> on_close;
    std::weak_ptr<Gate::Room> room;
    int fd = -1;
    std::uint64_t serial = 0;  // order of opening: the oldest stream has the smallest
    Clock::time_point last_write = Clock::now();
};

// ---- the waiting room and the workers ----

struct Gate::Room : std::enable_shared_from_this<Gate::Room> {
    struct Conn {
        Clock::time_point since;     // arrival in the waiting room
        Clock::time_point deadline;  // idle limit, the head's deadline once it has begun, or its body's pace while it waits for a worker
        bool started = false;        // a byte of the next head has arrived
        std::size_t scanned = 0;
        // Once the head is whole: what has been read of the request (head,
        // then body), how much of it to read here, and the share of
        // `max_buffered` it holds (none for a small body).
        std::string read;
        std::size_t head = 0, want = 0, counted = 0;
        bool small_body = false;
        bool long_body = false;  // the rest of its body is read by a worker
        bool queued = false;     // waits for one of the long bodies' workers
        BodyPace pace;  // of its body, counted from the head's first byte
        Framing framing;
        std::optional<ChunkScan> chunks;  // of a chunked body: where it ends
    };
    struct Arrival {
        int fd;
        bool started;
    };
    struct Job {
        int fd;
        std::string read;  // what the waiting room read of the request
        bool long_body = false;
        ConnStream::Body body;  // where its body is and how it is framed
    };
    // A deferred request waiting for its answer, and an answer being written.
    struct Awaiting {
        int fd;
        bool head_only;  // a HEAD: the answer goes without its body
        Clock::time_point deadline;
    };
    struct Reply {
        std::string bytes;
        std::size_t sent = 0;
        Clock::time_point deadline;
    };

    Gate& gate;
    Limits limits;
    int ep = -1;
    int wake = -1;
    std::atomic<bool> stopping{false};
    std::vector<std::pair<std::string, StreamOpen>> stream_paths;
    std::vector<std::pair<std::string, Deferred>> deferred_paths;

    // Handed to the loop from other threads.
    std::mutex inbox_mu;
    std::vector<Arrival> arrivals;
    std::vector<std::shared_ptr<EventSink::Shared>> dirty;
    std::vector<std::pair<std::uint64_t, api::http::Response>> answers;

    // The loop's own.
    std::unordered_map<int, Conn> conns;
    std::unordered_map<int, std::shared_ptr<EventSink::Shared>> streams;
    std::uint64_t streams_opened = 0;
    Clock::time_point next_check = Clock::time_point::max();
    std::atomic<std::size_t> held{0};  // body bytes `conns` hold against `max_buffered`
    std::deque<int> long_waiting;      // queued for a long body's worker, in order
    std::unordered_map<std::uint64_t, Awaiting> awaiting;
    std::uint64_t next_token = 1;
    std::unordered_map<int, Reply> replies;
    Clock::time_point next_deferred_check = Clock::time_point::min();

    // The workers'.
    struct Worker {
        std::thread thread;
        bool ended = false;
    };
    std::mutex work_mu;
    std::condition_variable work_cv;
    std::deque<Job> jobs;
    std::atomic<std::size_t> busy{0};  // connections with a worker or in its queue
    std::list<Worker> workers;         // started by the loop; ended ones are joined by it
    std::size_t alive = 0;             // workers not ended
    std::size_t idle = 0;              // workers waiting for a job
    std::atomic<std::size_t> long_running{0};  // jobs with a long body, taken or waiting for a worker
    std::atomic<std::uint64_t> served{0};       // jobs the workers finished
    // The loop's: what `settle_heap` saw last.
    std::uint64_t seen_served = 0, trimmed_served = 0;
    Clock::time_point quiet_since{};

    std::thread loop_thread;

    Room(Gate& g, Limits l) : gate(g), limits(l) {
        ep = ::epoll_create1(EPOLL_CLOEXEC);
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = wake;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &e);
    }

    ~Room() {
        ::close(ep);
        ::close(wake);
    }

    void start() {
        loop_thread = std::thread([this] {
            core::rt::set_thread_name("http-gate");
            loop();
        });
    }

    void stop() {
        stopping = true;
        poke();
        work_cv.notify_all();
        if (loop_thread.joinable()) loop_thread.join();
        // The loop, which alone starts workers, has ended: the list is whole.
        for (auto& w : workers)
            if (w.thread.joinable()) w.thread.join();
        workers.clear();
        // What arrived after the loop ended.
        std::lock_guard lock(inbox_mu);
        for (auto& a : arrivals) ::close(a.fd);
        arrivals.clear();
    }

    void poke() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }

    // From any thread: a connection for the waiting room (new, or back from
    // a worker).
    void arrive(int fd, bool started) {
        {
            std::lock_guard lock(inbox_mu);
            if (!stopping) {
                arrivals.push_back({fd, started});
                fd = -1;
            }
        }
        if (fd >= 0) ::close(fd);
        else poke();
    }

    void mark_dirty(std::shared_ptr<EventSink::Shared> s) {
        {
            std::lock_guard lock(inbox_mu);
            dirty.push_back(std::move(s));
        }
        poke();
    }

    // ---- the loop ----

    void loop() {
        std::vector<epoll_event> events(64);
        while (!stopping) {
            auto now = Clock::now();
            auto until = std::min(next_check, now + std::chrono::seconds(1));
            int timeout = until <= now ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
            int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == wake) {
                    std::uint64_t v;
                    [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
                    take_inbox();
                } else if (auto s = streams.find(fd); s != streams.end()) {
                    stream_event(s->second, events[i].events);
                } else if (replies.contains(fd)) {
                    write_reply(fd);
                } else if (conns.contains(fd)) {
                    readable(fd, events[i].events);
                }
            }
            now = Clock::now();
            if (now >= next_check) check_deadlines(now);
            if (now >= next_deferred_check) check_deferred(now);
            keep_streams_alive(now);
            reap();
            settle_heap(now);
        }
        for (auto& [fd, c] : conns) ::close(fd);
        conns.clear();
        held = 0;
        for (auto& [token, a] : awaiting) ::close(a.fd);
        awaiting.clear();
        for (auto& [fd, r] : replies) ::close(fd);
        replies.clear();
        auto open = std::move(streams);
        for (auto& [fd, s] : open) close_stream(s);
    }

    void take_inbox() {
        std::vector<Arrival> came;
        std::vector<std::shared_ptr<EventSink::Shared>> flush;
        std::vector<std::pair<std::uint64_t, api::http::Response>> ready;
        {
            std::lock_guard lock(inbox_mu);
            came.swap(arrivals);
            flush.swap(dirty);
            ready.swap(answers);
        }
        for (auto& a : came) admit(a.fd, a.started);
        for (auto& s : flush) flush_stream(s);
        for (auto& [token, r] : ready) answer(token, std::move(r));
        start_long_bodies();
    }

    std::size_t open_connections() const { return conns.size() + streams.size() + busy + awaiting.size() + replies.size(); }

    void admit(int fd, bool started) {
        if (open_connections() >= limits.max_connections) evict_oldest();
        if (open_connections() >= limits.max_connections) {
            ::close(fd);
            return;
        }
        auto now = Clock::now();
        Conn c{now, now + (started ? limits.head_deadline : limits.idle), started, 0};
        c.pace = BodyPace(now, limits);
        epoll_event e{};
        e.events = kWaitEvents;
        e.data.fd = fd;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0) {
            ::close(fd);
            return;
        }
        next_check = std::min(next_check, c.deadline);
        conns.emplace(fd, c);
    }

    void evict_oldest() {
        auto oldest = std::min_element(conns.begin(), conns.end(), [](auto& a, auto& b) { return a.second.since < b.second.since; });
        if (oldest == conns.end()) return;
        drop(oldest->first);
    }

    // Forgets a waiting connection; the caller closes or hands it on.
    void release(int fd) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        if (auto it = conns.find(fd); it != conns.end()) {
            held -= it->second.counted;
            if (it->second.queued) std::erase(long_waiting, fd);
            conns.erase(it);
        }
    }

    void drop(int fd) {
        release(fd);
        ::close(fd);
    }

    // Level-triggered readiness would report a head that is still
    // incomplete again and again (peeking leaves it waiting), so the
    // waiting room hears of each new arrival once.
    static constexpr std::uint32_t kWaitEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
    static constexpr std::uint32_t kGone = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

    void readable(int fd, std::uint32_t ev) {
        auto& c = conns.at(fd);
        if (c.head) return read_body(fd, ev);
        auto data = peek(fd, limits.max_head + 1);
        if (!data) return drop(fd);  // closed before a request, or failed: nothing to answer
        if (data->empty()) {
            if (ev & kGone) drop(fd);
            return;
        }
        if (!c.started) {
            c.started = true;
            const auto now = Clock::now();
            c.pace = BodyPace(now, limits);
            c.deadline = now + limits.head_deadline;
            next_check = std::min(next_check, c.deadline);
        }
        auto end = head_end(*data, c.scanned);
        if (!end) {
            c.scanned = rescan_from(data->size());
            if (data->size() > limits.max_head) {
                release(fd);
                refuse(fd, 431);
            } else if (ev & kGone) {
                drop(fd);
            }
            return;
        }
        head_arrived(fd, *end, std::string_view(*data).substr(0, *end), ev);
    }

    void check_deadlines(Clock::time_point now) {
        next_check = Clock::time_point::max();
        std::vector<std::pair<int, bool>> late;
        for (auto& [fd, c] : conns) {
            // a waiting body's bytes that the full budget left unread count as come
            if (c.deadline <= now && c.queued) {
                c.pace.waiting(unread(fd), now);
                c.deadline = c.pace.due();
            }
            if (c.deadline <= now) late.emplace_back(fd, c.started);
            else next_check = std::min(next_check, c.deadline);
        }
        for (auto [fd, started] : late) {
            release(fd);
            if (started) refuse(fd, 408);
            else ::close(fd);
        }
    }

    const StreamOpen* stream_for(std::string_view head) const {
        auto line = head.substr(0, head.find('\n'));
        if (!line.starts_with("GET ")) return nullptr;
        line.remove_prefix(4);
        auto target = line.substr(0, line.find(' '));
        auto path = target.substr(0, target.find('?'));
        for (auto& [p, open] : stream_paths)
            if (path == p) return &open;
        return nullptr;
    }

    const Deferred* deferred_for(std::string_view head) const {
        auto line = head.substr(0, head.find('\n'));
        if (!line.starts_with("GET ") && !line.starts_with("HEAD ")) return nullptr;
        line.remove_prefix(line.find(' ') + 1);
        auto target = line.substr(0, line.find(' '));
        auto path = target.substr(0, target.find('?'));
        for (auto& [p, serve] : deferred_paths)
            if (path == p || (path.starts_with(p) && path[p.size()] == '/')) return &serve;
        return nullptr;
    }

    // A whole head has arrived: an event stream or a deferred request stays
    // here; any other request has its body read first, then goes to a worker.
    void head_arrived(int fd, std::size_t head, std::string_view text, std::uint32_t ev) {
        if (auto* open = stream_for(text)) {
            release(fd);
            return open_stream(fd, head, text, *open);
        }
        if (auto* serve = deferred_for(text)) {
            release(fd);
            return open_deferred(fd, head, text, *serve);
        }
        auto& c = conns.at(fd);
        const auto framing = body_framing(text);
        if (!framing || (framing->kind == Framing::Kind::length && framing->length > max_body())) {
            release(fd);
            return refuse(fd, framing ? 413 : framing.error());
        }
        const bool chunked = framing->kind == Framing::Kind::chunked;
        const auto length = static_cast<std::size_t>(framing->length);
        c.read.resize(head);
        if (::recv(fd, c.read.data(), head, MSG_DONTWAIT) != static_cast<ssize_t>(head)) return drop(fd);
        c.head = head;
        c.framing = *framing;
        // A chunked body is read here as one of known length is: up to
        // `body_in_room` bytes within the head's deadline. Its length is
        // unknown, so it always counts against the budget.
        if (chunked) c.chunks.emplace();
        c.want = head + (chunked ? limits.body_in_room : std::min(length, limits.body_in_room));
        c.small_body = !chunked && length <= limits.small_body;
        c.long_body = !chunked && length > limits.body_in_room;
        read_body(fd, ev);
    }

    // Whether all of the body has been read here.
    static bool whole(const Conn& c) {
        return c.chunks ? c.chunks->state() == ChunkScan::State::done : c.read.size() >= c.head + c.framing.length;
    }

    // The most body bytes a request may have.
    std::size_t max_body() const { return gate.payload_max_length_; }

    // Bytes that have come on `fd` and wait to be read.
    static std::size_t unread(int fd) {
        int n = 0;
        return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    // Reads what has come of the body, up to what is read here; hands the
    // request on once that is whole. A body waiting for a long body's
    // worker reads on while the budget lets it, and is handed on as any
    // other once all of it is here: a body whose bytes have all come never
    // waits behind slow ones.
    void read_body(int fd, std::uint32_t ev) {
        auto& c = conns.at(fd);
        // bytes taken per read: a long body's share grows with what came
        constexpr std::size_t kStep = 256u << 10;
        while (c.read.size() < c.want && !whole(c)) {
            const auto have = c.read.size();
            std::size_t room = std::min(c.want - have, kStep);
            if (!c.small_body) {
                const std::size_t now_held = held;
                const std::size_t left = now_held < limits.max_buffered ? limits.max_buffered - now_held : 0;
                if (left == 0) {
                    // a long body waiting for a worker waits for room too (its pace runs on)
                    if (c.queued) return;
                    // full: a body with bytes waiting is refused; one that has
                    // sent nothing more waits for them (and its deadline)
                    char probe;
                    ssize_t p = ::recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
                    if (p > 0) {
                        release(fd);
                        return refuse(fd, 503);
                    }
                    if (p < 0 && errno == EINTR) continue;
                    if (p < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        if (ev & kGone) drop(fd);
                        return;
                    }
                    return drop(fd);
                }
                room = std::min(room, left);
            }
            c.read.resize(have + room);
            ssize_t n = ::recv(fd, c.read.data() + have, room, MSG_DONTWAIT | (c.chunks ? MSG_PEEK : 0));
            if (n > 0 && c.chunks) {
                // only the body's own bytes are taken: what follows it is the next request
                const auto mine = c.chunks->feed(std::string_view(c.read.data() + have, static_cast<std::size_t>(n)));
                if (c.chunks->state() == ChunkScan::State::bad || c.chunks->data() > max_body()) {
                    release(fd);
                    return refuse(fd, c.chunks->state() == ChunkScan::State::bad ? 400 : 413);
                }
                n = ::recv(fd, c.read.data() + have, mine, MSG_DONTWAIT);
                if (n != static_cast<ssize_t>(mine)) return drop(fd);
            }
            c.read.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) {
                if (!c.small_body) {
                    c.counted += static_cast<std::size_t>(n);
                    held += static_cast<std::size_t>(n);
                }
                c.pace.came(static_cast<std::size_t>(n), Clock::now());
                if (c.queued) {
                    c.deadline = c.pace.due();
                    next_check = std::min(next_check, c.deadline);
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (ev & kGone) drop(fd);
                return;
            }
            return drop(fd);  // closed before the body was whole, or failed
        }
        if (whole(c)) {
            // all here: a worker reads it from memory, whatever its length
            c.long_body = false;
            if (c.queued) {
                c.queued = false;
                std::erase(long_waiting, fd);
            }
        } else if (c.queued) {
            return;
        } else if (c.chunks) {
            c.long_body = true;  // its first part came in time; a worker reads the rest
        }
        hand_over(fd);
    }

    void hand_over(int fd) {
        auto& c = conns.at(fd);
        if (c.long_body) {
            if (long_running >= limits.long_body_workers) {
                // Waits for a long body's worker. Meanwhile the rest of its
                // body is read on here, and must keep its pace.
                c.queued = true;
                c.deadline = c.pace.due();
                next_check = std::min(next_check, c.deadline);
                c.want = c.chunks ? SIZE_MAX : c.head + c.framing.length;
                long_waiting.push_back(fd);
                return read_body(fd, 0);
            }
            ++long_running;
        }
        Job job{fd, std::move(c.read), c.long_body, ConnStream::Body{c.framing, c.head, max_body(), c.pace}};
        release(fd);
        dispatch(std::move(job));
    }

    void start_long_bodies() {
        while (long_running < limits.long_body_workers && !long_waiting.empty()) {
            int fd = long_waiting.front();
            long_waiting.pop_front();
            // the connection may have been dropped meanwhile (and its number reused)
            if (auto it = conns.find(fd); it != conns.end() && it->second.queued) {
                it->second.queued = false;
                hand_over(fd);
            }
        }
    }

    void dispatch(Job job) {
        {
            std::lock_guard lock(work_mu);
            jobs.push_back(std::move(job));
            ++busy;
            // A waiting worker counts as free until it has taken a job, so
            // compare the waiting jobs with them.
            if (jobs.size() > idle && alive < limits.workers) {
                ++alive;
                auto& w = workers.emplace_back();
                w.thread = std::thread([this, &w] {
                    core::rt::set_thread_name("http-worker");
                    work(w);
                });
            }
        }
        work_cv.notify_one();
    }

    // ---- deferred requests ----

    // How long a deferred request may wait for its answer, and an answer
    // for its client to read it.
    static constexpr auto kAnswerLimit = std::chrono::seconds(120);
    static constexpr auto kWriteLimit = std::chrono::seconds(30);

    void open_deferred(int fd, std::size_t head, std::string_view text, const Deferred& serve) {
        auto parsed = RequestHead::parse(text);
        if (!parsed) return refuse(fd, 400);
        std::string consumed(head, '\0');
        if (::recv(fd, consumed.data(), head, MSG_DONTWAIT) != static_cast<ssize_t>(head)) {
            ::close(fd);
            return;
        }
        const auto token = next_token++;
        awaiting.emplace(token, Awaiting{fd, parsed->method == "HEAD", Clock::now() + kAnswerLimit});
        serve(*parsed, [room = weak_from_this(), token](api::http::Response r) {
            if (auto self = room.lock()) self->answered(token, std::move(r));
        });
    }

    // From any thread: the answer of a deferred request.
    void answered(std::uint64_t token, api::http::Response r) {
        {
            std::lock_guard lock(inbox_mu);
            if (stopping) return;
            answers.emplace_back(token, std::move(r));
        }
        poke();
    }

    void answer(std::uint64_t token, api::http::Response r) {
        auto it = awaiting.find(token);
        if (it == awaiting.end()) return;  // given up on already
        const int fd = it->second.fd;
        const bool head_only = it->second.head_only;
        awaiting.erase(it);
        auto bytes = wire(r);
        if (head_only) bytes.resize(bytes.size() - r.body.size());
        replies.emplace(fd, Reply{std::move(bytes), 0, Clock::now() + kWriteLimit});
        epoll_event e{};
        e.events = EPOLLOUT | EPOLLRDHUP;
        e.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        write_reply(fd);
    }

    void write_reply(int fd) {
        auto& r = replies.at(fd);
        while (r.sent < r.bytes.size()) {
            ssize_t n = ::send(fd, r.bytes.data() + r.sent, r.bytes.size() - r.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                r.sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            break;  // the client has gone
        }
        end_reply(fd);
    }

    void end_reply(int fd) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        replies.erase(fd);
    }

    void check_deferred(Clock::time_point now) {
        next_deferred_check = now + std::chrono::seconds(1);
        for (auto it = awaiting.begin(); it != awaiting.end();) {
            if (it->second.deadline > now) {
                ++it;
                continue;
            }
            refuse(it->second.fd, 504);
            it = awaiting.erase(it);
        }
        std::vector<int> late;
        for (auto& [fd, r] : replies)
            if (r.deadline <= now) late.push_back(fd);
        for (int fd : late) end_reply(fd);
    }

    // Joins the workers that have ended. Once the last of a burst of pages
    // is joined, its thread is gone with its caches of freed blocks, and
    // the heap gives back what the burst freed (a worker trimming as it
    // ends would still hold its own caches and those of the workers ending
    // beside it).
    void reap() {
        std::list<Worker> ended;
        bool none_left = false;
        {
            std::lock_guard lock(work_mu);
            for (auto it = workers.begin(); it != workers.end();) {
                auto at = it++;
                if (at->ended) ended.splice(ended.end(), workers, at);
            }
            none_left = alive == 0;
        }
        if (ended.empty()) return;
        for (auto& w : ended) w.thread.join();  // each has left its loop already
        if (none_left) core::memory::give_back();
    }

    // Once no request has been served or waited for a worker for
    // `kQuietBeforeTrim`, the heap gives back what the requests before
    // freed: the workers live on for `worker_idle` in case more come, and
    // a burst of large pages would hold its memory that long. Runs on the
    // loop, which wakes at least once a second.
    static constexpr std::chrono::seconds kQuietBeforeTrim{1};
    void settle_heap(Clock::time_point now) {
        const auto n = served.load();
        if (busy.load() != 0 || n != seen_served) {
            seen_served = n;
            quiet_since = now;
            return;
        }
        if (n == trimmed_served || now - quiet_since < kQuietBeforeTrim) return;
        trimmed_served = n;
        core::memory::give_back();
    }

    void open_stream(int fd, std::size_t head, std::string_view text, const StreamOpen& open) {
        auto parsed = RequestHead::parse(text);
        if (!parsed) return refuse(fd, 400);
        auto shared = std::make_shared<EventSink::Shared>();
        shared->fd = fd;
        shared->serial = ++streams_opened;
        shared->room = weak_from_this();
        auto refusal = open(*parsed, std::make_shared<EventSink>(shared));
        std::string consumed(head, '\0');
        [[maybe_unused]] auto n = ::recv(fd, consumed.data(), head, MSG_DONTWAIT);
        if (refusal) {
            send_now(fd, wire(*refusal));
            ::close(fd);
            std::function<void()> done;
            {
                std::lock_guard lock(shared->mu);
                shared->closed = true;
                done = std::move(shared->on_close);
            }
            if (done) done();
            return;
        }
        {
            std::lock_guard lock(shared->mu);
            shared->pending.insert(0, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                                      "Connection: close\r\n\r\n");
        }
        // A page the browser keeps in its back/forward cache, or one gone
        // without a goodbye, may still hold its stream; a browser opens only
        // six connections to one host, so a few kept streams would starve
        // the live page. The oldest goes: a live page that loses its stream
        // opens a new one by itself.
        while (streams.size() >= Gate::kMaxStreams) {
            auto oldest = std::min_element(streams.begin(), streams.end(),
                                           [](const auto& a, const auto& b) { return a.second->serial < b.second->serial; });
            close_stream(oldest->second);
        }
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        streams.emplace(fd, shared);
        flush_stream(shared);
    }

    void stream_event(std::shared_ptr<EventSink::Shared> s, std::uint32_t ev) {
        if (ev & kGone) return close_stream(s);
        if (ev & EPOLLIN) {
            // A stream's client has nothing more to say; what it sends is dropped.
            char buf[4096];
            ssize_t n = ::recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return close_stream(s);
        }
        if (ev & EPOLLOUT) flush_stream(s);
    }

    void flush_stream(const std::shared_ptr<EventSink::Shared>& s) {
        bool fail = false, blocked = false;
        {
            std::lock_guard lock(s->mu);
            if (s->closed) return;
            fail = s->overflow;
            while (!fail && !s->pending.empty()) {
                ssize_t n = ::send(s->fd, s->pending.data(), s->pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    s->pending.erase(0, static_cast<std::size_t>(n));
                    s->last_write = Clock::now();
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    blocked = true;
                    break;
                } else {
                    fail = true;
                }
            }
        }
        if (fail) return close_stream(s);
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP | (blocked ? EPOLLOUT : 0u);
        e.data.fd = s->fd;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, s->fd, &e);
    }

    void close_stream(std::shared_ptr<EventSink::Shared> s) {
        std::function<void()> done;
        {
            std::lock_guard lock(s->mu);
            if (s->closed) return;
            s->closed = true;
            done = std::move(s->on_close);
        }
        ::epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, nullptr);
        ::close(s->fd);
        streams.erase(s->fd);
        if (done) done();
    }

    void keep_streams_alive(Clock::time_point now) {
        std::vector<std::shared_ptr<EventSink::Shared>> quiet;
        for (auto& [fd, s] : streams) {
            std::lock_guard lock(s->mu);
            if (s->pending.empty() && now - s->last_write >= kKeepAlive) {
                s->pending = ": keep-alive\n\n";
                quiet.push_back(s);
            }
        }
        for (auto& s : quiet) flush_stream(s);
    }

    // ---- the workers ----

    // Takes jobs until stopping, or until none came for `worker_idle`.
    void work(Worker& self) {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(work_mu);
                ++idle;
                work_cv.wait_for(lock, limits.worker_idle, [this] { return stopping || !jobs.empty(); });
                --idle;
                if (jobs.empty()) {
                    --alive;
                    self.ended = true;  // the loop joins it (`reap`)
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            serve(std::move(job));
            --busy;
            ++served;
            if (job.long_body) {
                --long_running;
                poke();  // a waiting long body may go on
            }
        }
    }

    // Answers requests on the job's connection, the first from what the
    // waiting room read of it, the next ones while their heads come at once
    // and they have no body; gives the connection back to the waiting room
    // otherwise.
    void serve(Job job) {
        const int fd = job.fd;
        const int read_ms = static_cast<int>(gate.read_timeout_sec_ * 1000 + gate.read_timeout_usec_ / 1000);
        const int write_ms = static_cast<int>(gate.write_timeout_sec_ * 1000 + gate.write_timeout_usec_ / 1000);
        std::string read = std::move(job.read);
        auto body = job.body;
        for (;;) {
            ConnStream stream(fd, std::move(read), body, read_ms, write_ms, stopping);
            bool closed = false, ok = false;
            try {
                ok = gate.process_request(stream, stopping.load(), closed, nullptr);
            } catch (const std::exception& e) {
                core::rt::report_escape(e.what());
            } catch (...) {
                core::rt::report_escape("unknown exception");
            }
            if (stream.answered()) return close_answered(fd);
            if (!ok || closed || stream.closes() || stream.body_left() || stopping) {
                ::shutdown(fd, SHUT_RDWR);
                ::close(fd);
                return;
            }
            // The next request of a busy client usually follows at once.
            if (!wait_for(fd, POLLIN, millis(limits.linger))) return arrive(fd, false);
            auto data = peek(fd, limits.max_head + 1);
            if (!data || data->empty()) {
                if (!data) ::close(fd);
                else arrive(fd, false);
                return;
            }
            auto end = head_end(*data, 0);
            if (!end) return arrive(fd, true);
            const auto head = std::string_view(*data).substr(0, *end);
            // one with a body, or one to refuse, goes through the waiting room
            const auto framing = body_framing(head);
            if (stream_for(head) || deferred_for(head) || !framing || framing->kind != Framing::Kind::none)
                return arrive(fd, true);
            read.assign(*end, '\0');
            if (::recv(fd, read.data(), *end, MSG_WAITALL) != static_cast<ssize_t>(*end)) {
                ::close(fd);
                return;
            }
            body = ConnStream::Body{*framing, *end, max_body(), BodyPace(Clock::now(), limits)};
        }
    }
};

bool EventSink::send(std::string text) {
    std::shared_ptr<Gate::Room> room;
    {
        std::lock_guard lock(shared_->mu);
        if (shared_->closed || shared_->overflow) return false;
        shared_->pending += text;
        if (shared_->pending.size() > kMaxPending) shared_->overflow = true;
        room = shared_->room.lock();
    }
    if (!room) return false;
    room->mark_dirty(shared_);
    return true;
}

void EventSink::on_close(std::function<void()> f) {
    bool now = false;
    {
        std::lock_guard lock(shared_->mu);
        if (shared_->closed) now = true;
        else shared_->on_close = std::move(f);
    }
    if (now && f) f();
}

Gate::Gate(Limits limits) : limits_(limits), room_(std::make_shared<Room>(*this, limits)) {
    new_task_queue = [] { return new Inline(); };
    // What the answers announce; the waiting room sets the real limits.
    set_keep_alive_max_count(1000);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count());
    room_->start();
}

Gate::~Gate() { shutdown(); }

std::size_t Gate::workers_alive() const {
    std::lock_guard lock(room_->work_mu);
    return room_->alive;
}

void Gate::stream_path(std::string path, StreamOpen open) { room_->stream_paths.emplace_back(std::move(path), std::move(open)); }

void Gate::deferred_path(std::string prefix, Deferred serve) {
    room_->deferred_paths.emplace_back(std::move(prefix), std::move(serve));
}

std::size_t Gate::buffered() const { return room_->held; }

void Gate::set_backlog(int n) {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, n);
}

void Gate::shutdown() {
    if (is_running()) stop();
    room_->stop();
}

bool Gate::process_and_close_socket(socket_t sock) {
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    room_->arrive(sock, false);
    return true;
}

}  // namespace tidepost::desktop::platform::headless
