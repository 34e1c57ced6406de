// The thread "analytics" on a fake clock against the gateway stand-in's
// "analytics-collect": one script through the service's answers, the
// back-off and its reset, the signed-out rules, the server's switch and a
// start without a gateway.
#include "core/util.hpp"
#include "desktop/lib.hpp"
#include "diagnostics/analytics_sender.hpp"
#include "diagnostics/analytics_state.hpp"
#include "server/session.hpp"
#include "support/gateway_analytics.hpp"
#include "support/logs.hpp"
#include "support/signed_in.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tidepost;
using namespace tidepost::diagnostics::analytics;
namespace ts = tidepost::testsupport;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct SenderWorld : ts::SignedInWorld {
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
    std::shared_ptr<LocalState> local = std::make_shared<LocalState>(dir.path() / "analytics.json", "TidePost");
    ts::AnalyticsCollect& service = standin.analytics;
    std::unique_ptr<Worker> worker;

    explicit SenderWorld(bool with_gateway = true) {
        ts::add_cast(accounts);
        auto wiring = desktop::lib::analytics_wiring(state);
        wiring.sending.client_key = std::string("  ") + ts::AnalyticsCollect::kClientKey + " ";
        if (!with_gateway) wiring.sending.send = nullptr;
        Clock clock{[this] { return t; }, [] { return std::chrono::system_clock::now(); }};
        worker = std::make_unique<Worker>(*Queue::open(dir.path() / "analytics.db"), local, wiring.sending,
                                          wiring.origin, clock);
    }

    static Event event(std::string name, json props = json::object()) {
        return {std::move(name), std::move(props), std::chrono::system_clock::now()};
    }
    std::int64_t rows() { return *worker->queue().count(); }
    std::vector<std::string> names_left() {
        std::vector<std::string> out;
        auto st = worker->queue().conn().query("SELECT event_name FROM analytics_queue ORDER BY seq");
        while (*st->step()) out.push_back(st->text(0));
        return out;
    }
    std::chrono::seconds wait_left() const {
        return std::chrono::duration_cast<std::chrono::seconds>(worker->next_send() - t);
    }
    // Stores events and lets 30 seconds pass, so the next turn sends.
    void queue_and_wait(int n) {
        std::vector<Event> es;
        for (int i = 0; i < n; ++i) es.push_back(event("feature_used", {{"n", i}}));
        worker->turn(std::move(es));
        t = std::max(t + 30s, worker->next_send());
    }
};

json last_batch(const SenderWorld& w) { return w.service.batches().back(); }

