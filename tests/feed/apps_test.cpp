// The apps switchboard against the stand-in: listing, who may switch, the
// body's checks, the row written (inserted, patched, a clashing insert
// turned into a patch, nothing for switching off an app without a row),
// and the catch-up: which switch-on runs it, one rule job per team with its
// payload and window, the plug-ins' sample step, and its logged failure.
#include "feed/apps.hpp"

#include "core/util.hpp"
#include "feed/settings_world.hpp"
#include "scenes/catch_up.hpp"
#include "server/zentrel.hpp"
#include "support/env.hpp"
#include "support/logs.hpp"

#include <fstream>
#include <thread>

namespace tidepost::feed::apps {
namespace {

using nlohmann::json;
using namespace feed::settings_fixture;
// A second personal team of the same organisation, so that a catch-up over personal teams has more
// than the active one to find.
const std::string kOtherPersonal = "55555555-5555-4555-8555-555555555555";

// The tests go through the route as a page would and then look at the rows that the gateway holds.
// SettingsWorld supplies the signed-in account, the gateway and the write counter.
class Apps : public ::testing::Test, protected SettingsWorld {
protected:
    // A success comes back as its JSON body and a refusal as text such as "400 …", so one
    // comparison covers status and message.
    json patch(json body) { return answer(call("PATCH", "apps/purchases", std::move(body))); }
    json list() { return answer(call("GET", "apps/purchases")); }
    std::vector<json> jobs() { return world.gw.rows("worker_jobs"); }
    // Returns the row only if there is exactly one. Otherwise it returns the count, and looking up
    // a field in a number throws, so a missing or doubled row cannot pass unnoticed.
    json purchase(const std::string& app) {
        auto rows = world.gw.select("organization_app_purchases", {{"app_id.eq", app}});
        return rows.size() == 1 ? rows[0] : json(rows.size());
    }
    void backfill_days(int days) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete when load reads it below.
        std::ofstream(world.dir / "zentrel.json")
            << json{{"gatewayUrl", world.gw.origin()}, {"gatewayProject", world.gw.project()}, {"worksBackfillDays", days}};
        // the file's values, not those of whoever runs the tests: a variable
        // of the program's own would take the file's place
        testsupport::ScopedEnv url("TIDEPOST_GATEWAY_URL", std::nullopt), project("TIDEPOST_GATEWAY_PROJECT", std::nullopt),
            backfill("WORKS_BACKFILL_DAYS", std::nullopt), screening("DESKTOP_AI_SCREENING", std::nullopt);
        // Has to run while the scoped variables above are still in force; they are put back when
        // this function returns.
        world.state.gateway = server::zentrel::Zentrel::load(world.dir.path());
        ASSERT_TRUE(world.state.gateway);
    }
    void seed_teams() {
        // Two of the four rows qualify for a catch-up in the personal space: "team-x" is a team
        // space and "elsewhere" belongs to another organisation.
        world.gw.seed("teams", {{{"id", kTeam}, {"organization_id", kOrg}, {"name", "Mine"}, {"space_kind", "personal"}},
                                {{"id", "team-x"}, {"organization_id", kOrg}, {"name", "Sales"}, {"space_kind", "team"}},
                                {{"id", kOtherPersonal}, {"organization_id", kOrg}, {"name", "Old"}, {"space_kind", "personal"}},
                                {{"id", "elsewhere"}, {"organization_id", "org-9"}, {"name", "X"}, {"space_kind", "personal"}}});
    }
};

TEST_F(Apps, FinanceOnRunsNoCatchUpBillsOnQueuesOneJobPerPersonalTeam) {
    sign_in(true);
    seed_teams();
    backfill_days(7);
    // Finance goes first, while the job table is empty, to show that switching it on writes its
    // row but queues nothing.
    EXPECT_EQ(patch({{"appId", "finance"}, {"enabled", true}}), (json{{"id", "finance"}, {"enabled", true}}));
    EXPECT_EQ(purchase("finance")["purchased_by"], kAnn);
    EXPECT_EQ(purchase("finance")["enabled"], true);
    EXPECT_TRUE(jobs().empty());

    // The clock is read on both sides of the call, so the window's start can be bounded without
    // knowing the exact moment.
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(patch({{"appId", "bills"}, {"enabled", true}}), (json{{"id", "bills"}, {"enabled", true}}));
    const auto after = std::chrono::system_clock::now();
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 2u);
    std::set<std::string> teams, runs;
    for (const auto& j : queued) {
        teams.insert(j["team_id"].get<std::string>());
        EXPECT_EQ(j["job_type"], "work_rule");
        EXPECT_EQ(j["organization_id"], kOrg);
        const auto& p = j["payload"];
        runs.insert(p["run_id"].get<std::string>());
        EXPECT_TRUE(core::util::is_uuid(p["run_id"].get<std::string>()));
        // The key contains the run's own id, so two runs for the same team and app do not count as
        // duplicates.
        EXPECT_EQ(j["dedupe_key"], "work-rule:scene:" + p["run_id"].get<std::string>() + ":0");
        EXPECT_EQ(p["kind"], "scene");
        EXPECT_EQ(p["step"], "seed");
        EXPECT_EQ(p["app_id"], "bills");
        EXPECT_EQ(p["page"], 0);
        EXPECT_TRUE(p["cursor"].is_null());
        auto since = core::util::parse_rfc3339(p["since"].get<std::string>());
        ASSERT_TRUE(since);
        // The lower bound is rounded down to milliseconds, because the written time may have lost
        // its finer digits: 12.3456 s may come back as 12.345.
        EXPECT_GE(*since, std::chrono::floor<std::chrono::milliseconds>(before) - std::chrono::hours(24 * 7));
        EXPECT_LE(*since, after - std::chrono::hours(24 * 7));
    }
    EXPECT_EQ(teams, (std::set<std::string>{kTeam, kOtherPersonal}));
    // Each team gets a run of its own; a shared id would leave one entry here.
    EXPECT_EQ(runs.size(), 2u);

