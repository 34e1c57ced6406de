// Work-reminder preferences against the stand-in: the effective values of
// stored rows, the channel states and which channels may be chosen, the
// order and texts of the checks, the whole row written (inserted the first
// time), and the re-planning of reminders that only an hour change of the
// active space's own scope starts: after the answer, in a few reads for all
// works, bound to the space it started in.
#include "feed/work_notify.hpp"

#include "account/shell.hpp"
#include "core/util.hpp"
#include "feed/settings_world.hpp"
#include "support/logs.hpp"
#include "works/reminders.hpp"
#include "works/replan.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <future>
#include <map>

namespace tidepost::feed::work_notify {
namespace {

using nlohmann::json;
using namespace feed::settings_fixture;

TEST(WorkNotifyPrefs, StoredValuesOrTheDefaults) {
    const struct {
        json row;
        bool in_app;
        std::string via;
        int hour;
    } cases[] = {
        {nullptr, true, "auto", 9},
        {{{"in_app", false}, {"notify_via", "dingtalk"}, {"remind_hour", 0}}, false, "dingtalk", 0},
        {{{"in_app", nullptr}, {"notify_via", "slack"}, {"remind_hour", 24}}, true, "auto", 9},
        {{{"in_app", "false"}, {"notify_via", "Email"}, {"remind_hour", -1}}, true, "auto", 9},
        {{{"remind_hour", 7.0}, {"notify_via", 3}}, true, "auto", 9},
        {{{"remind_hour", 23}, {"notify_via", "cairn"}}, true, "cairn", 23},
    };
    for (const auto& c : cases) {
        auto p = prefs_of(c.row);
        EXPECT_EQ(p.in_app, c.in_app) << c.row;
        EXPECT_EQ(p.notify_via, c.via) << c.row;
        EXPECT_EQ(p.remind_hour, c.hour) << c.row;
        EXPECT_EQ(p.exists, !c.row.is_null()) << c.row;
    }
}

TEST(WorkNotifyChannels, WhichMayBeChosen) {
    json none = {{"configured", false}, {"enabled", false}, {"bound", false}};
    json usable = {{"configured", true}, {"enabled", true}, {"bound", true}};
    json base = {{"platformMail", true}, {"email", "ann@example.test"}, {"cairn", {{"configured", true}, {"bound", true}}},
                 {"feishu", usable}, {"dingtalk", usable}, {"wecom", none}};
    auto with = [&](const char* key, json value) {
        json v = base;
        v[key] = std::move(value);
        return v;
    };
    const struct {
        std::string channel;
        json view;
        bool allowed;
    } cases[] = {
        {"auto", json::object(), true},
        {"email", base, true},
        {"email", with("platformMail", false), false},
        {"email", with("email", nullptr), false},
        {"cairn", base, true},
        {"cairn", with("cairn", {{"configured", false}, {"bound", true}}), false},
        {"cairn", with("cairn", {{"configured", true}, {"bound", false}}), false},
        {"feishu", base, true},
        {"feishu", with("feishu", {{"configured", true}, {"enabled", false}, {"bound", true}}), false},
        {"wecom", base, false},
        {"slack", base, false},
    };
    for (const auto& c : cases) EXPECT_EQ(via_allowed(c.channel, c.view), c.allowed) << c.channel << " " << c.view;
}

class WorkNotify : public ::testing::Test, protected SettingsWorld {
protected:
    // a re-plan still running uses this test's stand-in: it ends first
    ~WorkNotify() override {
        world.gw.release();
        (void)works::replan::wait_idle(std::chrono::minutes(2));
    }
    json get(const std::string& query = "") { return answer(call("GET", "me/work-notify" + query)); }
    json patch(json body, const std::string& query = "") { return answer(call("PATCH", "me/work-notify" + query, body)); }
    json stored(const std::string& table) {
        auto rows = world.gw.select(table, {{"profile_id.eq", kAnn}});
        return rows.size() == 1 ? rows[0] : json(rows.size());
    }
    void seed_channels() {
        world.gw.seed("organizations", {{{"id", kOrg}, {"name", "Org"}, {"platform_cairn_enabled", true},
                                         {"platform_mail_enabled", true}}});
        world.gw.seed("organization_im_apps",
                      {{{"id", "a1"}, {"organization_id", kOrg}, {"provider", "feishu"}, {"enabled", true}, {"app_key", "cli_1"}},
                       {{"id", "a2"}, {"organization_id", kOrg}, {"provider", "dingtalk"}, {"enabled", true}, {"app_key", "ding"}}});
    }
    // The re-plan's first read (the space's open works) held at the server
    // while a PATCH saves `body`: the answer, which must come while the read
    // is held, as the save does not wait for the re-plan.
    json patch_while_replan_held(json body) {
        auto hold = testsupport::Fault::held(world.gw.table_path("works"));
        hold.method = "GET";
        world.gw.inject(hold);
        auto answer = std::async(std::launch::async, [this, body] { return patch(body); });
        // (a bound far beyond any answer, only so that a save that waits fails instead of hanging)
        const bool answered = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!answered) world.gw.release();
        EXPECT_TRUE(answered) << "the answer waited for the re-plan";
        auto out = answer.get();
        if (answered) {
            EXPECT_TRUE(world.gw.wait_held(1, std::chrono::seconds(120))) << "no re-plan started";
        }
        return out;
    }
    void account(const std::string& provider, json app_key, const std::string& user = "u1") {
        world.gw.seed("mail_alert_member_accounts", {{{"id", core::util::new_id()}, {"organization_id", kOrg},
                                                      {"profile_id", kAnn}, {"provider", provider}, {"app_key", app_key},
                                                      {"external_user_id", user}}});
    }
};

TEST_F(WorkNotify, NoRowShowsTheDefaultsAndTheFirstPatchInserts) {
    sign_in(true);
    auto view = get();
    EXPECT_EQ(view["scope"], "personal");
    EXPECT_EQ(view["inApp"], true);
    EXPECT_EQ(view["notifyVia"], "auto");
    EXPECT_EQ(view["remindHour"], 9);
    EXPECT_EQ(view["timeZone"], "Asia/Shanghai");
    EXPECT_EQ(view["email"], "ann@example.test");
    EXPECT_EQ(view["platformMail"], false);
    EXPECT_EQ(view["cairn"], (json{{"configured", false}, {"bound", false}}));
    EXPECT_EQ(view["feishu"], (json{{"configured", false}, {"enabled", false}, {"bound", false}}));

    // PATCH {} writes the effective values as a whole row
    auto saved = patch(json::object());
    EXPECT_EQ(saved["remindHour"], 9);
    auto row = stored("work_notify_prefs");
    EXPECT_EQ(row["organization_id"], kOrg);
    EXPECT_EQ(row["in_app"], true);
    EXPECT_EQ(row["notify_via"], "auto");
    EXPECT_EQ(row["remind_hour"], 9);
    EXPECT_TRUE(row["updated_at"].is_string());
    EXPECT_EQ(stored("team_work_notify_prefs"), json(0));

    EXPECT_EQ(patch({{"remindHour", 0}})["remindHour"], 0);
    EXPECT_EQ(stored("work_notify_prefs")["remind_hour"], 0);  // the same row, changed
}

TEST_F(WorkNotify, StoredUnknownValuesShowAsDefaultsAndAnEmptyPatchSavesThem) {
    sign_in(true);
    world.gw.seed("work_notify_prefs", {{{"organization_id", kOrg}, {"profile_id", kAnn}, {"in_app", nullptr},
                                        {"notify_via", "slack"}, {"remind_hour", 24}, {"updated_at", "2024-01-01T00:00:00Z"}}});
    auto view = get();
    EXPECT_EQ(view["inApp"], true);
    EXPECT_EQ(view["notifyVia"], "auto");
    EXPECT_EQ(view["remindHour"], 9);
    patch(json::object());
    auto row = stored("work_notify_prefs");
    EXPECT_EQ(row["notify_via"], "auto");
    EXPECT_EQ(row["remind_hour"], 9);
    EXPECT_NE(row["updated_at"], "2024-01-01T00:00:00Z");
}

TEST_F(WorkNotify, RefusalsInTheirOrderWriteNothing) {
    sign_in(true);
    const struct {
        json body;
        std::string answer;
    } cases[] = {
        {json::array(), "400 请求无效"},
        {nullptr, "400 请求无效"},
        {{{"remindHour", 9.0}}, "400 提醒时刻无效"},
        {{{"remindHour", 24}}, "400 提醒时刻无效"},
        {{{"remindHour", -1}}, "400 提醒时刻无效"},
        {{{"remindHour", "9"}}, "400 提醒时刻无效"},
        {{{"inApp", "true"}}, "400 站内通知无效"},
        {{{"notifyVia", "slack"}}, "400 通知方式无效"},
        {{{"notifyVia", 1}}, "400 通知方式无效"},
        {{{"notifyVia", "email"}}, "400 这个渠道现在还不能选"},  // platform mail is off
        {{{"notifyVia", "feishu"}, {"remindHour", 99}}, "400 这个渠道现在还不能选"},
        {{{"remindHour", 99}, {"inApp", 1}}, "400 提醒时刻无效"},
    };
    for (const auto& c : cases) EXPECT_EQ(patch(c.body), c.answer) << c.body;
    EXPECT_EQ(writes("work_notify_prefs"), 0u);
    EXPECT_EQ(answer(call("GET", "me/work-notify?scope=both")), "400 scope 只能是 personal 或 team");
    // null members keep what is stored
    EXPECT_EQ(patch({{"remindHour", nullptr}, {"inApp", nullptr}, {"notifyVia", nullptr}})["remindHour"], 9);
}

TEST_F(WorkNotify, ChannelStatesFromAppsAccountsAndBindings) {
    sign_in(false);
    seed_channels();
    account("feishu", "cli_other");  // another app's account
    account("dingtalk", "whatever");  // DingTalk accounts go by any key
    account("wecom", nullptr, "");    // no user id
    world.gw.seed("profiles", {{{"id", kAnn}, {"email", "ann@example.test"}, {"display_name", "Ann"},
                                {"identity_subject", "Cairn:u-1"}}});
    auto view = get();
    EXPECT_EQ(view["scope"], "team");
    EXPECT_EQ(view["platformMail"], true);
    EXPECT_EQ(view["feishu"], (json{{"configured", true}, {"enabled", true}, {"bound", false}}));
    EXPECT_EQ(view["dingtalk"], (json{{"configured", true}, {"enabled", true}, {"bound", true}}));
    EXPECT_EQ(view["wecom"], (json{{"configured", false}, {"enabled", false}, {"bound", false}}));
    EXPECT_EQ(view["cairn"]["bound"], false);  // the capital C
    EXPECT_EQ(patch({{"notifyVia", "feishu"}}), "400 这个渠道现在还不能选");
    EXPECT_EQ(patch({{"notifyVia", "cairn"}}), "400 这个渠道现在还不能选");
    EXPECT_EQ(patch({{"notifyVia", "dingtalk"}})["notifyVia"], "dingtalk");
    EXPECT_EQ(patch({{"notifyVia", "email"}})["notifyVia"], "email");
    EXPECT_EQ(stored("team_work_notify_prefs")["notify_via"], "email");

    world.gw.update("profiles", [](std::vector<json>& rows) { rows[0]["identity_subject"] = "cairn:"; });
    account("feishu", "cli_1");
    view = get();
    EXPECT_EQ(view["cairn"]["bound"], true);
    EXPECT_EQ(view["feishu"]["bound"], true);
    // a binding decides without the profile being read
    world.gw.seed("mail_alert_member_bindings",
                  {{{"id", "b1"}, {"organization_id", kOrg}, {"profile_id", kAnn}, {"cairn_user_id", "c-1"}}});
    const auto before = world.gw.log_for(world.gw.table_path("profiles")).size();
    EXPECT_EQ(get()["cairn"]["bound"], true);
    EXPECT_EQ(world.gw.log_for(world.gw.table_path("profiles")).size(), before);
}

using namespace std::chrono_literals;

std::string work_id(int n) { return fmt::format("aaaaaaaa-0000-4000-8000-{:012}", n + 1); }

// `count` open works due in five days, owned by Ann, in the active space
// (each gets two reminders, a day before and on the day).
void seed_work(testsupport::Gateway& gw, bool personal, int count = 1) {
    gw.seed("teams", {{{"id", kTeam}, {"organization_id", kOrg}, {"name", "S"}, {"status", "active"},
                       {"space_kind", personal ? "personal" : "team"}}});
    auto due = core::util::iso_millis(std::chrono::system_clock::now() + std::chrono::hours(24 * 5)).substr(0, 10);
    std::vector<json> works;
    for (int n = 0; n < count; ++n)
        works.push_back({{"id", work_id(n)}, {"organization_id", kOrg}, {"team_id", kTeam}, {"title", "W"},
                         {"status", "todo"}, {"app_id", nullptr}, {"email_count", 1}, {"owner_profile_id", kAnn},
                         {"due_at", due + "T08:00:00.000Z"}});
    gw.seed("works", works);
}

// The hour (in Shanghai) of a reminder.
int hour_of(const json& reminder) {
    auto at = core::util::parse_rfc3339(reminder["remind_at"].get<std::string>());
    auto local = date::floor<std::chrono::seconds>(*at) + std::chrono::hours(8);
    return static_cast<int>(date::make_time(local - date::floor<date::days>(local)).hours().count());
}

// The hours of the pending reminders.
std::set<int> reminder_hours(const testsupport::Gateway& gw) {
    std::set<int> hours;
    for (const auto& r : gw.rows("work_reminders"))
        if (r.value("status", "") == "pending") hours.insert(hour_of(r));
    return hours;
}

TEST_F(WorkNotify, OnlyAnHourChangeOfTheActiveSpacesScopeReplans) {
    sign_in(true);
    seed_work(world.gw, true);
    const auto path = world.gw.table_path("work_reminders");
    patch({{"remindHour", 15}}, "?scope=team");
    patch(json::object());
    patch({{"remindHour", 9}});  // the effective hour already
    ASSERT_TRUE(works::replan::wait_idle(120s));
    EXPECT_TRUE(world.gw.log_for(path).empty());
    EXPECT_EQ(stored("team_work_notify_prefs")["remind_hour"], 15);

    patch({{"remindHour", 16}});
    ASSERT_TRUE(works::replan::wait_idle(120s));
    EXPECT_EQ(reminder_hours(world.gw), std::set<int>{16});
    patch({{"remindHour", 7}});
    ASSERT_TRUE(works::replan::wait_idle(120s));
    EXPECT_EQ(reminder_hours(world.gw), std::set<int>{7});
}

TEST_F(WorkNotify, TeamScopeInTheTeamSpaceReplans) {
    sign_in(false);
    seed_work(world.gw, false);
    patch({{"remindHour", 11}}, "?scope=personal");
    ASSERT_TRUE(works::replan::wait_idle(120s));
    EXPECT_TRUE(world.gw.log_for(world.gw.table_path("work_reminders")).empty());
    patch({{"remindHour", 13}});
    ASSERT_TRUE(works::replan::wait_idle(120s));
    EXPECT_EQ(reminder_hours(world.gw), std::set<int>{13});
}

TEST_F(WorkNotify, TheSaveAnswersFirstAndTheReplanReadsForAllWorksAtOnce) {
    sign_in(true);
    seed_work(world.gw, true, 150);
    const auto saved = patch_while_replan_held({{"remindHour", 15}});
    EXPECT_EQ(saved["remindHour"], 15);
    EXPECT_EQ(stored("work_notify_prefs")["remind_hour"], 15);
    world.gw.clear_log();
    world.gw.release();
    ASSERT_TRUE(works::replan::wait_idle(120s));
    EXPECT_EQ(world.gw.select("work_reminders", {{"status.eq", "pending"}}).size(), 300u);
    EXPECT_EQ(reminder_hours(world.gw), std::set<int>{15});
    // the reminders of 150 works in two reads (100 works a read), the hour and the zone in one each
    auto reads = [&](const char* table) {
        std::size_t n = 0;
        for (const auto& l : world.gw.log_for(world.gw.table_path(table))) n += l.method == "GET";
        return n;
    };
    EXPECT_EQ(reads("work_reminders"), 2u);
    EXPECT_EQ(reads("work_notify_prefs"), 1u);
    EXPECT_EQ(reads("mail_workflow_settings"), 1u);
}

// A read for many works that fails leaves its works to read their own; a
// work whose write fails is left as it was, and no other with it.
TEST_F(WorkNotify, AReplanFailsOneWorkAtATime) {
    sign_in(true);
    seed_work(world.gw, true, 150);
    auto remote = account::remote::connect(world.state);
    ASSERT_TRUE(remote);
    works::resync_reminders(world.state, *remote, std::nullopt);  // planned at nine
    ASSERT_EQ(world.gw.select("work_reminders", {{"status.eq", "pending"}}).size(), 300u);

    const auto path = world.gw.table_path("work_reminders");
    auto read = testsupport::Fault::status(path, 503, {{"message", "busy"}});
    read.method = "GET";
    world.gw.inject(read);
    auto write = testsupport::Fault::status(path, 500, {{"message", "broken"}});
    write.method = "PATCH";
    world.gw.inject(write);
    testsupport::LogSince log;
    EXPECT_EQ(patch({{"remindHour", 15}})["remindHour"], 15);
    ASSERT_TRUE(works::replan::wait_idle(120s));

    std::map<std::string, std::set<int>> hours;
    for (const auto& r : world.gw.select("work_reminders", {{"status.eq", "pending"}}))
        hours[r["work_id"].get<std::string>()].insert(hour_of(r));
    ASSERT_EQ(hours.size(), 150u);
    std::vector<std::string> left;
    for (const auto& [work, h] : hours)
        if (h != std::set<int>{15}) left.push_back(work);
    ASSERT_EQ(left.size(), 1u) << json(hours).dump();
    EXPECT_EQ(hours[left[0]], std::set<int>{9});
    EXPECT_NE(log.text().find(fmt::format("[WORKS] 重排 \"{}\" 的提醒失败", left[0])), std::string::npos) << log.text();
}

// The re-plan belongs to the account and space it started in: after a
// switch to another space it writes nothing more.
TEST_F(WorkNotify, AReplanWritesNothingOnceTheSpaceChanged) {
    const std::string other = "55555555-5555-4555-8555-555555555555";
    testsupport::Accounts::User ann;
    ann.email = "ann@example.test";
    ann.profile_id = kAnn;
    ann.name = "Ann";
    ann.personal = testsupport::Accounts::Team{kTeam, kOrg, "我的", "general", "team_admin", "owner"};
    ann.teams.push_back({other, kOrg, "Sales", "general", "team_admin", "owner"});
    ann.default_personal = true;
    world.accounts.add(ann);
    ASSERT_TRUE(world.sign_in(ann.email));
    ASSERT_TRUE(account::shell::scope(world.state));
    seed_work(world.gw, true);
    testsupport::LogSince log;
    EXPECT_EQ(patch_while_replan_held({{"remindHour", 15}})["remindHour"], 15);
    ASSERT_TRUE(account::shell::switch_space(world.state, json{{"spaceId", other}}.dump()));
    world.gw.release();
    ASSERT_TRUE(works::replan::wait_idle(120s));
    EXPECT_EQ(writes("work_reminders"), 0u);
    EXPECT_NE(log.text().find("[WORKS] 已切换空间或退出登录，重排提醒停下"), std::string::npos) << log.text();
}

// The pending reminders, and how many of them each hour has.
std::map<int, std::size_t> pending_by_hour(const testsupport::Gateway& gw) {
    std::map<int, std::size_t> hours;
    for (const auto& r : gw.select("work_reminders", {{"status.eq", "pending"}})) ++hours[hour_of(r)];
    return hours;
}

// Ann's personal space (active) and a team space of hers, "Sales".
const std::string kSales = "55555555-5555-4555-8555-555555555555";

// A re-plan at a new hour that stops half way keeps its mark until it has
// gone through every work, and goes on once its space is active again.
class UnfinishedReplan : public WorkNotify {
protected:
    std::optional<account::remote::Scope> scope;