TEST(AnalyticsSender, TheServicesAnswersBackOffAndSwitch) {
    SenderWorld w;
    w.signed_in_as("alice@example.com");
    ts::LogSince log;

    // Stored at once; sent only once 30 seconds have passed.
    w.worker->turn({SenderWorld::event("login_succeeded")});
    EXPECT_EQ(w.rows(), 1);
    EXPECT_TRUE(w.service.batches().empty());
    w.t += 30s;
    w.worker->turn({});
    ASSERT_EQ(w.service.batches().size(), 1u);
    auto batch = last_batch(w);
    EXPECT_EQ(batch["access_token"], *w.state.session->current_valid_token());
    EXPECT_FALSE(batch.contains("client_key"));
    EXPECT_EQ(batch["events"][0]["event_name"], "login_succeeded");
    EXPECT_EQ(w.rows(), 0);  // 202 with "accepted": deleted

    // The service's answers, each to one batch of one row.
    struct Case {
        const char* what;
        ts::Answer answer;
        std::int64_t rows_left;
        std::chrono::seconds wait;
    } cases[] = {
        {"202 without accepted: kept, backing off", ts::Answer::json(json::object(), 202), 1, 1s},
        {"200 with code 40310: deleted", ts::Answer::json({{"code", 40310}}, 200), 0, 0s},
        {"200 with code \"40310\": deleted", ts::Answer::json({{"code", "40310"}}, 200), 0, 0s},
        {"200 with another code: kept", ts::Answer::json({{"code", 40311}}, 200), 1, 1s},
        {"400 another error: refused, deleted", ts::Answer::json({{"error", "bad_batch"}}, 400), 0, 0s},
        {"403: refused, deleted", ts::Answer::json({{"error", "forbidden"}}, 403), 0, 0s},
        {"413 with one row: that row deleted", ts::Answer::json(json::object(), 413), 0, 0s},
        {"500 with retry-after 5000: 1,800 s", ts::with_retry_after(ts::Answer::json({{"error", "busy"}}, 500), 5000), 1, 1800s},
        {"500 with retry-after 5: 5 s", ts::with_retry_after(ts::Answer::json({{"error", "busy"}}, 500), 5), 1, 5s},
        {"202 with two rejected: deleted", ts::Answer::json({{"accepted", 0}, {"rejected", {1, 2}}}, 202), 0, 0s},
    };
    for (const auto& c : cases) {
        (void)w.worker->queue().clear();
        w.queue_and_wait(1);
        w.service.script({c.answer});
        auto before = w.service.batches().size();
        w.worker->turn({});
        EXPECT_EQ(w.service.batches().size(), before + 1) << c.what;
        EXPECT_EQ(w.rows(), c.rows_left) << c.what;
        EXPECT_EQ(w.wait_left(), c.wait) << c.what;
        w.t = w.worker->next_send();
        if (c.rows_left) {  // a default answer resets the back-off
            w.t += 30s;
            w.worker->turn({});
            EXPECT_EQ(w.rows(), 0) << c.what;
            EXPECT_EQ(w.worker->failures(), 0) << c.what;
        }
    }
    EXPECT_NE(log.text().find("[ANALYTICS] 有 2 条被服务端拒绝，不重发"), std::string::npos);
    EXPECT_NE(log.text().find("[ANALYTICS] 这批不会被接收，丢弃：HTTP 403 forbidden"), std::string::npos);
    EXPECT_NE(log.text().find("[ANALYTICS] 暂时发不出去：HTTP 500 busy"), std::string::npos);

    // 400 "too_many_events" with 50 rows: the first 25 go again at once.
    // (20 rows or more are sent without waiting for the 30-second pace.)
    (void)w.worker->queue().clear();
    w.service.clear();
    w.service.script({ts::Answer::json({{"error", "too_many_events"}}, 400)});
    std::vector<Event> fifty;
    for (int i = 0; i < 50; ++i) fifty.push_back(SenderWorld::event("feature_used", {{"n", i}}));
    w.worker->turn(std::move(fifty));
    auto batches = w.service.batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0]["events"].size(), 50u);
    EXPECT_EQ(batches[1]["events"].size(), 25u);
    EXPECT_NE(batches[0]["batch_id"], batches[1]["batch_id"]);
    EXPECT_EQ(batches[1]["events"][0]["properties"]["n"], 0);
    EXPECT_EQ(w.rows(), 25);

    // Without an answer the wait doubles up to 60 s, and from the tenth
    // failure in a row it is 1,800 s; the first accepted batch resets it.
    (void)w.worker->queue().clear();
    w.service.clear();
    w.service.script(std::vector<ts::Answer>(11, ts::Answer::json({{"error", "down"}}, 500)));
    std::vector<Event> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(SenderWorld::event("feature_used", {{"n", i}}));
    w.worker->turn(std::move(twenty));
    std::vector<long> waits{w.wait_left().count()};
    for (int i = 0; i < 10; ++i) {
        w.t = w.worker->next_send();
        w.worker->turn({});
        waits.push_back(w.wait_left().count());
    }
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60, 1800, 1800}));
    w.t = w.worker->next_send();
    w.worker->turn({});  // the stand-in's own answer
    EXPECT_EQ(w.worker->failures(), 0);
    EXPECT_EQ(w.wait_left().count(), 0);
    EXPECT_EQ(w.rows(), 0);

    // The server's switch: off clears the queue at the next check (at most
    // 30 s later) and throws new events away; on again is logged and
    // events are stored again.
    w.service.clear();
    w.local->remember_switch(false);
    w.worker->turn({SenderWorld::event("feature_used")});  // before the next check: still stored
    EXPECT_EQ(w.rows(), 1);
    w.t += 30s;
    w.worker->turn({SenderWorld::event("feature_used")});
    EXPECT_FALSE(w.worker->accepting());
    EXPECT_EQ(w.rows(), 0);
    EXPECT_EQ(w.local->persisted().enabled, false);
    EXPECT_NE(ts::read_file(w.dir.path() / "analytics.json").find("\"enabled\":false"), std::string::npos);
    EXPECT_NE(log.text().find("[ANALYTICS] 服务端的埋点开关：关，清空队列、停止上报"), std::string::npos);
    w.t += 30s;
    w.worker->turn({SenderWorld::event("feature_used")});
    EXPECT_EQ(w.rows(), 0);
    EXPECT_TRUE(w.service.batches().empty());
    w.local->remember_switch(true);
    w.t += 30s;
    w.worker->turn({SenderWorld::event("feature_used")});
    EXPECT_TRUE(w.worker->accepting());
    EXPECT_NE(log.text().find("[ANALYTICS] 服务端的埋点开关：开"), std::string::npos);
    EXPECT_EQ(w.rows() + static_cast<std::int64_t>(w.service.events().size()), 1);
}

