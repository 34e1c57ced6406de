// The loopback server under clients that hold connections: slow request
// heads and bodies, open event streams, idle keep-alive connections, and
// mail images from a host that never answers.
#include "desktop/platform/headless/server.hpp"

#include "outgoing/image_proxy.hpp"
#include "outgoing/image_queue.hpp"
#include "support/api_state.hpp"
#include "support/process.hpp"
#include "support/restore.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tidepost;
using namespace std::chrono_literals;

namespace {

// A raw client connection.
struct Raw {
    int fd = -1;
    explicit Raw(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    }
    ~Raw() { ::close(fd); }
    Raw(const Raw&) = delete;
    void send(const std::string& s) const { [[maybe_unused]] auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
    // What arrives within `wait` (until the peer closes, or `enough` bytes).
    std::string read_for(std::chrono::milliseconds wait, std::size_t enough = SIZE_MAX) const {
        std::string out;
        auto end = std::chrono::steady_clock::now() + wait;
        while (out.size() < enough) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buf[4096];
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Whether nothing has come from the server and the connection is open, now.
    bool nothing_yet() const {
        char c;
        return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // Whether the server has closed the connection (within `wait`).
    bool closed_within(std::chrono::milliseconds wait) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char c;
        return ::recv(fd, &c, 1, MSG_PEEK) == 0;
    }
};

struct World {
    testsupport::TempDir dir{"slow-clients"};
    core::state::Registry registry;
    std::atomic<int> subscribed{0};
    desktop::platform::headless::Server server;

    explicit World(desktop::platform::headless::Gate::Limits limits = {}, std::size_t max_body = 1u << 20)
        : server(registry, 0, max_body, limits) {
        registry.manage(testsupport::make_state(dir.path()));
        server.set_bridge({[](core::platform::CommandCall) { return false; },
                           [this](auto) { return ++subscribed; },
                           [this](int) { --subscribed; }});
        if (!server.start()) throw std::runtime_error("no server");
    }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"; }
};

// Three requests of another client are answered (501: no such route), each
// within `wait`.
void others_are_answered(int port, std::chrono::milliseconds wait) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(wait);
    c.set_read_timeout(wait);
    for (int i = 0; i < 3; ++i) {
        auto r = c.Get("/api/no/such/route");
        ASSERT_TRUE(r) << "request " << i << " not answered within " << wait.count() << " ms";
        EXPECT_EQ(r->status, 501);
    }
}

// Calls `send` every half second on a thread of its own until it goes.
class Drip {
public:
    explicit Drip(std::function<void()> send)
        : thread_([this, send = std::move(send)] {
              std::unique_lock lock(mu_);
              while (!cv_.wait_for(lock, 500ms, [this] { return done_; })) send();
          }) {}
    ~Drip() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// What another client's request must not wait for while others hold the
// server: well short of how long the held ones hold it (seconds), and long
// enough for a loaded machine to answer a free request.
constexpr auto kPrompt = 1000ms;

}  // namespace

// Request workers start when requests come and end once idle: an idle
// server keeps none, and serves again as before.
TEST(LoopbackSlowClients, WorkersStartWithRequestsAndEndWhenIdle) {
    desktop::platform::headless::Gate::Limits limits;
    limits.workers = 4;
    limits.worker_idle = 50ms;
    World w(limits);
    EXPECT_EQ(w.server.workers_alive(), 0u);
    // Six requests at once, on their own connections: no more workers than the limit.
    std::vector<std::thread> clients;
    std::atomic<std::size_t> most{0};
    for (int i = 0; i < 6; ++i)
        clients.emplace_back([&] {
            others_are_answered(w.server.port(), 3000ms);
            most = std::max(most.load(), w.server.workers_alive());
        });
    for (auto& c : clients) c.join();
    EXPECT_GE(most, 1u);
    EXPECT_LE(most, 4u);
    for (int i = 0; i < 250 && w.server.workers_alive() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(w.server.workers_alive(), 0u);
    others_are_answered(w.server.port(), 3000ms);
}

// Two hundred clients that send a header line every two seconds and a
// hundred open event streams leave the server free for everybody else.
TEST(LoopbackSlowClients, NormalRequestsAreAnsweredWhileSlowClientsAndStreamsHoldConnections) {
    World w;
    std::vector<std::unique_ptr<Raw>> slow, streams;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<Raw>(w.server.port()));
        slow.back()->send("GET /api/no/such/route HTTP/1.1\r\n" + w.host());
    }
    for (int i = 0; i < 100; ++i) {
        streams.push_back(std::make_unique<Raw>(w.server.port()));
        streams.back()->send("GET /__desktop/events HTTP/1.1\r\n" + w.host() + "\r\n");
    }
    std::atomic<bool> done{false};
    std::thread drip([&] {
        while (!done) {
            for (auto& s : slow) s->send("X-Slow: 1\r\n");
            for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    // every connection has been taken in once the streams are at their limit
    const auto max_streams = static_cast<int>(desktop::platform::headless::Gate::kMaxStreams);
    for (int i = 0; i < 500 && w.subscribed < max_streams; ++i) std::this_thread::sleep_for(20ms);

    others_are_answered(w.server.port(), 3s);
    EXPECT_EQ(w.subscribed, max_streams);  // the newest stay open
    // The streams are open and answered as event streams.
    auto head = streams.back()->read_for(10s, 40);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n")) << head;
    done = true;
    drip.join();
    streams.clear();
    for (int i = 0; i < 50 && w.subscribed > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(w.subscribed, 0);  // a closed stream ends its subscription
}

// Clients that send a body a byte at a time, more of them than there are
// workers: short bodies and chunked ones are read by the waiting room, long
// ones hold at most their share of the workers; the other requests are
// answered at once meanwhile, and each slow body is answered 408 once it
// falls behind.
TEST(LoopbackSlowClients, SlowBodiesAreCutAndHoldNoWorker) {
    desktop::platform::headless::Gate::Limits limits;
    limits.head_deadline = 500ms;
    limits.min_body_rate = 1024;
    limits.workers = 4;
    limits.body_in_room = 4096;
    limits.long_body_workers = 2;
    World w(limits);
    std::vector<std::unique_ptr<Raw>> slow;
    auto post = [&](std::size_t length, const std::string& first) {
        slow.push_back(std::make_unique<Raw>(w.server.port()));
        slow.back()->send("POST /api/no/such/route HTTP/1.1\r\n" + w.host() + "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(length) + "\r\n\r\n" + first);
    };
    for (int i = 0; i < 16; ++i) post(100000, "[");  // longer than the room reads: their first 4 KiB come at once
    for (int i = 0; i < 16; ++i) post(1000, "[");    // short ones
    for (int i = 0; i < 16; ++i) slow[i]->send(std::string(4095, ' '));
    std::vector<std::unique_ptr<Raw>> chunked;  // a one-byte chunk at a time
    for (int i = 0; i < 8; ++i) {
        chunked.push_back(std::make_unique<Raw>(w.server.port()));
        chunked.back()->send("POST /api/no/such/route HTTP/1.1\r\n" + w.host() +
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n[\r\n");
    }
    std::atomic<bool> done{false};
    std::thread drip([&] {
        while (!done) {
            for (auto& s : slow) s->send(" ");
            for (auto& s : chunked) s->send("1\r\n \r\n");
            for (int i = 0; i < 2 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    // The long bodies outgrow the room and take their two workers, and no more.
    for (int i = 0; i < 100 && w.server.workers_alive() < 2; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(w.server.workers_alive(), 2u);
    // The others get the workers left (a keep-alive client may meet a new
    // worker while the last one is still on its way back: the limit holds).
    others_are_answered(w.server.port(), kPrompt);
    EXPECT_LE(w.server.workers_alive(), 4u);
    for (auto* group : {&slow, &chunked})
        for (auto& s : *group) {
            auto answer = s->read_for(20s, 200);
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
            EXPECT_NE(answer.find(R"({"error":"请求发得太慢"})"), std::string::npos) << answer;
        }
    done = true;
    drip.join();
}

// Slow senders hold both of the long bodies' workers (two bodies of known
// length that sent more than the room reads) and sixteen connections
// besides (chunked bodies, a chunk now and then): a body sent whole, of
// known length or chunked, and longer than the room reads, is answered
// while every slow one is still held open without an answer.
TEST(LoopbackSlowClients, WholeBodiesDoNotWaitBehindSlowOnes) {
    desktop::platform::headless::Gate::Limits limits;
    limits.head_deadline = 600s;  // the slow ones are held as long as the test runs
    limits.body_credit = 600s;
    limits.body_in_room = 64u << 10;
    limits.long_body_workers = 2;
    World w(limits);
    const std::string post = "POST /api/no/such/route HTTP/1.1\r\n" + w.host() + "Content-Type: application/octet-stream\r\n";
    std::vector<std::unique_ptr<Raw>> plain, chunked;
    const std::string first = "1\r\nx\r\n";
    for (int i = 0; i < 16; ++i) {
        chunked.push_back(std::make_unique<Raw>(w.server.port()));
        chunked.back()->send(post + "Transfer-Encoding: chunked\r\n\r\n" + first);
    }
    // the waiting room holds them, as it holds slow bodies of known length
    ASSERT_TRUE(testsupport::wait_until([&] { return w.server.buffered() >= 16 * first.size(); }, 60s)) << w.server.buffered();
    for (int i = 0; i < 2; ++i) {
        plain.push_back(std::make_unique<Raw>(w.server.port()));
        plain.back()->send(post + "Content-Length: 1048576\r\n\r\n" + std::string(100'000, 'x'));
    }
    // each keeps sending a little, so that no read of the server times out
    Drip drip([&] {
        for (auto& s : plain) s->send("x");
        for (auto& s : chunked) s->send(first);
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return w.server.workers_alive() >= 2; }, 60s));

    std::string chunks;
    for (int i = 0; i < 10; ++i) chunks += "7530\r\n" + std::string(30'000, 'c') + "\r\n";
    const std::string whole[] = {post + "Content-Length: 300000\r\n\r\n" + std::string(300'000, 'p'),
                                 post + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n"};
    for (const auto& request : whole) {
        Raw client(w.server.port());
        std::thread sender([&] { client.send(request); });
        // (a bound far beyond any answer, only so that a body that waits fails instead of hanging)
        const auto answer = client.read_for(60s, 12);
        ::shutdown(client.fd, SHUT_RDWR);
        sender.join();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 501")) << request.substr(request.find("\r\n\r\n") - 30, 30) << ": " << answer;
    }
    for (auto* group : {&plain, &chunked})
        for (auto& s : *group) EXPECT_TRUE(s->nothing_yet());
}

// Bodies up to the small size pass a waiting room whose budget is used up
// to the byte by bodies that never end; one byte more is refused.
TEST(LoopbackSlowClients, SmallBodiesPassWhenTheRoomIsFullToTheByte) {
    desktop::platform::headless::Gate::Limits limits;
    limits.head_deadline = 600s;  // the holders stay as long as the test runs
    limits.body_in_room = 64u << 10;
    limits.max_buffered = 4 * 60'000;
    World w(limits);
    const std::string post = "POST /api/no/such/route HTTP/1.1\r\n" + w.host() + "Content-Type: application/json\r\n";
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Raw>(w.server.port()));
        held.back()->send(post + "Content-Length: 100000\r\n\r\n" + std::string(60'000, 'x'));
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return w.server.buffered() == limits.max_buffered; }, 60s)) << w.server.buffered();
    const struct {
        std::size_t length;
        const char* answer;
    } cases[] = {{limits.small_body + 1, "HTTP/1.1 503"}, {limits.small_body, "HTTP/1.1 501"}, {2, "HTTP/1.1 501"}};
    for (const auto& c : cases) {
        Raw client(w.server.port());
        client.send(post + "Content-Length: " + std::to_string(c.length) + "\r\n\r\n" + std::string(c.length, ' '));
        const auto answer = client.read_for(60s, 12);
        EXPECT_TRUE(answer.starts_with(c.answer)) << c.length << ": " << answer;
    }
    EXPECT_EQ(w.server.buffered(), limits.max_buffered);
}

// A big upload at a normal rate is taken whole, however long it is; the
// body bytes the waiting room holds stay within their bound, and a body
// beyond it is refused 503 at once.
TEST(LoopbackSlowClients, BigUploadsAreTakenAndTheRoomHoldsBoundedBodies) {
    desktop::platform::headless::Gate::Limits limits;
    limits.max_buffered = 256u << 10;
    limits.body_in_room = 64u << 10;
    World w(limits, 32u << 20);
    {
        Raw upload(w.server.port());
        const std::size_t size = 25u << 20;
        std::thread sender([&] {
            upload.send("POST /api/no/such/route HTTP/1.1\r\n" + w.host() + "Content-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(size) + "\r\n\r\n");
            const std::string chunk(1u << 20, 'x');
            for (std::size_t sent = 0; sent < size; sent += chunk.size()) upload.send(chunk);
        });
        auto answer = upload.read_for(30s, 12);
        sender.join();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 501")) << answer;
    }
    // Bodies that never end, each 60,000 bytes in: the room holds four,
    // and the bytes of the next find it full.
    const std::string part(60'000, 'x');
    std::vector<std::unique_ptr<Raw>> held;
    std::size_t most = 0;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<Raw>(w.server.port()));
        held.back()->send("POST /api/no/such/route HTTP/1.1\r\n" + w.host() + "Content-Length: 100000\r\n\r\n" + part);
        if (i < 4) {
            // (on a busy machine the room may take them in a little later)
            for (int t = 0; t < 250 && w.server.buffered() < (i + 1) * part.size(); ++t) std::this_thread::sleep_for(20ms);
            most = std::max(most, w.server.buffered());
        }
    }
    EXPECT_EQ(most, 4u * part.size());
    for (int i = 4; i < 8; ++i) {
        auto answer = held[i]->read_for(2s, 12);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << i << ": " << answer;
    }
    others_are_answered(w.server.port(), kPrompt);
    held.clear();
    for (int i = 0; i < 100 && w.server.buffered() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(w.server.buffered(), 0u);  // given back as the clients went
}

// Clients that send most of a big body at once and then one byte now and
// then hold only what they sent, and never the room that small requests
// need: each small request is answered, none refused for want of room.
TEST(LoopbackSlowClients, SlowBigBodiesLeaveRoomForSmallRequests) {
    World w;
    const auto limits = desktop::platform::headless::Gate::Limits{};
    constexpr int kHolders = 100;
    const std::string most_of_it(1'048'000, 'x');
    std::vector<std::unique_ptr<Raw>> holders;
    for (int i = 0; i < kHolders; ++i) holders.push_back(std::make_unique<Raw>(w.server.port()));
    {
        std::vector<std::thread> senders;
        for (int s = 0; s < 4; ++s)
            senders.emplace_back([&, s] {
                for (int i = s; i < kHolders; i += 4)
                    holders[i]->send("POST /api/no/such/route HTTP/1.1\r\n" + w.host() + "Content-Length: 1048576\r\n\r\n" +
                                     most_of_it);
            });
        for (auto& t : senders) t.join();
    }
    // the room fills up with what the holders sent (and refuses the rest)
    for (int t = 0; t < 1500 && w.server.buffered() + most_of_it.size() < limits.max_buffered; ++t)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(w.server.buffered() + most_of_it.size(), limits.max_buffered);
    EXPECT_LE(w.server.buffered(), limits.max_buffered);
    std::atomic<bool> done{false};
    std::thread drip([&] {
        while (!done) {
            for (auto& h : holders) h->send("x");
            for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    httplib::Client c("127.0.0.1", w.server.port());
    c.set_connection_timeout(5s);
    c.set_read_timeout(5s);
    for (int i = 0; i < 20; ++i) {
        auto r = c.Post("/api/no/such/route", R"({"ids":[]})", "application/json");
        ASSERT_TRUE(r) << "small request " << i << " not answered";
        EXPECT_EQ(r->status, 501) << "small request " << i;
        std::this_thread::sleep_for(100ms);
    }
    done = true;
    drip.join();
}

// A host that accepts connections and never answers; counts how many it
// holds open at most.
struct SilentHost {
    int listener = -1;
    int port = 0;
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread t;
    SilentHost() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 256) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("silent host");
        port = ntohs(addr.sin_port);
        t = std::thread([this] {
            std::vector<pollfd> open;
            while (!done) {
                std::vector<pollfd> watch{{listener, POLLIN, 0}};
                watch.insert(watch.end(), open.begin(), open.end());
                if (::poll(watch.data(), watch.size(), 50) <= 0) continue;
                // the closed ones first: a fetch ends before the next one connects
                for (std::size_t i = 1; i < watch.size(); ++i) {
                    char buf[4096];
                    if ((watch[i].revents & (POLLIN | POLLHUP)) && ::recv(watch[i].fd, buf, sizeof buf, MSG_DONTWAIT) == 0) {
                        ::close(watch[i].fd);
                        std::erase_if(open, [&](auto& p) { return p.fd == watch[i].fd; });
                    }
                }
                if (watch[0].revents & POLLIN) open.push_back({::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
                most = std::max<int>(most, static_cast<int>(open.size()));
            }
            for (auto& p : open) ::close(p.fd);
        });
    }
    ~SilentHost() {
        done = true;
        t.join();
        ::close(listener);
    }
};

// Opening a mail with a hundred images of a host that never answers: the
// loads wait off the request workers, the host is asked a few at a time,
// and every load is answered in the end (502 for a fetch that timed out,
// 504 for one still waiting its turn at the time limit).
TEST(LoopbackSlowClients, ImagesOfASilentHostHoldNoWorker) {
    SilentHost silent;
    auto before = outgoing::image_proxy::policy();
    outgoing::image_proxy::set_policy({[](auto, auto, auto) { return true; }, 1500ms});
    testsupport::Restore policy{[before] { outgoing::image_proxy::set_policy(before); }};
    desktop::platform::headless::Gate::Limits limits;
    limits.workers = 4;
    World w(limits);
    std::vector<std::unique_ptr<Raw>> loads;
    for (int i = 0; i < 100; ++i) {
        loads.push_back(std::make_unique<Raw>(w.server.port()));
        loads.back()->send("GET /tidepost-img/?u=http%3A%2F%2F127.0.0.1%3A" + std::to_string(silent.port) + "%2Fi" + std::to_string(i) +
                           ".png HTTP/1.1\r\n" + w.host() + "Sec-Fetch-Dest: image\r\nSec-Fetch-Site: cross-site\r\nOrigin: null\r\n\r\n");
    }
    std::this_thread::sleep_for(100ms);
    others_are_answered(w.server.port(), kPrompt);
    std::map<std::string, int> answers;
    for (auto& l : loads) answers[l->read_for(10s, 12).substr(0, 12)]++;
    EXPECT_EQ(answers["HTTP/1.1 502"] + answers["HTTP/1.1 504"], 100) << ::testing::PrintToString(answers);
    EXPECT_GE(answers["HTTP/1.1 504"], 1);
    EXPECT_GE(silent.most, 1);
    EXPECT_LE(silent.most, static_cast<int>(outgoing::image_queue::kPerHost));
    EXPECT_EQ(outgoing::image_queue::running(), 0u);
}

// What the waiting room does with connections that do not send a request
// in time, and with requests that come together.
TEST(LoopbackSlowClients, HeadDeadlineIdleLimitAndPipelinedRequests) {
    desktop::platform::headless::Gate::Limits limits;
    limits.head_deadline = 400ms;
    limits.idle = 400ms;
    limits.max_head = 2048;
    World w(limits);
    const std::string get = "GET /api/no/such/route HTTP/1.1\r\n" + w.host();

    // A head that drips in past its deadline: 408 with the envelope, then closed.
    Raw dripping(w.server.port());
    dripping.send(get);
    std::string answer;
    for (int i = 0; i < 20 && answer.empty(); ++i) {
        dripping.send("X-Slow: 1\r\n");
        answer = dripping.read_for(100ms);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"error":"请求发得太慢"})")) << answer;
    EXPECT_TRUE(dripping.closed_within(1s));

    // A head over the limit: 431.
    Raw big(w.server.port());
    big.send(get + "X-Big: " + std::string(3000, 'x') + "\r\n\r\n");
    answer = big.read_for(2s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"error":"请求头太大"})")) << answer;

    // Two requests in one write, then an idle keep-alive connection: both
    // answered in order, then closed without a word after the idle limit.
    Raw pipelined(w.server.port());
    pipelined.send("GET /api/inbox/suggested-senders HTTP/1.1\r\n" + w.host() + "\r\n" + get + "\r\n");
    answer = pipelined.read_for(1500ms);
    auto first = answer.find("HTTP/1.1 200 "), second = answer.find("HTTP/1.1 501 ");
    EXPECT_EQ(first, 0u) << answer;
    EXPECT_NE(second, std::string::npos) << answer;
    EXPECT_TRUE(pipelined.closed_within(2s));

    // A connection that sends nothing at all is closed after the idle limit.
    Raw silent(w.server.port());
    EXPECT_TRUE(silent.closed_within(2s));
    EXPECT_EQ(silent.read_for(100ms), "");
}

// Streams beyond the limit close the oldest (a page the browser keeps in
// its back/forward cache, or one gone without a goodbye), never the newest,
// so a live page always has its stream.
TEST(LoopbackSlowClients, AStreamPastTheLimitClosesTheOldest) {
    constexpr int kMax = static_cast<int>(desktop::platform::headless::Gate::kMaxStreams);
    World w;
    std::vector<std::unique_ptr<Raw>> streams;
    // the answer's head is written once the stream is open and subscribed
    auto open_one = [&] {
        streams.push_back(std::make_unique<Raw>(w.server.port()));
        streams.back()->send("GET /__desktop/events HTTP/1.1\r\n" + w.host() + "\r\n");
        auto head = streams.back()->read_for(5s, 40);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    };
    for (int i = 0; i < kMax; ++i) open_one();
    EXPECT_EQ(w.subscribed, kMax);
    for (auto& s : streams) EXPECT_FALSE(s->closed_within(50ms));

    open_one();
    EXPECT_TRUE(streams[0]->closed_within(5s)) << "the oldest stream is closed";
    for (std::size_t i = 1; i < streams.size(); ++i) EXPECT_FALSE(streams[i]->closed_within(50ms)) << "stream " << i;
    for (int i = 0; i < 250 && w.subscribed != kMax; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(w.subscribed, kMax);  // the closed one's subscription ended

    // Two more: the next oldest go, in order of opening.
    open_one();
    open_one();
    EXPECT_TRUE(streams[1]->closed_within(5s));
    EXPECT_TRUE(streams[2]->closed_within(5s));
    EXPECT_FALSE(streams.back()->closed_within(50ms));
    others_are_answered(w.server.port(), 3s);
}

namespace {

// Sends `bytes` whole on its own thread (the server may stop reading), then
// one byte of `drip` every half second until it goes or the server closes.
class SlowSender {
public:
    SlowSender(int port, std::string bytes, std::string drip) : raw_(port) {
        timeval tv{0, 200'000};
        ::setsockopt(raw_.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this, bytes = std::move(bytes), drip = std::move(drip)] {
            std::size_t sent = 0;
            while (sent < bytes.size() && !done_) {
                auto n = ::send(raw_.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
            }
            std::unique_lock lock(mu_);
            for (std::size_t i = 0; !cv_.wait_for(lock, 500ms, [this] { return done_.load(); }); ++i)
                if (::send(raw_.fd, &drip[i % drip.size()], 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        });
    }
    // Whether the server ends the connection (closes or resets it) within `wait`.
    bool cut_within(std::chrono::milliseconds wait) const {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{raw_.fd, POLLIN, 0};
            if (left <= 0) return false;
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            const auto n = ::recv(raw_.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
        }
    }
    ~SlowSender() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    Raw raw_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The answers on a connection until the server closes it (or `wait` passes).
std::string answers_until_closed(const Raw& raw, std::chrono::milliseconds wait) { return raw.read_for(wait); }

std::size_t count_answers(const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
}

}  // namespace

// A chunked body counts against the body limit as one of known length
// does: one byte past it is answered 413 at once, the route never sees it,
// and it is not read whole first (this one never ends). A body of the
// limit itself passes. Both for a limit the waiting room reaches and one a
// worker reaches.
TEST(LoopbackSlowClients, ChunkedBodiesAreHeldToTheBodyLimit) {
    struct Case {
        const char* where;
        std::size_t max_body, body_in_room;
    } const cases[] = {{"in the waiting room", 256u << 10, 1u << 20}, {"read by a worker", 2u << 20, 64u << 10}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.where);
        desktop::platform::headless::Gate::Limits limits;
        limits.body_in_room = k.body_in_room;
        World w(limits, k.max_body);
        std::atomic<int> seen{0};
        std::atomic<std::size_t> seen_size{0};
        testsupport::ScopedHandler h("account::teams::teams", [&](api::Call& c) -> api::http::Result {
            ++seen;
            seen_size = c.req.body.size();
            return api::http::Resp::json({{"ok", true}});
        });
        const std::string post = "POST /api/teams HTTP/1.1\r\n" + w.host() + "Content-Type: application/octet-stream\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n";
        const auto hex = [](std::size_t n) { return fmt::format("{:x}\r\n", n); };
        {
            // the limit itself, in chunks of 64 KiB and the rest
            std::string body;
            for (std::size_t left = k.max_body; left > 0;) {
                const auto n = std::min<std::size_t>(left, 64u << 10);
                body += hex(n) + std::string(n, 'b') + "\r\n";
                left -= n;
            }
            Raw client(w.server.port());
            std::thread sender([&] { client.send(post + body + "0\r\n\r\nGET /api/x HTTP/1.1\r\n" + w.host() + "Connection: close\r\n\r\n"); });
            const auto answer = answers_until_closed(client, 60s);
            sender.join();
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
            EXPECT_EQ(count_answers(answer), 2u) << answer;
            EXPECT_EQ(seen, 1);
            EXPECT_EQ(seen_size, k.max_body);
        }
        // One byte more, in a chunk that announces 16 MiB and is never sent whole.
        seen = 0;
        Raw client(w.server.port());
        std::thread sender([&] { client.send(post + hex(16u << 20) + std::string(k.max_body + 1, 'b')); });
        const auto answer = client.read_for(60s, 12);
        sender.join();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
        const auto rest = answers_until_closed(client, 60s);
        EXPECT_NE((answer + rest).find(R"({"error":"请求内容太大"})"), std::string::npos) << answer + rest;
        EXPECT_TRUE(client.closed_within(60s));
        EXPECT_EQ(seen, 0);
        EXPECT_TRUE(testsupport::wait_until([&] { return w.server.buffered() == 0; }, 60s)) << w.server.buffered();
    }
}

// A body sent at a fair rate holds the one long bodies' worker; forty
// bodies that send 2 MB at once and then a byte now and then wait for it,
// more than the waiting room holds. Those waiting keep a pace too, counted
// from their arrival, and what they sent ahead of it buys them only
// seconds, so they are cut and the room frees for a body sent whole, which
// is served while the fair one is still being read. The limits are the
// program's own, but for the one long bodies' worker.
TEST(LoopbackSlowClients, BodiesWaitingForAWorkerKeepTheirPace) {
    desktop::platform::headless::Gate::Limits limits;
    limits.long_body_workers = 1;
    World w(limits, 64u << 20);
    const std::string post = "POST /api/no/such/route HTTP/1.1\r\n" + w.host() + "Content-Type: application/octet-stream\r\n";
    // what the room reads at once, then twice the pace, for longer than the test runs
    Raw fair(w.server.port());
    timeval tv{1, 0};  // (a server that stops reading it fails the test, never hangs it)
    ::setsockopt(fair.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    fair.send(post + "Content-Length: 67108864\r\n\r\n" + std::string(limits.body_in_room, 'f'));
    Drip keeps_pace([&] { fair.send(std::string(limits.min_body_rate, 'f')); });
    ASSERT_TRUE(testsupport::wait_until([&] { return w.server.workers_alive() >= 1; }, 60s));

    const std::string up_front(2'000'000, 'x');
    std::vector<std::unique_ptr<SlowSender>> slow;
    for (int i = 0; i < 40; ++i) {
        if (i % 2 == 0) slow.push_back(std::make_unique<SlowSender>(w.server.port(), post + "Content-Length: 4000000\r\n\r\n" + up_front, "x"));
        else slow.push_back(std::make_unique<SlowSender>(w.server.port(), post + "Transfer-Encoding: chunked\r\n\r\n3d0900\r\n" + up_front, "x"));
    }
    // they fill the room (and their bytes keep coming well within the
    // seconds their burst buys them)
    ASSERT_TRUE(testsupport::wait_until([&] { return w.server.buffered() + up_front.size() > limits.max_buffered; }, 60s))
        << w.server.buffered();

    // The whole body is tried again while it is refused for want of room.
    // (The budget is far beyond the seconds the slow ones' burst buys
    // them, and short of what one byte per 64 KiB sent would.)
    httplib::Client c("127.0.0.1", w.server.port());
    c.set_connection_timeout(10s);
    c.set_read_timeout(10s);
    c.set_write_timeout(10s);
    std::map<std::string, int> refused;
    bool served = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!served && std::chrono::steady_clock::now() < until) {
        auto r = c.Post("/api/no/such/route", up_front, "application/octet-stream");
        served = r && r->status == 501;
        if (!served) {
            ++refused[r ? std::to_string(r->status) : httplib::to_string(r.error())];
            std::this_thread::sleep_for(200ms);
        }
    }
    EXPECT_TRUE(served) << ::testing::PrintToString(refused);
    // Every slow one is cut (408, or 503 for one whose bytes found the room
    // full), and the room is empty again; the fair one, long past the
    // seconds a burst buys, is still being read.
    for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(slow[i]->cut_within(60s)) << "slow sender " << i;
    EXPECT_TRUE(testsupport::wait_until([&] { return w.server.buffered() == 0; }, 60s)) << w.server.buffered();
    EXPECT_TRUE(fair.nothing_yet()) << "the body sent at a fair rate is still being read";
    slow.clear();
}

// How a request's body is framed is read one way only: a head that could
// be read two ways is refused 400 and its connection closed, so the request
// sent after it on the same connection is never taken as part of a body;
// one framed plainly is served and the next request answered as itself. A
// body that stalls is answered 408, whether the waiting room or a worker
// reads it and whatever its framing.
TEST(LoopbackSlowClients, BodyFramingIsReadOneWay) {
    desktop::platform::headless::Gate::Limits limits;
    limits.head_deadline = 6s;  // longer than a read's own time-out
    limits.min_body_rate = 1u << 20;
    World w(limits, 4u << 20);
    const std::string post = "POST /api/no/such/route HTTP/1.1\r\n" + w.host() + "Content-Type: application/octet-stream\r\n";
    const std::string next = "GET /api/inbox/suggested-senders HTTP/1.1\r\n" + w.host() + "Connection: close\r\n\r\n";
    const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
    const std::string mib(1u << 20, 'm');
    struct Case {
        const char* what;
        std::string request;
        const char* status;
        bool next_answered;  // the pipelined request is answered as itself (otherwise: closed without it)
    };
    const Case cases[] = {
        {"chunked and a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 60\r\n\r\n" + chunked + next, "400", false},
        {"a length and chunked", post + "Content-Length: 60\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + next, "400", false},
        {"gzip, chunked and a length", post + "Transfer-Encoding: gzip, chunked\r\nContent-Length: 60\r\n\r\n" + chunked + next, "400", false},
        {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked + next, "400", false},
        {"two codings", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + next, "400", false},
        {"two lengths", post + "Content-Length: 5\r\nContent-Length: 60\r\n\r\nhello" + next, "400", false},
        {"a length that is no number", post + "Content-Length: five\r\n\r\nhello" + next, "400", false},
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked + next, "501", true},
        {"a length", post + "Content-Length: 5\r\n\r\nhello" + next, "501", true},
        {"the same length twice", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello" + next, "501", true},
        {"chunked, stalled after its first MiB", post + "Transfer-Encoding: chunked\r\n\r\n200000\r\n" + mib + "x", "408", false},
        {"a length, stalled after its first MiB", post + "Content-Length: 2097152\r\n\r\n" + mib + "x", "408", false},
        {"chunked, stalled in the waiting room", post + "Transfer-Encoding: chunked\r\n\r\n1000\r\nxx", "408", false},
    };
    // all at once, each on a connection of its own
    std::vector<std::string> got(std::size(cases));
    std::vector<char> closed(std::size(cases), false);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        clients.emplace_back([&, i] {
            Raw client(w.server.port());
            std::thread sender([&] { client.send(cases[i].request); });
            got[i] = answers_until_closed(client, 60s);
            closed[i] = client.closed_within(0ms);
            sender.join();
        });
    for (auto& t : clients) t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& k = cases[i];
        const auto& answer = got[i];
        SCOPED_TRACE(k.what);
        EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + k.status + " ")) << answer;
        EXPECT_TRUE(closed[i]);
        if (k.next_answered) {
            EXPECT_EQ(count_answers(answer), 2u) << answer;
            EXPECT_TRUE(answer.substr(answer.find("HTTP/1.1 ", 1)).starts_with("HTTP/1.1 200 ")) << answer;
        } else {
            EXPECT_EQ(count_answers(answer), 1u) << answer;
        }
    }
    others_are_answered(w.server.port(), 3s);
}