    void sign_in_with_two_spaces() {
        testsupport::Accounts::User ann;
        ann.email = "ann@example.test";
        ann.profile_id = kAnn;
        ann.name = "Ann";
        ann.personal = testsupport::Accounts::Team{kTeam, kOrg, "我的", "general", "team_admin", "owner"};
        ann.teams.push_back({kSales, kOrg, "Sales", "general", "team_admin", "owner"});
        ann.default_personal = true;
        world.accounts.add(ann);
        ASSERT_TRUE(world.sign_in(ann.email));
        auto s = account::shell::scope(world.state);
        ASSERT_TRUE(s);
        scope = *s;
    }
    // `count` works with their reminders planned at nine.
    void works_planned_at_nine(bool personal, int count) {
        seed_work(world.gw, personal, count);
        auto remote = account::remote::connect(world.state);
        ASSERT_TRUE(remote);
        works::resync_reminders(world.state, *remote, std::nullopt);
        ASSERT_EQ(pending_by_hour(world.gw), (std::map<int, std::size_t>{{9, 2u * count}}));
    }
    // Saves the hour 15 with the re-plan let through its first `passed`
    // rescheduled reminders and held at the next one.
    void save_fifteen_held_after(int passed) {
        const auto path = world.gw.table_path("work_reminders");
        testsupport::Fault through;
        through.method = "PATCH";
        through.path = path;
        through.times = passed;
        world.gw.inject(through);
        auto hold = testsupport::Fault::held(path);
        hold.method = "PATCH";
        world.gw.inject(hold);
        EXPECT_EQ(patch({{"remindHour", 15}})["remindHour"], 15);
        ASSERT_TRUE(world.gw.wait_held(1, 120s)) << "the re-plan never wrote";
    }
    std::optional<works::replan::Mark> mark() {
        auto m = works::replan::pending(world.state.db, *scope);
        EXPECT_TRUE(m) << m.error().text();
        return m ? *m : std::nullopt;
    }
    void switch_to(const std::string& space) {
        ASSERT_TRUE(account::shell::switch_space(world.state, json{{"spaceId", space}}.dump()));
    }
};

// Held after its first writes, switched away from and back to, then let go
// (the re-plan running on is told to start over), or let go while away and
// switched back to later (a re-plan starts anew): either way every pending
// reminder ends at the new hour, and the mark is gone.
TEST_F(UnfinishedReplan, GoesOnOnceItsSpaceIsActiveAgain) {
    sign_in_with_two_spaces();
    works_planned_at_nine(true, 20);
    save_fifteen_held_after(5);
    const auto kept = mark();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->hour, 15);
    switch_to(kSales);
    switch_to(kTeam);
    world.gw.release();
    ASSERT_TRUE(works::replan::wait_idle(120s));
    EXPECT_EQ(pending_by_hour(world.gw), (std::map<int, std::size_t>{{15, 40u}}));
    EXPECT_EQ(mark(), std::nullopt);
}