TEST(AnalyticsSender, SignedOutOnlyTheAnonymousEventsGoWithTheClientKey) {
    SenderWorld w;
    w.signed_in_as("alice@example.com");
    w.service.script({ts::Answer::json({{"error", "down"}}, 503)});
    w.worker->turn({SenderWorld::event("login_succeeded"), SenderWorld::event("feature_used")});  // Alice's
    w.t += 30s;
    w.worker->turn({});
    EXPECT_EQ(w.rows(), 2);  // kept after the failure
    w.state.session->save(std::nullopt);
    w.t = w.worker->next_send();
    w.worker->turn({SenderWorld::event("app_first_launch"), SenderWorld::event("feature_used"),
                    SenderWorld::event("app_session_started")});
    w.t += 30s;
    w.worker->turn({});
    auto batch = last_batch(w);
    EXPECT_FALSE(batch.contains("access_token"));
    EXPECT_EQ(batch["client_key"], ts::AnalyticsCollect::kClientKey);  // trimmed
    EXPECT_EQ(batch["install_id"], w.local->persisted().install_id);
    std::vector<std::string> sent;
    for (const auto& e : batch["events"]) sent.push_back(e["event_name"]);
    EXPECT_EQ(sent, (std::vector<std::string>{"app_first_launch", "app_session_started"}));
    // Alice's rows were deleted; the owner-less "feature_used" waits for a sign-in.
    EXPECT_EQ(w.names_left(), std::vector<std::string>{"feature_used"});
    for (int i = 0; i < 3; ++i) {  // a waiting row sends nothing again and again
        w.t += 30s;
        w.worker->turn({});
    }
    EXPECT_EQ(w.service.batches().size(), 2u);
    w.signed_in_as("alice@example.com");
    w.t += 30s;
    w.worker->turn({});
    EXPECT_EQ(w.rows(), 0);
    EXPECT_EQ(last_batch(w)["events"][0]["event_name"], "feature_used");
}

// Four properties of 4,000, 4,000, 4,000 and `last` characters: a large
// event that the cleaning keeps whole.
json large_properties(std::size_t last) {
    return {{"a", std::string(4000, 'a')}, {"b", std::string(4000, 'b')}, {"c", std::string(4000, 'c')},
            {"d", std::string(last, 'd')}};
}

