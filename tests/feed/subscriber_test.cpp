// The change-stream subscriber against the gateway stand-in over loopback:
// the request it sends, the events it hands on, its reconnecting with the
// back-off (on a clock of the test's own, so nothing waits out real
// seconds), and the end of a stream when the user signs out.
#include "feed/subscriber.hpp"

#include "support/gateway.hpp"
#include "support/logs.hpp"
#include "support/process.hpp"
#include "support/raw_server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tidepost::feed::subscriber {
namespace {

using namespace std::chrono_literals;
using events::Msg;
using testsupport::Gateway;

// A subscriber on its own thread, with a clock that moves only by its
// sleeps (and by `advance`), and a record of what it sent and waited.
class Subscriber {
public:
    explicit Subscriber(const Gateway& gw) : Subscriber(gw.events_url()) {}
    explicit Subscriber(std::string url) {
        world_.url = std::move(url);
        world_.token = [this]() -> std::expected<std::string, server::session::TokenError> {
            std::lock_guard lock(mu_);
            if (!account_) return std::unexpected(server::session::TokenError{true, ""});
            return "token-of-" + *account_;
        };
        world_.account = [this]() -> std::optional<std::string> {
            std::lock_guard lock(mu_);
            // once stopping, the account differs at every look, so any
            // attempt under way ends within a second
            if (stopping_) return "stopped-" + std::to_string(++looks_);
            return account_;
        };
        world_.send = [this](Msg m) {
            std::function<void(const Msg&)> hook;
            {
                std::lock_guard lock(mu_);
                if (stopping_) return false;
                msgs_.push_back(m);
                hook = on_msg_;
            }
            cv_.notify_all();
            if (hook) hook(m);
            return true;
        };
        world_.sleep = [this](std::chrono::seconds d) {
            {
                std::lock_guard lock(mu_);
                waits_.push_back(d.count());
                now_ += d;
            }
            cv_.notify_all();
            // a breath of real time, so a signed-out subscriber does not spin
            std::this_thread::sleep_for(2ms);
        };
        world_.now = [this] {
            std::lock_guard lock(mu_);
            return now_;
        };
    }
    ~Subscriber() { stop_now(); }

    void start() {
        thread_ = std::thread([this] { run(world_); });
    }
    // Makes the next send fail, so the subscriber ends with its next message.
    void stop(Gateway* gw = nullptr) {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        if (gw) gw->close_streams();
        if (thread_.joinable()) thread_.join();
    }
    // Ends the subscriber whatever it waits for: its next send fails, and a
    // change of account ends the attempt under way.
    void stop_now() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        if (thread_.joinable()) thread_.join();
    }
    void sign_in(std::optional<std::string> account) {
        std::lock_guard lock(mu_);
        account_ = std::move(account);
    }
    void advance(std::chrono::seconds d) {
        std::lock_guard lock(mu_);
        now_ += d;
    }
    void on_msg(std::function<void(const Msg&)> hook) {
        std::lock_guard lock(mu_);
        on_msg_ = std::move(hook);
    }
    // Waits (up to 20 s of real time) until `done` holds of the record.
    bool wait(const std::function<bool(const std::vector<Msg>&, const std::vector<std::int64_t>&)>& done) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 20s, [&] { return done(msgs_, waits_); });
    }
    std::vector<Msg> msgs() {
        std::lock_guard lock(mu_);
        return msgs_;
    }
    std::vector<std::int64_t> waits() {
        std::lock_guard lock(mu_);
        return waits_;
    }

private:
    World world_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> account_ = "a@example.com";
    bool stopping_ = false;
    int looks_ = 0;
    std::vector<Msg> msgs_;
    std::vector<std::int64_t> waits_;
    std::chrono::steady_clock::time_point now_{};
    std::function<void(const Msg&)> on_msg_;
    std::thread thread_;
};

std::size_t count(const std::vector<Msg>& msgs, Msg::Kind kind) {
    return static_cast<std::size_t>(std::count_if(msgs.begin(), msgs.end(), [&](const Msg& m) { return m.kind == kind; }));
}

const Msg kSubscribed{Msg::Kind::Subscribed, {}};
const Msg kUnsubscribed{Msg::Kind::Unsubscribed, {}};

TEST(Subscriber, ReceivesEventsAndReconnects) {
    Gateway gw;
    testsupport::LogSince log;
    Subscriber sub(gw);
    sub.start();
    ASSERT_TRUE(testsupport::wait_until([&] { return gw.open_streams() == 1; }, 20s));
    gw.push_event({{"entity", "works"}, {"op", "INSERT"}, {"id", "w1"}});
    gw.push_raw_event(": keep-alive\n\nevent: x\n\ndata: a\r\ndata:b\r\n\r\n");
    ASSERT_TRUE(sub.wait([](auto& msgs, auto&) { return count(msgs, Msg::Kind::Event) == 2; }));

    // the server ends the stream: no log line, a wait of 2 s, a new stream
    gw.close_streams();
    ASSERT_TRUE(sub.wait([](auto& msgs, auto&) { return count(msgs, Msg::Kind::Subscribed) == 2; }));
    ASSERT_TRUE(testsupport::wait_until([&] { return gw.open_streams() == 1; }, 20s));
    gw.push_event({{"entity", "inbox"}});
    ASSERT_TRUE(sub.wait([](auto& msgs, auto&) { return count(msgs, Msg::Kind::Event) == 3; }));
    sub.stop(&gw);

    const std::vector<Msg> expected = {
        kSubscribed,
        {Msg::Kind::Event, R"({"entity":"works","id":"w1","op":"INSERT"})"},
        {Msg::Kind::Event, "a\nb"},
        kUnsubscribed,
        kSubscribed,
        {Msg::Kind::Event, R"({"entity":"inbox"})"},
    };
    EXPECT_EQ(sub.msgs(), expected);
    EXPECT_EQ(sub.waits(), std::vector<std::int64_t>{2});
    EXPECT_NE(log.text().find("[CHANGES] 已订阅实时变化"), std::string::npos);
    EXPECT_EQ(log.text().find("订阅断开"), std::string::npos);

    auto requests = gw.log_for("/events/tidepost-my-changes");
    ASSERT_GE(requests.size(), 2u);
    const auto& first = requests.front();
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.header("Authorization"), "Bearer token-of-a@example.com");
    EXPECT_TRUE(first.header("User-Agent").value_or("").starts_with("Tidepost-Desktop/"));
}