TEST_F(UnfinishedReplan, StaysStoppedWhileAwayAndGoesOnOnReturn) {
    sign_in_with_two_spaces();
    works_planned_at_nine(true, 20);
    save_fifteen_held_after(5);
    switch_to(kSales);
    world.gw.release();
    ASSERT_TRUE(works::replan::wait_idle(120s));
    // five written, and the one held, which the server had before the switch
    EXPECT_EQ(pending_by_hour(world.gw), (std::map<int, std::size_t>{{9, 34u}, {15, 6u}}));
    ASSERT_TRUE(mark());
    EXPECT_EQ(mark()->hour, 15);

    switch_to(kTeam);
    ASSERT_TRUE(works::replan::wait_idle(120s));
    EXPECT_EQ(pending_by_hour(world.gw), (std::map<int, std::size_t>{{15, 40u}}));
    EXPECT_EQ(mark(), std::nullopt);
}

// The mark belongs to the user who saved: another user signed in on this
// desktop, in the same team space, does not take it up; the user's own
// next sign-in does.
TEST_F(UnfinishedReplan, IsTakenUpOnlyByTheUserWhoSaved) {
    sign_in(false);
    scope = account::shell::scope(world.state).value();
    testsupport::Accounts::User bo;
    bo.email = "bo@example.test";
    bo.profile_id = "profile-bo";
    bo.name = "Bo";
    bo.teams.push_back({kTeam, kOrg, "Sales", "general", "team_admin", "owner"});
    world.accounts.add(bo);
    works_planned_at_nine(false, 10);
    save_fifteen_held_after(3);

    ASSERT_TRUE(world.sign_in(bo.email));
    ASSERT_TRUE(account::shell::scope(world.state));
    world.gw.release();
    ASSERT_TRUE(works::replan::wait_idle(120s));
    // (in a team space a work's rows are addressed to its owner, then moved:
    // the first work's three writes went through, the second's first was held)
    EXPECT_EQ(pending_by_hour(world.gw), (std::map<int, std::size_t>{{9, 18u}, {15, 2u}}));
    ASSERT_TRUE(mark());
    EXPECT_EQ(mark()->hour, 15);

    ASSERT_TRUE(world.sign_in("ann@example.test"));
    ASSERT_TRUE(works::replan::wait_idle(120s));
    EXPECT_EQ(pending_by_hour(world.gw), (std::map<int, std::size_t>{{15, 20u}}));
    EXPECT_EQ(mark(), std::nullopt);
}