    // on again: the row is written again, no catch-up
    const auto writes_before = writes("organization_app_purchases");
    EXPECT_EQ(patch({{"appId", "bills"}, {"enabled", true}})["enabled"], true);
    // The app was already on, so the write happens but the change from off to on, which starts a
    // catch-up, does not.
    EXPECT_EQ(writes("organization_app_purchases"), writes_before + 1);
    EXPECT_EQ(jobs().size(), 2u);
    // off and on again: a new catch-up
    EXPECT_EQ(patch({{"appId", "bills"}, {"enabled", false}})["enabled"], false);
    EXPECT_EQ(purchase("bills")["enabled"], false);
    patch({{"appId", "bills"}, {"enabled", true}});
    // Two teams once more, on top of the first two jobs.
    EXPECT_EQ(jobs().size(), 4u);

    EXPECT_EQ(list(), (json{{"rows", {{{"id", "finance"}, {"enabled", true}}, {{"id", "bills"}, {"enabled", true}}}},
                            {"legacy", false},
                            {"migrationRequired", false}}));
}

TEST_F(Apps, TheActiveTeamAloneInATeamSpaceWithThirtyDaysByDefault) {
    // Signed in to a team space, where other personal teams are left out even though seed_teams
    // adds one.
    sign_in(false, "admin", "member");
    seed_teams();
    const auto before = std::chrono::system_clock::now();
    patch({{"appId", "trips"}, {"enabled", true}});
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["team_id"], kTeam);
    auto since = core::util::parse_rfc3339(queued[0]["payload"]["since"].get<std::string>());
    // No number of days is configured here, so the window falls back to 30 days; five seconds on
    // either side allow for the time the call takes.
    EXPECT_LE(*since, before - std::chrono::hours(24 * 30) + std::chrono::seconds(5));
    EXPECT_GE(*since, before - std::chrono::hours(24 * 30) - std::chrono::seconds(5));
}