// What goes on the wire, header order included.
TEST(Subscriber, RequestOnTheWire) {
    testsupport::RawServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nConnection: close\r\n\r\n"
        "retry: 1000\ndata: x\n\n");
    Subscriber sub(server.origin() + "/events/tidepost-my-changes");
    sub.start();
    ASSERT_TRUE(sub.wait([](auto& msgs, auto&) { return count(msgs, Msg::Kind::Event) == 1; }));
    auto request = server.request();
    sub.stop_now();
    auto msgs = sub.msgs();
    msgs.resize(2, kUnsubscribed);
    EXPECT_EQ(msgs, (std::vector<Msg>{kSubscribed, {Msg::Kind::Event, "x"}}));
    auto at = [&](std::string_view text) { return request.find(text); };
    EXPECT_EQ(at("GET /events/tidepost-my-changes HTTP/1.1\r\n"), 0u);
    EXPECT_NE(at("\r\nUser-Agent: Tidepost-Desktop/0.1.9 ("), std::string::npos);
    auto auth = at("\r\nAuthorization: Bearer token-of-a@example.com\r\n");
    auto session = at("\r\nX-Mail-Session: token-of-a@example.com\r\n");
    auto accept = at("\r\nAccept: text/event-stream\r\n");
    auto cache = at("\r\nCache-Control: no-cache\r\n");
    ASSERT_NE(cache, std::string::npos);
    EXPECT_LT(auth, session);
    EXPECT_LT(session, accept);
    EXPECT_LT(accept, cache);
}

// Refused answers back off 2, 4, … 60 s; a stream that then stays open for
// 90 s (on the test's clock) starts the series again.
TEST(Subscriber, BacksOffAndStartsAgainAfterALongStream) {
    Gateway gw;
    testsupport::LogSince log;
    auto refused = testsupport::Fault::status("/events/tidepost-my-changes", 401, "denied");
    refused.times = 0;  // every request, until cleared
    gw.inject(refused);
    Subscriber sub(gw);
    std::atomic<bool> lived_long{false};
    sub.on_msg([&](const Msg& m) {
        // the open stream lives 90 s, then the server ends it
        if (m.kind == Msg::Kind::Subscribed && !lived_long.exchange(true)) {
            sub.advance(90s);
            gw.close_streams();
        }
    });
    sub.start();
    ASSERT_TRUE(sub.wait([](auto&, auto& waits) { return waits.size() >= 7; }));
    gw.clear_faults();
    ASSERT_TRUE(sub.wait([](auto&, auto& waits) { return std::find(waits.begin() + 1, waits.end(), 2) != waits.end(); }));
    sub.stop(&gw);
    auto waits = sub.waits();
    // 7 or 8 refusals before the faults were cleared, then the long stream
    EXPECT_EQ(std::vector<std::int64_t>(waits.begin(), waits.begin() + 7), (std::vector<std::int64_t>{2, 4, 8, 16, 32, 60, 60}));
    auto again = std::find(waits.begin() + 1, waits.end(), 2);
    ASSERT_NE(again, waits.end());
    EXPECT_TRUE(std::all_of(waits.begin() + 5, again, [](auto w) { return w == 60; }));
    EXPECT_NE(log.text().find("[CHANGES] 订阅断开：HTTP 401：\"denied\""), std::string::npos);
}

// A sign-out ends the open stream at once; while signed out nothing is
// asked of the server, and the next sign-in opens a stream of its own.
TEST(Subscriber, SignOutEndsTheStream) {
    Gateway gw;
    testsupport::LogSince log;
    Subscriber sub(gw);
    sub.start();
    ASSERT_TRUE(testsupport::wait_until([&] { return gw.open_streams() == 1; }, 20s));
    sub.sign_in(std::nullopt);
    ASSERT_TRUE(sub.wait([](auto& msgs, auto&) { return count(msgs, Msg::Kind::Unsubscribed) == 1; }));
    ASSERT_TRUE(testsupport::wait_until([&] { return gw.open_streams() == 0; }, 20s));
    ASSERT_TRUE(sub.wait([](auto&, auto& waits) { return std::count(waits.begin(), waits.end(), 5) >= 3; }));
    EXPECT_EQ(gw.log_for("/events/tidepost-my-changes").size(), 1u);

    sub.sign_in("b@example.com");
    ASSERT_TRUE(testsupport::wait_until([&] { return gw.open_streams() == 1; }, 20s));
    // another account signing in ends that account's stream too
    sub.sign_in("c@example.com");
    ASSERT_TRUE(sub.wait([](auto& msgs, auto&) { return count(msgs, Msg::Kind::Unsubscribed) == 2; }));
    sub.stop(&gw);

    auto requests = gw.log_for("/events/tidepost-my-changes");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("X-Mail-Session"), "token-of-b@example.com");
    EXPECT_NE(log.text().find("[CHANGES] 订阅断开：登录已变更"), std::string::npos);
}

}  // namespace
}  // namespace tidepost::feed::subscriber