// A later save of another hour takes the place of the mark; the re-plan
// that goes on plans the hour saved last and takes that mark away.
TEST_F(UnfinishedReplan, ALaterHourReplacesTheMark) {
    sign_in_with_two_spaces();
    works_planned_at_nine(true, 10);
    save_fifteen_held_after(3);
    const auto first = mark();
    ASSERT_TRUE(first);
    EXPECT_EQ(patch({{"remindHour", 7}})["remindHour"], 7);
    const auto second = mark();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->hour, 7);
    EXPECT_NE(second->id, first->id);
    world.gw.release();
    ASSERT_TRUE(works::replan::wait_idle(120s));
    EXPECT_EQ(pending_by_hour(world.gw), (std::map<int, std::size_t>{{7, 20u}}));
    EXPECT_EQ(mark(), std::nullopt);
}

// A run that gets through every work after a later save has replaced its
// mark leaves that mark alone: it goes only with the run of the later hour.
TEST_F(UnfinishedReplan, AnOldRunFinishingLeavesTheLaterMark) {
    sign_in_with_two_spaces();
    works_planned_at_nine(true, 5);
    save_fifteen_held_after(9);  // its last write held
    auto next_read = testsupport::Fault::held(world.gw.table_path("works"));
    next_read.method = "GET";
    world.gw.inject(next_read);
    EXPECT_EQ(patch({{"remindHour", 7}})["remindHour"], 7);
    const auto later = mark();
    ASSERT_TRUE(later);

    world.gw.release();  // the run at 15 ends with all its works done
    ASSERT_TRUE(world.gw.wait_held(1, 120s)) << "the run of the later hour never started";
    EXPECT_EQ(pending_by_hour(world.gw), (std::map<int, std::size_t>{{15, 10u}}));
    EXPECT_EQ(mark(), later);

    world.gw.release();
    ASSERT_TRUE(works::replan::wait_idle(120s));
    EXPECT_EQ(pending_by_hour(world.gw), (std::map<int, std::size_t>{{7, 10u}}));
    EXPECT_EQ(mark(), std::nullopt);
}