TEST_F(Apps, RefusalsAndOffWithoutARowWriteNothing) {
    sign_in(true);
    // The first four bodies are malformed: enabled as text, an empty id, no id, no body. The last
    // two are well formed but name no app that can be switched, and "Bills" shows that case
    // matters.
    const struct {
        json body;
        std::string answer;
    } cases[] = {
        {{{"appId", "bills"}, {"enabled", "true"}}, "400 请说明要启用还是停用哪个应用"},
        {{{"appId", ""}, {"enabled", true}}, "400 请说明要启用还是停用哪个应用"},
        {{{"enabled", true}}, "400 请说明要启用还是停用哪个应用"},
        {nullptr, "400 请说明要启用还是停用哪个应用"},
        {{{"appId", "us:00000000-0000-4000-8000-000000000001"}, {"enabled", true}}, "400 这个应用还不能启用"},
        {{{"appId", "Bills"}, {"enabled", true}}, "400 这个应用还不能启用"},
    };
    for (const auto& c : cases) EXPECT_EQ(patch(c.body), c.answer) << c.body;
    // Off is already the state of an app without a row, so this succeeds without writing one.
    EXPECT_EQ(patch({{"appId", "trips"}, {"enabled", false}}), (json{{"id", "trips"}, {"enabled", false}}));
    // Counts the attempts as well as the rows, so a write that the server turned down would show
    // too.
    EXPECT_EQ(writes("organization_app_purchases"), 0u);
    EXPECT_TRUE(world.gw.rows("organization_app_purchases").empty());
}

TEST_F(Apps, ATeamAdminWhoIsAPlainMemberMayListButNotSwitch) {
    sign_in(false, "member", "team_admin");
    // The row with a null enabled must be listed as off, and the one of org-9 must not be listed
    // at all.
    world.gw.seed("organization_app_purchases",
                  {{{"id", "r1"}, {"organization_id", kOrg}, {"app_id", "bills"}, {"enabled", nullptr}},
                   {{"id", "r2"}, {"organization_id", kOrg}, {"app_id", "trips"}, {"enabled", true}},
                   {{"id", "r3"}, {"organization_id", "org-9"}, {"app_id", "finance"}, {"enabled", true}}});
    // The role in the organisation decides, not the one in the team.
    EXPECT_EQ(patch({{"appId", "bills"}, {"enabled", true}}), "403 只有账户管理员可以启用或停用应用");
    EXPECT_EQ(list()["rows"], (json{{{"id", "bills"}, {"enabled", false}}, {{"id", "trips"}, {"enabled", true}}}));
    EXPECT_EQ(writes("organization_app_purchases"), 0u);
}

TEST_F(Apps, ARoleLostOnTheServerIsTheServersRefusalNotSuccess) {
    sign_in(false, "admin");
    // the organisation demotes Ann after her shell was read: the desktop's own check still passes
    auto ann = *world.accounts.user("ann@example.test");
    // Changes the role on the server's side alone; adding the account again replaces the stored
    // one.
    ann.teams[0].tenant_role = "member";
    world.accounts.add(ann);
    EXPECT_EQ(patch({{"appId", "finance"}, {"enabled", true}}), "403 没有权限访问这些数据，请重新登录后再试");
    EXPECT_TRUE(world.gw.rows("organization_app_purchases").empty());
    // an existing row the server keeps from her: its update changes nothing, which is no success either
    world.gw.seed("organization_app_purchases", {{{"id", "r1"}, {"organization_id", kOrg}, {"app_id", "bills"}, {"enabled", false}}});
    // The row exists, so this goes the way of an update. One that touches no row must be reported
    // as a refusal, or the page would show the app as on.
    EXPECT_EQ(patch({{"appId", "bills"}, {"enabled", true}}), "403 没有权限访问这些数据，请重新登录后再试");
    EXPECT_EQ(world.gw.rows("organization_app_purchases")[0]["enabled"], false);
}