TEST(AnalyticsSender, ABatchIsCutAt261120BytesOfEvents) {
    SenderWorld w;
    w.signed_in_as("alice@example.com");
    // The body of an event with one empty property, to size the others by:
    // 16 bodies of 16,320 bytes are exactly the batch's limit.
    w.worker->turn({SenderWorld::event("feature_used", {{"a", ""}})});
    auto bare = w.worker->queue().conn().scalar("SELECT length(body) FROM analytics_queue");
    ASSERT_TRUE(bare && *bare);
    (void)w.worker->queue().clear();
    // each further property adds ,"x":"" (7 bytes) and its text
    const auto last = static_cast<std::size_t>(16'320 - **bare - 12'000 - 3 * 7);
    std::vector<Event> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(SenderWorld::event("feature_used", large_properties(last)));
    w.service.script({ts::Answer::json({{"error", "down"}}, 503)});  // the first batch is kept, to be read here
    w.worker->turn(std::move(twenty));
    ASSERT_EQ(**w.worker->queue().conn().scalar("SELECT count(*) FROM analytics_queue WHERE length(body) = 16320"), 20);
    auto batches = w.service.batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]["events"].size(), 16u);  // 16 × 16,320 = 261,120 bytes; a 17th is over
    w.t = w.worker->next_send();
    w.worker->turn({});
    ASSERT_EQ(w.service.batches().size(), 2u);
    EXPECT_EQ(last_batch(w)["events"].size(), 16u);
    EXPECT_EQ(w.rows(), 4);
}

TEST(AnalyticsSender, TheQueueFileStaysSmallWhileTheServiceIsDownAndAfter) {
    // 2,000 events of 16 KB (32 MB in all) while the service is out of
    // reach, then the service back until the queue is empty: the
    // write-ahead log never holds more than a few MiB.
    SenderWorld w;
    w.signed_in_as("alice@example.com");
    const auto log_file = w.dir.path() / "analytics.db-wal";
    auto log_size = [&] {
        std::error_code ec;
        auto n = std::filesystem::file_size(log_file, ec);
        return ec ? std::uintmax_t{0} : n;
    };
    constexpr std::uintmax_t kBound = 4 * 1024 * 1024;
    std::uintmax_t largest = 0;
    auto down = ts::Fault::status(w.gw.workflow_path("analytics-collect"), 503, {{"error", "unavailable"}});
    down.times = 0;
    w.gw.inject(down);
    // (stored as the thread stores a cleaned event, without cleaning 20,000 alike)
    w.worker->turn({SenderWorld::event("feature_used", large_properties(4000))});
    const auto owner = *account_key("alice@example.com");
    const auto body = w.worker->queue().batch(owner, 1)->at(0).body;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int turn = 0; turn < 20; ++turn) {
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(w.worker->queue().insert(tidepost::core::util::new_id(), "feature_used", body, now, owner));
        w.worker->turn({});
        w.t += 5s;
        largest = std::max(largest, log_size());
    }
    EXPECT_EQ(w.rows(), 2001);
    EXPECT_GT(w.worker->failures(), 0);
    EXPECT_LE(largest, kBound) << "while the service was down";

    w.gw.clear_faults();
    for (int turn = 0; turn < 2000 && w.rows() > 0; ++turn) {
        w.t = std::max(w.t + 30s, w.worker->next_send());
        w.worker->turn({});
        largest = std::max(largest, log_size());
    }
    EXPECT_EQ(w.rows(), 0);
    EXPECT_LE(largest, kBound) << "while the queue was sent";
    EXPECT_LE(log_size(), std::uintmax_t{1024 * 1024}) << "once the queue was empty";
}

TEST(AnalyticsSender, WithoutAClientKeyOrAGatewayEventsAreStoredNeverSent) {
    for (bool gateway : {true, false}) {
        SenderWorld w(gateway);
        if (gateway) {
            // signed out and no key: an anonymous attempt is idle
            auto wiring = desktop::lib::analytics_wiring(w.state);
            EXPECT_EQ(wiring.sending.client_key, "");  // the repository's build has no key
            Clock clock{[&w] { return w.t; }, [] { return std::chrono::system_clock::now(); }};
            w.worker = std::make_unique<Worker>(*Queue::open(w.dir.path() / "analytics.db"), w.local, wiring.sending,
                                                wiring.origin, clock);
        } else {
            w.signed_in_as("alice@example.com");
        }
        w.worker->turn({SenderWorld::event("app_first_launch"), SenderWorld::event("feature_used")});
        for (int i = 0; i < 3; ++i) {
            w.t += 30s;
            w.worker->turn({});
        }
        EXPECT_EQ(w.rows(), 2) << gateway;
        EXPECT_TRUE(w.service.batches().empty()) << gateway;
        EXPECT_EQ(w.worker->failures(), 0) << gateway;
    }
}

}  // namespace