// A save reads and writes the caller's own row and no other: every read
// and every write of the preferences names the organisation and the
// caller's profile (a server that let a bare filter through would rewrite
// every member's settings).
TEST_F(WorkNotify, ASaveReadsAndWritesOnlyTheCallersOwnRow) {
    sign_in(true);
    world.gw.seed("work_notify_prefs", {{{"organization_id", kOrg}, {"profile_id", kAnn}, {"remind_hour", 8}},
                                        {{"organization_id", kOrg}, {"profile_id", "profile-bo"}, {"remind_hour", 10}}});
    const auto path = world.gw.table_path("work_notify_prefs");
    world.gw.clear_log();
    EXPECT_EQ(patch({{"remindHour", 15}})["remindHour"], 15);
    std::map<std::string, std::size_t> seen;
    for (const auto& l : world.gw.log_for(path)) {
        ++seen[l.method];
        EXPECT_EQ(l.param("profile_id.eq"), kAnn) << l.method << " " << l.target;
        EXPECT_EQ(l.param("organization_id.eq"), kOrg) << l.method << " " << l.target;
    }
    EXPECT_GE(seen["GET"], 1u);
    EXPECT_EQ(seen["PATCH"], 1u);
    EXPECT_EQ(world.gw.select("work_notify_prefs", {{"profile_id.eq", "profile-bo"}}).at(0)["remind_hour"], 10);
}

TEST_F(WorkNotify, TheServerRefusesAnotherProfilesRow) {
    sign_in(true);
    world.gw.seed("work_notify_prefs", {{{"organization_id", kOrg}, {"profile_id", "profile-bo"},
                                        {"remind_hour", 10}}});
    auto token = world.accounts.access_token_of("ann@example.test");
    ASSERT_TRUE(token);
    auto other = world.state.server_db->write(*token, "PATCH", "work_notify_prefs",
                                              server::serverdb::Query().filter("profile_id", "eq", "profile-bo"), json{{"remind_hour", 3}});
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->empty());
    EXPECT_EQ(world.gw.rows("work_notify_prefs")[0]["remind_hour"], 10);
    auto inserted = world.state.server_db->insert(*token, "work_notify_prefs",
                                                  {{"organization_id", kOrg}, {"profile_id", "profile-bo"}, {"remind_hour", 3}});
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().status, 403);
}

}  // namespace
}  // namespace tidepost::feed::work_notify
