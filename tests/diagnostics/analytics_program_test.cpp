// The real program, headless, against the gateway stand-in and a Dovecot
// mailbox: the usage events of a first start reach the analytics service
// with no address, subject or IP in any property; a second start is no
// first launch; events queued when the program is killed go out after the
// restart, none twice; a crash record of a run that died of a fatal signal
// reaches the storage once the next start is signed in.
#include "core/db.hpp"
#include "diagnostics/crash.hpp"
#include "support/program_world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <set>

namespace tidepost::diagnostics {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

constexpr const char* kOrg = "org-a";
constexpr const char* kTeam = "7a7a7a7a-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "7a7a7a7a-0000-4000-8000-0000000000aa";

class AnalyticsProgram : public ts::ProgramWorld {
protected:
    AnalyticsProgram() : ProgramWorld("analytics-program") {}

    std::vector<json> events() { return standin.analytics.events(); }
    // The events the program still holds in its queue; -1 when unreadable.
    static std::int64_t queued_locally(const ts::HeadlessProgram& program) {
        auto c = core::db::Conn::open(program.data_dir() / "analytics.db");
        if (!c) return -1;
        auto n = c->scalar("SELECT count(*) FROM analytics_queue");
        return n && *n ? **n : -1;
    }
    std::map<std::string, int> names() {
        std::map<std::string, int> out;
        for (const auto& e : events()) ++out[e.value("event_name", "")];
        return out;
    }
};

TEST_F(AnalyticsProgram, UsageEventsReachTheServiceAcrossRestartsAndKills) {
    connect({kOrg, kTeam, kMailbox, "analytics@tidepost.test"});
    for (int i = 0; i < 3; ++i)
        deliver(ts::plain_message(fmt::format("analytics-{}", i), "buyer@example.com", fmt::format("询价单 {}", i)));

    // First start: signed in, the mailbox synced. Under 20 events the
    // sender goes 30 seconds after start.
    {
        auto program = start();
        ASSERT_EQ(ts::sign_in(*program, "sam@example.com"), 200);
        ASSERT_TRUE(wait_for([&] { return names().contains("first_sync_completed"); }, 120s)) << json(names()).dump();
        // The service has them; the program forgets them once it has read
        // the answer (stopped before that, it sends them again).
        ASSERT_TRUE(wait_for([&] { return queued_locally(*program) == 0; }, 60s)) << queued_locally(*program);
        program->stop();
    }
    auto first = names();
    for (const char* name : {"app_first_launch", "app_session_started", "login_succeeded", "first_sync_completed"})
        EXPECT_EQ(first[name], 1) << name << " in " << json(first).dump();
    const std::set<std::string> subjects = {"询价单 0", "询价单 1", "询价单 2"};
    for (const auto& e : events()) {
        auto props = e["properties"].dump();
        EXPECT_EQ(props.find('@'), std::string::npos) << props;
        EXPECT_EQ(props.find("127.0.0.1"), std::string::npos) << props;
        for (const auto& s : subjects) EXPECT_EQ(props.find(s), std::string::npos) << props;
        EXPECT_EQ(e["os"], "linux");
    }
    const auto install_id = events().front()["install_id"];

    // Second start: no first launch. The service fails for a while, 30
    // events of the page queue up (20 or more are sent at once, and fail),
    // and the program is killed.
    auto failing = ts::Fault::status(gw.workflow_path("analytics-collect"), 503, {{"error", "unavailable"}});
    failing.times = 0;
    gw.inject(failing);
    {
        auto program = start();
        ASSERT_EQ(ts::sign_in(*program, "sam@example.com"), 200);  // the tests' sign-in is kept in memory only
        auto c = program->client();
        for (int i = 0; i < 30; ++i) {
            auto r = c.Post("/__desktop/command/analytics_track",
                            json{{"name", "feature_used"}, {"properties", {{"feature", fmt::format("f-{}", i)}}}}.dump(),
                            "application/json");
            ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        }
        auto queued = [&] {
            for (const auto& l : gw.log_for(gw.workflow_path("analytics-collect"))) {
                auto b = json::parse(l.body, nullptr, false);
                if (b.is_object() && b["events"].size() >= 30) return true;
            }
            return false;
        };
        ASSERT_TRUE(wait_for(queued, 60s));
        program->kill();
    }
    gw.clear_faults();
    {
        auto program = start();
        ASSERT_EQ(ts::sign_in(*program, "sam@example.com"), 200);
        auto features = [&] {
            std::set<std::string> f;
            for (const auto& e : events())
                if (e["event_name"] == "feature_used") f.insert(e["properties"].value("feature", ""));
            return f.size();
        };
        ASSERT_TRUE(wait_for([&] { return features() == 30; }, 60s)) << features();
        program->stop();
    }
    auto all = events();
    std::set<std::string> ids;
    for (const auto& e : all) EXPECT_TRUE(ids.insert(e["event_id"].get<std::string>()).second) << e.dump();
    EXPECT_EQ(names()["app_first_launch"], 1);
    EXPECT_EQ(all.back()["install_id"], install_id);

    // A run that dies of a fatal signal leaves a record; the next start
    // adopts it and uploads it to the storage (the stand-in's, over HTTPS)
    // once someone is signed in, then deletes it.
    {
        auto program = start();
        // signed in: the start-up is over, the fatal-signal handlers are in
        ASSERT_EQ(ts::sign_in(*program, "sam@example.com"), 200);
        program->die_of(SIGSEGV);
    }
    {
        auto program = start();
        const auto crashes = program->data_dir() / "logs" / "crashes";
        auto stored = [&] {
            std::vector<std::string> out;
            for (const auto& s : standin.uploads.stored())
                if (s.kind == "crash") out.push_back(s.bytes);
            return out;
        };
        // the raw record of the signal, adopted as the start-up goes on (and
        // uploaded at once when the start-up has already restored the
        // sign-in of the run before)
        ASSERT_TRUE(wait_for([&] { return diagnostics::crash::pending(crashes).size() == 1 || stored().size() == 1; }, 60s));
        ASSERT_EQ(ts::sign_in(*program, "sam@example.com"), 200);
        ASSERT_TRUE(wait_for([&] { return stored().size() == 1 && diagnostics::crash::pending(crashes).empty(); }, 90s))
            << stored().size() << " stored, " << diagnostics::crash::pending(crashes).size() << " left";
        auto record = json::parse(stored()[0], nullptr, false);
        ASSERT_TRUE(record.is_object()) << stored()[0];
        EXPECT_NE(record.dump().find("SIGSEGV"), std::string::npos) << record.dump();
        program->stop();
    }
}

}  // namespace
}  // namespace tidepost::diagnostics
