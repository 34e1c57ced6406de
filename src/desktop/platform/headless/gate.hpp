// The connections of the loopback HTTP server, kept so that no client can
// starve it. A waiting room (one thread, epoll) holds every connection until
// its request has arrived: the head whole, under a deadline for the whole
// head, and then its body (of known length or chunked alike), under the
// same deadline and up to a size, with a bound on all the body bytes it
// holds. Only then does a request worker take the connection and run the
// request through httplib's request processing. A longer body goes to a
// worker once its first part has come in time, the rest under a pace of
// its own (a minimum rate, with a bounded credit for bytes sent ahead of
// it); such requests hold only a few workers at once, so slow senders
// cannot hold the workers the others need. One waiting
// for such a worker goes on being read under the same pace, and once all
// of it is here it goes to any worker, so a body that has come whole never
// waits behind slow ones. The waiting room and the worker's reader take a
// body as one notion of its framing decides (a head that could be read two
// ways is refused), and hold a chunked body to the body limit as one of
// known length. Event streams (long-lived GET answers the page listens
// on) are served from the waiting room's thread and never hold a worker;
// nor do deferred requests (answers made elsewhere, such as mail images,
// which the waiting room writes once they are ready). A worker that has
// answered waits a moment for the next request on the same connection and
// otherwise gives the connection back to the waiting room, so idle
// keep-alive connections cost no worker either.
#pragma once

#include "api/http.hpp"

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::desktop::platform::headless {

// The page's words for what the HTTP layer itself refuses.
std::string transport_text(int status);

// The head of a request as the waiting room read it (request line and
// header fields), for the paths it serves itself.
struct RequestHead {
    std::string method;
    std::string target;
    api::http::Headers headers;

    // Parses a whole head (ending in an empty line); nothing when malformed.
    static std::optional<RequestHead> parse(std::string_view text);
    // The path of the target, without the query.
    std::string_view path() const;
};

// An open event stream: what `send` queues is written to the client by the
// waiting room's thread, in order. Safe from any thread.
class EventSink {
public:
    // False once the stream has closed (client gone, server stopping, or
    // the client reading too slowly: more than a few MiB waiting).
    bool send(std::string text);
    // Called once, on the waiting room's thread, when the stream closes.
    void on_close(std::function<void()> f);

    struct Shared;
    explicit EventSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

private:
    std::shared_ptr<Shared> shared_;
};

class Gate : public httplib::Server {
public:
    struct Limits {
        std::chrono::milliseconds head_deadline{10'000};  // from the first byte to the end of the head, and of a body
        // Bodies up to `body_in_room` bytes (a chunked body's bytes as
        // sent) arrive whole in the waiting room within the head's
        // deadline; of a longer one that much must, and the rest keeps a
        // pace, while it waits for a worker and once a worker reads it
        // alike. Its deadline starts at the head's (from the head's first
        // byte) and is never earlier; each body byte that comes moves it on by one second per
        // `min_body_rate` bytes, but never past `body_credit` after the
        // time that byte came. So bytes sent ahead of the pace buy at most
        // `body_credit`: a sender that keeps `min_body_rate` is never cut,
        // and one that sends a burst and then trickles is cut `body_credit`
        // after its burst (at the head's deadline at the earliest), and
        // what it held is free again.
        std::size_t body_in_room = 1u << 20;
        std::size_t min_body_rate = 64u << 10;
        std::chrono::milliseconds body_credit{5'000};
        std::size_t long_body_workers = 8;                // workers that may read long bodies at once
        // Body bytes the waiting room holds in all, counted as they arrive
        // (so a slow sender holds only what it has sent); a body whose next
        // bytes find it full is refused 503. Bodies up to `small_body`
        // count against no budget and are never refused for want of room:
        // the connection limit bounds what they hold.
        std::size_t max_buffered = 64u << 20;
        std::size_t small_body = 64u << 10;
        std::chrono::milliseconds idle{60'000};           // an idle keep-alive connection is closed after this
        std::chrono::microseconds linger{2'000};          // a worker's wait for the next request on its connection
        std::size_t max_head = 64u << 10;                 // longer heads are answered 431
        std::size_t max_connections = 512;                // beyond it the oldest waiting connection is closed
        // Request workers start when requests wait and none is free, up to
        // `workers`; one that has had nothing to do for `worker_idle` ends,
        // so an idle program keeps no thread (nor its stack) for them.
        std::size_t workers = 64;
        std::chrono::milliseconds worker_idle{10'000};
    };

    // Event streams kept open at once, fewer than the connections a browser
    // opens to one host; a new one beyond closes the oldest.
    static constexpr std::size_t kMaxStreams = 4;

    // Opens an event stream for a GET of a registered path: answers a
    // refusal, or nothing to accept (the stream then answers 200
    // "text/event-stream" and stays open; `sink` carries its messages).
    using StreamOpen = std::function<std::optional<api::http::Response>(const RequestHead&, std::shared_ptr<EventSink> sink)>;

    // A deferred request: `respond` takes its answer later, from any
    // thread, exactly once; the waiting room keeps the connection meanwhile
    // and closes it after the answer.
    using Respond = std::function<void(api::http::Response)>;
    using Deferred = std::function<void(const RequestHead&, Respond respond)>;

    explicit Gate(Limits limits);
    Gate() : Gate(Limits{}) {}
    ~Gate() override;

    // Serves GETs of `path` as event streams. Set before listening.
    void stream_path(std::string path, StreamOpen open);

    // Serves GETs and HEADs of `prefix` (the path itself, or below it) as
    // deferred requests. Set before listening.
    void deferred_path(std::string prefix, Deferred serve);

    // After binding: lets `n` connections wait for the accept loop (httplib
    // listens with a queue of 5, and a burst of connections beyond it waits
    // for the client's retries, seconds later).
    void set_backlog(int n);

    // Stops accepting, closes every connection and event stream, and waits
    // for the workers (a running request finishes first).
    void shutdown();

    // The request workers alive now.
    std::size_t workers_alive() const;
    // The body bytes the waiting room holds now.
    std::size_t buffered() const;

    struct Room;

private:
    bool process_and_close_socket(socket_t sock) override;

    Limits limits_;
    std::shared_ptr<Room> room_;
};

}  // namespace tidepost::desktop::platform::headless