TEST_F(Apps, AClashingInsertBecomesAPatch) {
    sign_in(true);
    seed_teams();
    // another owner's row appears between the read and the insert
    auto held = testsupport::Fault::held(world.gw.table_path("organization_app_purchases"));
    // Holds back the insert alone, so the read before it and the patch after it pass.
    held.method = "POST";
    world.gw.inject(held);
    // A second thread is needed because patch below blocks until the held insert is released. It
    // waits for the insert to arrive, adds the clashing row and lets go, which fixes the order of
    // the race.
    std::thread second([&] {
        ASSERT_TRUE(world.gw.wait_held(1));
        world.gw.seed("organization_app_purchases",
                      {{{"id", "r1"}, {"organization_id", kOrg}, {"app_id", "bills"}, {"enabled", false}}});
        world.gw.release();
    });
    auto answered = patch({{"appId", "bills"}, {"enabled", true}});
    // Joined before the checks, so the rows are no longer being changed.
    second.join();
    EXPECT_EQ(answered["enabled"], true);
    EXPECT_EQ(writes("organization_app_purchases"), 2u);  // the refused insert, then the patch
    auto rows = world.gw.rows("organization_app_purchases");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["enabled"], true);
    EXPECT_EQ(jobs().size(), 2u);  // it was off before: the catch-up ran
}

TEST_F(Apps, TheCatchUpHandsItsRunsToTheSampleQueueAndLogsTheFirstFailure) {
    sign_in(true);
    seed_teams();
    scenes::catch_up::Runs seen;
    // Replaces the plug-ins' step with one that records the runs and fails. The hook is shared by
    // the process and refers to a local variable, so it is taken out again below before that
    // variable ends.
    scenes::catch_up::set_queue_samples([&](const account::remote::Remote&, const std::string& app, const scenes::catch_up::Runs& runs)
                                            -> std::expected<void, api::http::ApiError> {
        EXPECT_EQ(app, "trips");
        seen = runs;
        return std::unexpected(api::http::ApiError(502, "样例排队失败"));
    });
    testsupport::LogSince log;
    patch({{"appId", "trips"}, {"enabled", true}});
    scenes::catch_up::set_queue_samples(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    std::set<std::string> queued_runs;
    for (const auto& j : jobs()) queued_runs.insert(j["payload"]["run_id"].get<std::string>());
    // The sample step must get the ids of the jobs already queued and not new ones, or samples and
    // jobs would belong to different runs.
    for (const auto& [team, run] : seen) EXPECT_TRUE(queued_runs.contains(run)) << team;
    EXPECT_NE(log.text().find("[APPS] 启用 trips 后排补处理失败：样例排队失败"), std::string::npos) << log.text();

    // a failing job queue ends the catch-up at the first team; the switch stands
    auto broken = testsupport::Fault::status(world.gw.table_path("rpc/enqueue_worker_job"), 500, {{"message", "down"}});
    world.gw.inject(broken);
    testsupport::LogSince log2;
    // The row is written before the catch-up, whose failure goes to the log and not into the
    // answer.
    EXPECT_EQ(patch({{"appId", "bills"}, {"enabled", true}})["enabled"], true);
    // These two are the jobs of trips; the refused ones for bills left nothing.
    EXPECT_EQ(jobs().size(), 2u);
    EXPECT_NE(log2.text().find("[APPS] 启用 bills 后排补处理失败：tidepost 服务出错了，请稍后再试"), std::string::npos);
}

TEST_F(Apps, PluginsReachTheCatchUpThroughTheHookHandedToThem) {
    sign_in(false);
    auto remote = account::remote::connect(world.state);
    ASSERT_TRUE(remote);
    // Called directly, since the route refuses an id of this form with 400.
    scenes::catch_up::after_enabled(world.state, *remote, "us:00000000-0000-4000-8000-000000000001");
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0]["payload"]["app_id"], "us:00000000-0000-4000-8000-000000000001");
    // Finance has no catch-up on this path either, so the count stays at one.
    scenes::catch_up::after_enabled(world.state, *remote, "finance");
    EXPECT_EQ(jobs().size(), 1u);
}

}  // namespace
}  // namespace tidepost::feed::apps
