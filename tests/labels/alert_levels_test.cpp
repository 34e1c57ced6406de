// Alert levels and the nudge window: the repair of stored levels, GET and
// PUT with a signed-in member against the gateway stand-in, the nudge
// window's checks, and the audit row.
#include "labels/alert_levels.hpp"

#include "labels/handling/clock.hpp"
#include "support/api_state.hpp"
#include "support/gateway_handling.hpp"
#include "support/mail_space.hpp"

#include <gtest/gtest.h>

namespace tidepost::labels::alert_levels {
namespace {

using nlohmann::json;

// Tests the alert level settings at two depths: normalize as a pure function over stored values,
// then get and update called directly on a signed-in state whose rows live in the gateway. The
// fixture turns success and error into one JSON shape, so a single comparison covers either.
// Reading repairs what is stored and is lenient, while writing refuses a bad nudge window or equal
// names. Several tests send a row of PUTs to the same settings row, so what one stores is what the
// next finds.
const std::string kTeam = "33333333-3333-4333-8333-333333333333";

// Written out here instead of read from the code under test, so a change to a built-in name or
// colour fails these tests.
const json kDefaults = {{"P0", {{"name", "立即"}, {"color", "rose"}}},
                        {"P1", {{"name", "当天"}, {"color", "orange"}}},
                        {"P2", {{"name", "3 天内"}, {"color", "sky"}}},
                        {"P3", {{"name", "1 周内"}, {"color", "slate"}}}};

// Changes P0 only; the other three levels must come through unchanged whatever P0 holds.
json with_p0(json p0) {
    json levels = kDefaults;
    levels["P0"] = std::move(p0);
    return levels;
}

TEST(Normalize, RepairsWhatIsStored) {
    const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    struct Case {
        std::string name;
        json p0;
        json expected;
    };
    // Names are trimmed, ideographic space and byte order mark included, then cut to eight UTF-16
    // units without splitting a pair: five astral characters are ten units, so four remain.
    // Colours must match exactly, so "Rose" and " sky" fall back to the level's own default. Name
    // and colour are repaired separately, and a bad one does not cost the good one.
    const std::vector<Case> cases = {
        {"kept", {{"name", "紧急"}, {"color", "violet"}}, {{"name", "紧急"}, {"color", "violet"}}},
        {"trimmed", {{"name", "\u3000 紧急\uFEFF "}, {"color", "amber"}}, {{"name", "紧急"}, {"color", "amber"}}},
        {"nine CJK characters keep eight", {{"name", "一二三四五六七八九"}, {"color", "sky"}}, {{"name", "一二三四五六七八"}, {"color", "sky"}}},
        {"eight ASCII units", {{"name", "abcdefghij"}, {"color", "sky"}}, {{"name", "abcdefgh"}, {"color", "sky"}}},
        {"four astral characters stay", {{"name", astral + astral + astral + astral}}, {{"name", astral + astral + astral + astral}, {"color", "rose"}}},
        {"a fifth is dropped", {{"name", astral + astral + astral + astral + astral}}, {{"name", astral + astral + astral + astral}, {"color", "rose"}}},
        {"blank name", {{"name", "   "}, {"color", "slate"}}, {{"name", "立即"}, {"color", "slate"}}},
        {"name not a text", {{"name", 5}, {"color", "emerald"}}, {{"name", "立即"}, {"color", "emerald"}}},
        {"Rose", {{"name", "x"}, {"color", "Rose"}}, {{"name", "x"}, {"color", "rose"}}},
        {"colour with blanks", {{"name", "x"}, {"color", " sky"}}, {{"name", "x"}, {"color", "rose"}}},
        {"level not an object", "P0", {{"name", "立即"}, {"color", "rose"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize(with_p0(c.p0)), with_p0(c.expected));
    }
    // Anything but an object gives the full defaults, even an array that wraps valid levels.
    for (const json& v : {json(nullptr), json("levels"), json::array({kDefaults}), json::object()}) EXPECT_EQ(normalize(v), kDefaults);
    EXPECT_EQ(normalize({{"P1", {{"name", "x"}}}, {"P4", {{"name", "y"}}}})["P1"]["name"], "x");
}

class AlertLevels : public ::testing::Test {
protected:
    testsupport::SignedInWorld world;
    // Handed to no call, yet the stored updated_at is expected to be midnight of this day, so the
    // object has to exist while update runs.
    handling::FixedClock clock{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)};

    void SetUp() override {
        testsupport::log_text();  // the day log, for the audit failure
        testsupport::serve_handling(world.gw);
    }
    void sign_in(const std::string& role) { testsupport::sign_in_to(world, {.role = role}); }

    // An error becomes an object with "status" and "error"; a success is the bare body. The window
    // test tells the two apart by the "status" key.
    static json answer(const api::http::Result& r) {
        if (!r) return {{"status", r.error().status}, {"error", r.error().message}};
        return r->as_json()->value;
    }
    json get_levels() { return answer(get(world.state)); }
    // Sends the text as it is, which allows malformed and empty bodies. A bare string literal
    // would fit both overloads equally well, so callers wrap it in std::string or json.
    json put(const std::string& body) {
        auto req = testsupport::SignedInWorld::request("PUT", "alert-levels");
        req.body = body;
        return answer(update(world.state, req));
    }
    json put(const json& body) { return put(body.dump()); }
    // Gives null when there is no row, and otherwise the first one; the tests store for one team
    // only.
    json settings() const {
        auto rows = world.gw.rows("mail_workflow_settings");
        return rows.empty() ? json() : rows[0];
    }
};

TEST_F(AlertLevels, WithoutARowTheDefaults) {
    sign_in("viewer");
    // The default window in minutes after midnight: 570 is 9:30 and 1140 is 19:00.
    EXPECT_EQ(get_levels(), (json{{"labels", kDefaults},
                                  {"canEdit", false},
                                  {"groupEscalationConfigured", false},
                                  {"groupChannelConfigured", false},
                                  {"nudge", {{"timeZone", "Asia/Shanghai"}, {"startMinute", 570}, {"endMinute", 1140}}}}));
}

TEST_F(AlertLevels, WhatGetShowsOfAStoredRow) {
    sign_in("team_admin");
    // The name has eleven characters and is shown with eight. The window is repaired only in part:
    // 600.5 is no whole number and gives way to 570, while -5 and the empty zone are shown as
    // stored.
    world.gw.seed("mail_workflow_settings", {{{"id", "s1"}, {"team_id", kTeam}, {"alert_level_labels", with_p0({{"name", "很长很长很长很长的名字"}, {"color", "Rose"}})},
                                              {"time_zone", ""}, {"nudge_start_minute", 600.5}, {"nudge_end_minute", -5}}});
    // One enabled target is enough for groupEscalationConfigured, despite the disabled one beside
    // it. The channel below belongs to another team and must not count.
    world.gw.seed("mail_workflow_group_targets", {{{"id", "g1"}, {"team_id", kTeam}, {"event", "overdue"}, {"enabled", false}},
                                                  {{"id", "g2"}, {"team_id", kTeam}, {"event", "overdue"}, {"enabled", true}}});
    world.gw.seed("mail_alert_group_channels", {{{"id", "ch1"}, {"team_id", "other"}, {"enabled", true}}});
    auto r = get_levels();
    EXPECT_EQ(r["labels"]["P0"], (json{{"name", "很长很长很长很长"}, {"color", "rose"}}));
    EXPECT_EQ(r["canEdit"], true);
    EXPECT_EQ(r["groupEscalationConfigured"], true);
    EXPECT_EQ(r["groupChannelConfigured"], false);
    EXPECT_EQ(r["nudge"], (json{{"timeZone", ""}, {"startMinute", 570}, {"endMinute", -5}}));
}

TEST_F(AlertLevels, OnlyATeamAdministratorStores) {
    sign_in("member");
    // Clears what signing in may have logged, so the count below covers the PUT alone.
    world.gw.clear_log();
    // The body is not JSON, yet the answer is 403 and not 400: the role is checked before the body
    // is parsed, and the settings table is not touched.
    EXPECT_EQ(put(std::string("{not json")), (json{{"status", 403}, {"error", "只有团队管理者可以修改"}}));
    EXPECT_EQ(world.gw.log_for(world.gw.table_path("mail_workflow_settings")).size(), 0u);
}

TEST_F(AlertLevels, TheNudgeWindow) {
    sign_in("team_admin");
    const json invalid = {{"status", 400}, {"error", "催办时间窗口不正确"}};
    struct Case {
        std::string name;
        json nudge;
        json expected;  // the stored window, or the answer
    };
    // A window needs 0 <= start < end <= 1440 in whole minutes, so 0 to 1440 passes and 1441 does
    // not. Numbers are converted first: "540" becomes 540 and null becomes 0, but a missing start
    // is refused. The zone is trimmed and must be known, and it keeps the case it was sent in.
    const std::vector<Case> cases = {
        {"a text number", {{"timeZone", "Asia/Shanghai"}, {"startMinute", "540"}, {"endMinute", 1080}},
         {{"timeZone", "Asia/Shanghai"}, {"startMinute", 540}, {"endMinute", 1080}}},
        {"a fraction", {{"timeZone", "Asia/Shanghai"}, {"startMinute", 9.5}, {"endMinute", 1080}}, invalid},
        {"the whole day", {{"timeZone", "UTC"}, {"startMinute", 0}, {"endMinute", 1440}}, {{"timeZone", "UTC"}, {"startMinute", 0}, {"endMinute", 1440}}},
        {"past the day", {{"timeZone", "UTC"}, {"startMinute", 0}, {"endMinute", 1441}}, invalid},
        {"negative start", {{"timeZone", "UTC"}, {"startMinute", -1}, {"endMinute", 60}}, invalid},
        {"start equals end", {{"timeZone", "UTC"}, {"startMinute", 600}, {"endMinute", 600}}, invalid},
        {"null start counts 0", {{"timeZone", "UTC"}, {"startMinute", nullptr}, {"endMinute", 600}}, {{"timeZone", "UTC"}, {"startMinute", 0}, {"endMinute", 600}}},
        {"missing start", {{"timeZone", "UTC"}, {"endMinute", 600}}, invalid},
        {"null window", nullptr, invalid},
        {"blank zone", {{"timeZone", "  "}, {"startMinute", 0}, {"endMinute", 600}}, invalid},
        {"unknown zone", {{"timeZone", "Mars/Base"}, {"startMinute", 0}, {"endMinute", 600}}, {{"status", 400}, {"error", "催办时区不正确"}}},
        {"zone trimmed, case kept", {{"timeZone", " asia/shanghai "}, {"startMinute", 0}, {"endMinute", 600}},
         {{"timeZone", "asia/shanghai"}, {"startMinute", 0}, {"endMinute", 600}}},
    };
    // The cases share one settings row. The last one is accepted and leaves "asia/shanghai"
    // behind, which the check after the loop reads, so a new accepted case at the end would change
    // that expectation.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = put(json{{"labels", kDefaults}, {"nudge", c.nudge}});
        if (c.expected.contains("status")) {
            EXPECT_EQ(r, c.expected);
            continue;
        }
        EXPECT_EQ(r, (json{{"success", true}, {"labels", kDefaults}, {"nudge", c.expected}}));
        EXPECT_EQ(settings()["time_zone"], c.expected["timeZone"]);
        EXPECT_EQ(settings()["nudge_start_minute"], c.expected["startMinute"]);
        EXPECT_EQ(settings()["nudge_end_minute"], c.expected["endMinute"]);
    }
    // a body without a window leaves the stored one alone and answers none
    EXPECT_EQ(put(json{{"labels", with_p0({{"name", "马上"}, {"color", "amber"}})}}),
              (json{{"success", true}, {"labels", with_p0({{"name", "马上"}, {"color", "amber"}})}}));
    EXPECT_EQ(settings()["time_zone"], "asia/shanghai");
    // equal names are refused before the window is looked at
    EXPECT_EQ(put(json{{"labels", with_p0({{"name", " 当天"}})}, {"nudge", nullptr}}),
              (json{{"status", 400}, {"error", "四个档位的名称不能重复"}}));
}

TEST_F(AlertLevels, TheFirstPutInsertsLaterOnesUpdateWithAnAudit) {
    sign_in("team_admin");
    // An empty body counts as one without labels, not as malformed JSON.
    EXPECT_EQ(put(std::string()), (json{{"success", true}, {"labels", kDefaults}}));  // no labels: the defaults
    auto first = settings();
    EXPECT_EQ(first["organization_id"], "org-1");
    EXPECT_EQ(first["team_id"], kTeam);
    // The insert sets no update time, and without a window in the body it leaves the window
    // columns out altogether.
    EXPECT_FALSE(first.contains("updated_at"));
    EXPECT_FALSE(first.contains("time_zone"));

    const json renamed = with_p0({{"name", "马上"}, {"color", "violet"}});
    put(json{{"labels", renamed}, {"nudge", {{"timeZone", "UTC"}, {"startMinute", 60}, {"endMinute", 120}}}});
    auto rows = world.gw.rows("mail_workflow_settings");
    // Still one row, so the second PUT updated the first one's row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["alert_level_labels"], renamed);
    EXPECT_EQ(rows[0]["updated_at"], "2026-03-01T00:00:00.000Z");

    auto audits = world.gw.rows("audit_logs");
    // Each PUT wrote one audit row. The second has the defaults as "before", which is what the
    // first one stored.
    ASSERT_EQ(audits.size(), 2u);
    EXPECT_EQ(audits[1]["action"], "mail_workflow.level_labels_update");
    EXPECT_EQ(audits[1]["resource_type"], "team");
    EXPECT_EQ(audits[1]["resource_id"], kTeam);
    EXPECT_EQ(audits[1]["actor_profile_id"], "profile-ann");
    EXPECT_EQ(audits[1]["changes"], (json{{"before", kDefaults}, {"after", renamed},
                                          {"nudge", {{"timeZone", "UTC"}, {"startMinute", 60}, {"endMinute", 120}}}}));
    // The window is recorded only when the body brought one; the first PUT had none.
    EXPECT_FALSE(audits[0]["changes"].contains("nudge"));

    // an audit that cannot be written is logged; the PUT stands
    world.gw.inject(testsupport::Fault::status(world.gw.table_path("audit_logs"), 500, {{"message", "audit down"}}));
    EXPECT_EQ(put(json{{"labels", kDefaults}})["success"], true);
    EXPECT_NE(testsupport::log_text().find("[ALERT_LEVELS] 写审计失败："), std::string::npos);
    // The new levels are stored although the audit failed: without the write, the row would still
    // hold the renamed P0.
    EXPECT_EQ(settings()["alert_level_labels"], kDefaults);
}

}  // namespace
}  // namespace tidepost::labels::alert_levels
