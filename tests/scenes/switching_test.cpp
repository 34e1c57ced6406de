// Switching plug-ins on and off, following versions, the backfill summary
// and the queuing of sample mail, through the local API against the
// stand-in: the switch's transition table (rows written, "backfill", the
// catch-up run), who may switch off in a team space, the refusals, and
// which sample mails become "work_claim" jobs under which keys.
#include "scenes/switching.hpp"

#include "api/route.hpp"
#include "core/util.hpp"
#include "support/mail_space.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

namespace tidepost::scenes {
namespace switching_tests {

using nlohmann::json;

const std::string kOrg = "0a000000-0000-4000-8000-0000000000a1";
const std::string kOtherOrg = "0a000000-0000-4000-8000-0000000000a2";
const std::string kTeam = "33333333-3333-4333-8333-0000000000a1";
const std::string kOtherTeam = "33333333-3333-4333-8333-0000000000a2";
const std::string kMe = "9e000000-0000-4000-8000-000000000001";
const std::string kColleague = "9e000000-0000-4000-8000-000000000002";

// The number is padded to twelve digits so that the result has the shape of a UUID: `scene_id(7)`
// ends in 000000000007. Plug-ins, versions and mails each have their own prefix, so their ids
// cannot coincide.
std::string scene_id(int n) { return fmt::format("5c000000-0000-4000-8000-{:012}", n); }
std::string version_id(int n) { return fmt::format("5e000000-0000-4000-8000-{:012}", n); }
std::string mail_id(int n) { return fmt::format("e1000000-0000-4000-8000-{:012}", n); }

// The smallest definition the tests switch on: it matches mail from acme.example and names no
// sample mails. Members in `extra` replace whole top-level members, so {"domains": []} leaves no
// domain at all.
json definition(json extra = json::object()) {
    json d = {{"domains", {"acme.example"}},
              {"fields", {{{"name", "title"}, {"type", "text"}, {"hint", "h"}}}},
              {"matterKey", {"title"}},
              {"titleTemplate", "{title}"}};
    d.update(extra);
    return d;
}

std::string ago(std::chrono::seconds s) { return core::util::iso_millis(std::chrono::system_clock::now() - s); }

// Holds the signed-in world and the row builders. A test calls `enter_as` once, then `become` for
// further roles.
class Switching : public ::testing::Test {
protected:
    testsupport::SignedInWorld world;

    void enter_as(std::string role, bool personal = false, std::optional<std::string> tenant_role = std::nullopt) {
        testsupport::SpaceSpec space;
        space.organization_id = kOrg;
        space.team_id = kTeam;
        space.role = std::move(role);
        space.personal = personal;
        space.profile_id = kMe;
        space.tenant_role = std::move(tenant_role);
        testsupport::sign_in_to(world, space);
        // The team row is seeded here and not in `become`, so a change of role does not add the
        // same team twice.
        world.gw.seed("teams", {{{"id", kTeam}, {"organization_id", kOrg}, {"name", "S"}, {"status", "active"},
                                 {"space_kind", personal ? "personal" : "team"}}});
    }
    // The same account in the same team under another role.
    void become(std::string role, std::optional<std::string> tenant_role = std::nullopt) {
        // Only the entered space changes. The account, the team and the rows seeded so far stay,
        // so `enter_as` must have run before.
        testsupport::SpaceSpec space;
        space.organization_id = kOrg;
        space.team_id = kTeam;
        space.role = std::move(role);
        space.profile_id = kMe;
        space.tenant_role = std::move(tenant_role);
        testsupport::enter(world.state, space);
    }
    account::remote::Remote remote() {
        auto r = account::remote::connect(world.state);
        if (!r) throw std::runtime_error(r.error().message);
        return *r;
    }
    // A plug-in of this team, or of another organisation when `foreign`.
    json scene(int n, bool foreign, std::string status = "public", json def = definition()) {
        // `foreign` moves organisation and team together. The creator is the colleague in both
        // cases, so being the creator never explains why kMe may do something. The plug-in has no
        // public version until a test sets "public_version_id".
        return json{{"id", scene_id(n)},
                    {"organization_id", foreign ? kOtherOrg : kOrg},
                    {"team_id", foreign ? kOtherTeam : kTeam},
                    {"created_by", kColleague},
                    {"name", fmt::format("S{}", n)},
                    {"status", status},
                    {"prompt", "p"},
                    {"definition_json", std::move(def)},
                    {"public_version_id", nullptr},
                    {"created_at", "2026-01-01T00:00:00Z"},
                    {"updated_at", "2026-01-02T00:00:00Z"}};
    }
    void version(int n, int scene) {
        // `n` serves as the id and as the version number, so version 2 is the later one.
        world.gw.seed("user_scene_versions", {{{"id", version_id(n)}, {"scene_id", scene_id(scene)}, {"version_no", n},
                                               {"name", fmt::format("V{}", n)}, {"definition_json", definition()},
                                               {"published_at", "2026-01-01T00:00:00Z"}}});
    }
    void mail(int n, json extra = json::object()) {
        // By default the mail qualifies in every respect the tests look at: this team, a matching
        // sender, an hour old, already screened and still open. `extra` overwrites single members,
        // and a null there stays in the row as null.
        json m = {{"id", mail_id(n)}, {"organization_id", kOrg}, {"team_id", kTeam}, {"mailbox_id", "mb-1"},
                  {"sender_address", "billing@acme.example"}, {"received_at", ago(std::chrono::hours(1))},
                  {"ai_processed_at", "2026-01-01T00:00:00Z"}, {"handling_state", "open"}};
        m.update(extra);
        world.gw.seed("email_messages", {m});
    }
    api::http::Result call(std::string method, std::string path, json body = nullptr) {
        return api::route(world.state, testsupport::SignedInWorld::request(method, path, body));
    }
    json ok(api::http::Result r) {
        if (!r) {
            // Records the failure and carries on with null instead of throwing, so a caller that
            // goes on to read the answer should check for null first.
            ADD_FAILURE() << r.error().status << " " << r.error().message;
            return nullptr;
        }
        return r->as_json()->value;
    }
    static std::pair<int, std::string> refusal(const api::http::Result& r) {
        // An accepted request is always shown as 200 with an empty text, so 200 here means "not
        // refused" and says nothing about the exact status.
        if (r) return {200, ""};
        return {r.error().status, r.error().message};
    }
    std::vector<json> switch_rows(const std::string& table = "team_user_scene_enables") { return world.gw.rows(table); }
    // The tests tell two kinds apart by type: "work_rule" for the catch-up run and "work_claim"
    // for a single sample mail.
    std::vector<json> jobs(const std::string& type) { return world.gw.select("worker_jobs", {{"job_type.eq", type}}); }
};

TEST_F(Switching, TheSevenTransitions) {
    enter_as("team_admin");
    struct Case {
        const char* name;
        std::optional<json> before;  // the switch row, none: no row
        std::string request;         // "on", "off", "follow"
        json after;                  // the members of the row afterwards that matter
        bool backfill;
        int catch_ups;
    };
    // The seeded rows are pinned to version 1 while the plug-in's public version is 2, so the id
    // in the row tells whether the pin was kept or renewed.
    const json pinned_old = version_id(1);
    // Switched on by the colleague at a fixed time, so a rewritten "enabled_by" or "enabled_at"
    // shows up.
    const json on_row = {{"enabled", true}, {"enabled_at", "2026-01-01T00:00:00.000Z"}, {"version_id", pinned_old},
                         {"enabled_by", kColleague}};
    const json off_row = {{"enabled", false}, {"enabled_at", "2026-01-01T00:00:00.000Z"}, {"version_id", pinned_old},
                          {"enabled_by", kColleague}};
    // The rules behind the table: going from off or no row to on pins the public version, answers
    // with a backfill and starts one catch-up run. On while on renews who and when but keeps the
    // pin. Switching off changes "enabled" alone. Following moves the pin alone and starts a
    // catch-up run.
    const std::vector<Case> cases = {
        {"no row, on", std::nullopt, "on",
         {{"enabled", true}, {"version_id", version_id(2)}, {"enabled_by", kMe}, {"organization_id", kOrg}, {"team_id", kTeam}},
         true, 1},
        {"no row, off", std::nullopt, "off",
         {{"enabled", false}, {"version_id", nullptr}, {"enabled_by", nullptr}, {"organization_id", kOrg}, {"team_id", kTeam}},
         false, 0},
        {"off, on: pinned anew", off_row, "on", {{"enabled", true}, {"version_id", version_id(2)}, {"enabled_by", kMe}}, true, 1},
        {"on, on: pin kept", on_row, "on", {{"enabled", true}, {"version_id", pinned_old}, {"enabled_by", kMe}}, false, 0},
        {"on, off: the rest stays", on_row, "off",
         {{"enabled", false}, {"version_id", pinned_old}, {"enabled_by", kColleague}, {"enabled_at", "2026-01-01T00:00:00.000Z"}},
         false, 0},
        {"off, off", off_row, "off", {{"enabled", false}, {"version_id", pinned_old}}, false, 0},
        {"on, follow", on_row, "follow",
         {{"enabled", true}, {"version_id", version_id(2)}, {"enabled_at", "2026-01-01T00:00:00.000Z"}, {"enabled_by", kColleague}},
         false, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        // The plug-in belongs to another organisation because pins matter only there: an own
        // plug-in is not pinned, and following it is refused.
        auto s = scene(n, true);
        s["public_version_id"] = version_id(2);
        world.gw.seed("user_scenes", {s});
        // The versions are seeded in the first round only; a further round would add the same two
        // ids again.
        if (n == 1) {
            version(1, 1);
            version(2, 1);
        }
        // every plug-in shares the two versions' ids
        if (c.before) {
            json row = *c.before;
            row.update({{"id", fmt::format("5f000000-0000-4000-8000-{:012}", n)}, {"team_id", kTeam}, {"scene_id", scene_id(n)}});
            world.gw.seed("team_user_scene_enables", {row});
        }
        // Runs queued by earlier cases are still in the table, so each case counts only what it
        // adds.
        const auto rules_before = jobs("work_rule").size();
        const std::string path = "user-scenes/" + scene_id(n) + (c.request == "follow" ? "/follow" : "/enable");
        auto answer = ok(c.request == "follow" ? call("POST", path)
                                               : call("PATCH", path, {{"enabled", c.request == "on"}}));
        ASSERT_FALSE(answer.is_null());
        auto rows = world.gw.select("team_user_scene_enables", {{"scene_id.eq", scene_id(n)}});
        // Exactly one row also proves that an existing row is updated and not joined by a second.
        ASSERT_EQ(rows.size(), 1u);
        // An absent member reads as null, so an expected null holds for a column that is null and
        // for one that was not written.
        for (auto& [k, v] : c.after.items()) EXPECT_EQ(rows[0].value(k, json()), v) << k;
        if (c.request == "on") {
            // The new time comes from the clock, so the test can check only that the old one is
            // gone. This holds for on while on as well.
            EXPECT_NE(rows[0]["enabled_at"], "2026-01-01T00:00:00.000Z");
        }
        if (c.request != "follow") {
            // "backfill" is present as an object only when the plug-in was not on before. The
            // answer to following is not checked for it.
            EXPECT_EQ(answer["backfill"].is_object(), c.backfill) << answer.dump();
        }
        EXPECT_EQ(jobs("work_rule").size() - rules_before, static_cast<std::size_t>(c.catch_ups));
        EXPECT_EQ(answer["item"]["enabled"], c.after["enabled"]);
        EXPECT_EQ(answer["item"]["versionId"], c.after["version_id"]);
    }
}

TEST_F(Switching, WhoMaySwitchOffInATeamSpace) {
    struct Case {
        const char* name;
        std::string role;
        // The role in the organisation, held beside the role in the team: the last case is a plain
        // member of the team and may still switch off.
        std::optional<std::string> tenant_role;
        std::string enabled_by;
        int status;
    };
    const std::vector<Case> cases = {
        {"the one who switched it on", "member", std::nullopt, kMe, 200},
        {"another member", "member", std::nullopt, kColleague, 403},
        {"a team manager", "team_admin", std::nullopt, kColleague, 200},
        {"an organisation admin", "member", "admin", kColleague, 200},
    };
    enter_as("member");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        become(c.role, c.tenant_role);
        world.gw.seed("user_scenes", {scene(n, true)});
        // The row is already on, so each case tests the right to switch off and nothing else.
        world.gw.seed("team_user_scene_enables", {{{"id", fmt::format("5f000000-0000-4000-8000-{:012}", n)}, {"team_id", kTeam},
                                                   {"scene_id", scene_id(n)}, {"enabled", true}, {"enabled_by", c.enabled_by}}});
        auto r = call("PATCH", "user-scenes/" + scene_id(n) + "/enable", {{"enabled", false}});
        EXPECT_EQ(refusal(r).first, c.status);
        if (c.status == 403) {
            EXPECT_EQ(refusal(r).second, "只有创建者、启用的人或团队管理者可以暂停插件");
        }
        // A refusal must leave the row as it was: after 403 "enabled" is still true, after 200 it
        // is false.
        EXPECT_EQ(world.gw.select("team_user_scene_enables", {{"scene_id.eq", scene_id(n)}}).at(0)["enabled"], c.status != 200);
    }
}

TEST_F(Switching, RefusalsOfTheSwitchAndOfFollowing) {
    enter_as("member");
    // Five plug-ins, each refused for a different reason: 1 is an own draft, 2 was taken down
    // while switched on here, 3 is foreign and not public, 4 is public but was never switched on,
    // 5 has no sender domains.
    auto own = scene(1, false, "draft");
    auto not_public = scene(2, true, "taken_down");
    not_public["public_version_id"] = version_id(1);
    auto draft_foreign = scene(3, true, "tenant");
    auto off_public = scene(4, true, "public");
    off_public["public_version_id"] = version_id(1);
    auto no_domains = scene(5, false, "draft", definition({{"domains", json::array()}}));
    world.gw.seed("user_scenes", {own, not_public, draft_foreign, off_public, no_domains});
    version(1, 2);
    world.gw.seed("team_user_scene_enables", {{{"id", "5f000000-0000-4000-8000-000000000002"}, {"team_id", kTeam},
                                               {"scene_id", scene_id(2)}, {"enabled", true}}});
    const auto enable = [&](int n, json body) { return refusal(call("PATCH", "user-scenes/" + scene_id(n) + "/enable", body)); };
    // Takes the id as text, not as a number, so that a malformed one can be passed.
    const auto follow = [&](std::string id) { return refusal(call("POST", "user-scenes/" + id + "/follow")); };
    using R = std::pair<int, std::string>;
    // "enabled" must be a JSON boolean: the text "true" is refused just like a missing body.
    EXPECT_EQ(enable(1, {{"enabled", "true"}}), (R{400, "请说明要启用还是停用"}));
    EXPECT_EQ(enable(1, nullptr), (R{400, "请说明要启用还是停用"}));
    EXPECT_EQ(enable(99, {{"enabled", true}}), (R{404, "插件不存在"}));
    // A malformed id gets the same answer as a well-formed one that nobody has.
    EXPECT_EQ(refusal(call("PATCH", "user-scenes/abc/enable", {{"enabled", true}})), (R{404, "插件不存在"}));
    EXPECT_EQ(enable(3, {{"enabled", true}}), (R{404, "插件不存在"}));  // shared with its organisation only
    EXPECT_EQ(enable(5, {{"enabled", true}}).first, 400);                // no sender domains
    EXPECT_EQ(enable(5, {{"enabled", false}}).first, 200);               // switching off needs none

    // no longer public: on again while on, then off, then on again is 404
    EXPECT_EQ(enable(2, {{"enabled", true}}).first, 200);
    // The order matters. The seeded row names nobody in "enabled_by"; the repeated switch-on above
    // enters kMe, and the one who switched a plug-in on may switch it off as a plain member.
    EXPECT_EQ(enable(2, {{"enabled", false}}).first, 200);
    EXPECT_EQ(enable(2, {{"enabled", true}}), (R{404, "插件不存在"}));

    // Following answers 400 for a well-formed id without a plug-in, where the switch answers 404.
    // Only the malformed id in the last check, one digit short, gives 404 here.
    EXPECT_EQ(follow(scene_id(99)), (R{400, "插件不存在"}));
    EXPECT_EQ(follow(scene_id(1)), (R{400, "本账户的插件改完立刻生效，不用跟版本"}));
    // Plug-in 2 is switched off by now, yet the answer speaks of a missing new version and not of
    // switching on first, so that check comes earlier. Plug-in 4 passes it and stops at the next.
    EXPECT_EQ(follow(scene_id(2)), (R{400, "没有可跟的新版本"}));
    EXPECT_EQ(follow(scene_id(4)), (R{400, "先启用再跟新版本"}));
    EXPECT_EQ(follow("5c000000-0000-4000-8000-00000000001"), (R{404, "插件不存在"}));
}

TEST_F(Switching, ViewersAreRefusedAndTwoSwitchOnsAtOnceMakeOneRow) {
    enter_as("viewer");
    world.gw.seed("user_scenes", {scene(1, false, "draft")});
    EXPECT_EQ(refusal(call("PATCH", "user-scenes/" + scene_id(1) + "/enable", {{"enabled", true}})),
              (std::pair<int, std::string>{403, "只读权限不能创建或启用插件"}));

    become("member");
    // the other request's row lands between this one's read and its insert:
    // the read finds none, the insert clashes with the unique key
    bool first_read = true;
    // The rule runs for each request to this table and returns the test that decides which rows
    // the request gets to see.
    world.gw.row_rule("team_user_scene_enables", [&](const testsupport::Logged& request) -> testsupport::Gateway::RowTest {
        // `std::exchange` yields true once and false from then on. It is reached only for a GET,
        // so a write does not use up the first read.
        if (request.method != "GET" || !std::exchange(first_read, false)) return [](const json&) { return true; };
        // Seeded while the read is being answered, so the row is in place before the insert. It is
        // off, so the final "enabled" can be true only if the clash led to an update.
        world.gw.seed("team_user_scene_enables", {{{"id", "5f000000-0000-4000-8000-0000000000ff"}, {"team_id", kTeam},
                                                   {"scene_id", scene_id(1)}, {"enabled", false}}});
        // Hides every row from this one read, the new one included.
        return [](const json&) { return false; };
    });
    EXPECT_EQ(refusal(call("PATCH", "user-scenes/" + scene_id(1) + "/enable", {{"enabled", true}})).first, 200);
    auto rows = switch_rows();
    // The clash ends in a normal 200 with the other request's row taken over, not in an error or a
    // second row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["enabled"], true);
    EXPECT_EQ(rows[0]["enabled_by"], kMe);
}

TEST_F(Switching, BackfillReadsPagesOfFiveHundredAtMostTen) {
    enter_as("member");
    auto r = remote();
    const auto pages = [&] { return world.gw.log_for(world.gw.table_path("email_messages")).size(); };
    std::vector<json> rows;
    // Every second mail matches the domain. All 6000 lie within two hours, far inside the 30 days,
    // so only the limit on pages can cut the count.
    for (int i = 0; i < 6000; ++i)
        rows.push_back({{"id", mail_id(i)}, {"organization_id", kOrg}, {"team_id", kTeam},
                        {"sender_address", i % 2 ? "a@acme.example" : "a@other.example"},
                        {"received_at", ago(std::chrono::seconds(60 + i))},
                        {"handling_state", i % 4 == 1 ? "done" : i % 4 == 3 ? "no_action" : "open"},
                        {"state_actor_type", i % 8 == 3 ? "user" : "ai"}});
    world.gw.seed("email_messages", rows);
    auto ten = switching::backfill_summary(r, definition(), 30);
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(pages(), 10u);
    // Ten pages of 500 read 5000 mails, half of them from acme.example. The domain is matched
    // after reading, so mails that do not match use up the pages too.
    EXPECT_EQ(ten->matched, 2500);
    // Of 5000 mails, one in four is "done", which counts although "ai" set it: 1250. Another one
    // in four is "no_action", which counts only when a user set it, one in eight: 625.
    EXPECT_EQ(ten->decided, 1250 + 625);

    // exactly 500 matching mails: a second, empty page is read
    world.gw.update("email_messages", [](std::vector<json>& all) {
        // A full page does not tell whether more mail follows, so 500 matches cost one more read.
        all.resize(500);
        for (auto& m : all) m["sender_address"] = "a@acme.example";
    });
    const auto before = pages();
    auto two = switching::backfill_summary(r, definition(), 30);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->matched, 500);
    EXPECT_EQ(pages() - before, 2u);
}

TEST_F(Switching, OlderSamplesCountOutsideTheWindowOnly) {
    enter_as("member");
    // Five seconds of slack keep the mail inside the window while the test runs.
    mail(1, {{"received_at", ago(std::chrono::hours(24 * 30) - std::chrono::seconds(5))}});  // just inside
    mail(2, {{"received_at", ago(std::chrono::hours(24 * 31))}, {"handling_state", "done"}});
    mail(3, {{"received_at", nullptr}});
    mail(4, {{"received_at", ago(std::chrono::hours(24 * 40))}, {"sender_address", "x@other.example"}});  // no longer matched
    mail(5, {{"received_at", ago(std::chrono::hours(24 * 40))}, {"team_id", kOtherTeam}});               // another team
    // Mail 1 is a sample too, but it is already counted as matched and must not count again as
    // older.
    json def = definition({{"sampleEmailIds", {mail_id(1), mail_id(2), mail_id(3), mail_id(4), mail_id(5)}}});
    auto b = switching::backfill_summary(remote(), def, 30);
    ASSERT_TRUE(b) << b.error().message;
    // "older" is 2 for mail 2 and for mail 3, which has no date; mails 4 and 5 drop out. "decided"
    // covers the older samples as well: its 1 is mail 2.
    EXPECT_EQ(switching::to_json(*b), (json{{"days", 30}, {"matched", 1}, {"older", 2}, {"decided", 1}}));
}

TEST_F(Switching, QueueSamplesQueuesOneClaimPerEligibleMailOfTheTeam) {
    enter_as("member");
    auto s = scene(1, false, "draft",
                   definition({{"sampleEmailIds", {mail_id(1), mail_id(2), mail_id(3), mail_id(4), mail_id(5)}}}));
    world.gw.seed("user_scenes", {s, scene(2, true)});
    mail(1);
    mail(2, {{"ai_processed_at", nullptr}});          // not screened yet
    mail(3, {{"team_id", kOtherTeam}});                // another team's mail
    mail(4, {{"sender_address", "x@other.example"}});  // no longer matched
    // Having no mailbox does not rule a mail out; its job carries the null on.
    mail(5, {{"mailbox_id", nullptr}});
    auto r = remote();

    // A key without "us:", one with a malformed id and a plug-in without samples all succeed with
    // nothing queued, so a caller need not sort them out beforehand.
    for (const std::string& app : std::vector<std::string>{"bills", "us:abc", "us:" + scene_id(2)}) EXPECT_TRUE(switching::queue_samples(r, app, {}));
    EXPECT_TRUE(jobs("work_claim").empty());

    // The pairs are team and run id. Only the pair of the entered team is used, wherever it stands
    // in the list.
    ASSERT_TRUE(switching::queue_samples(r, "us:" + scene_id(1), {{kOtherTeam, "run-other"}, {kTeam, "run-team"}}));
    auto queued = jobs("work_claim");
    ASSERT_EQ(queued.size(), 2u);
    // The key joins run and mail, so within one run a mail has one key, while a later run can
    // claim it again.
    EXPECT_EQ(queued[0]["dedupe_key"], "work-scene:run-team:" + mail_id(1));
    EXPECT_EQ(queued[1]["dedupe_key"], "work-scene:run-team:" + mail_id(5));
    EXPECT_TRUE(queued[1]["mailbox_id"].is_null());
    EXPECT_EQ(queued[0]["payload"], (json{{"reason", "scene_enabled"}}));
    EXPECT_EQ(queued[0]["priority"], 5);
    EXPECT_EQ(queued[0]["max_attempts"], 5);

    // without pairs one new run id per call: new keys
    ASSERT_TRUE(switching::queue_samples(r, "us:" + scene_id(1), {}));
    queued = jobs("work_claim");
    ASSERT_EQ(queued.size(), 4u);
    const auto key = queued[2]["dedupe_key"].get<std::string>();
    EXPECT_TRUE(key.starts_with("work-scene:") && key.ends_with(mail_id(1)) && key != "work-scene:run-team:" + mail_id(1));
    // Up to the last colon the key holds the run id, so equal beginnings prove that both mails of
    // the call share one run.
    EXPECT_EQ(key.substr(0, key.rfind(':')), queued[3]["dedupe_key"].get<std::string>().substr(0, key.rfind(':')));

    // the first failed call ends the queue
    world.gw.inject(testsupport::Fault::status(world.gw.table_path("rpc/enqueue_worker_job"), 500, {{"message", "down"}}));
    const auto before = world.gw.log_for(world.gw.table_path("rpc/enqueue_worker_job")).size();
    EXPECT_FALSE(switching::queue_samples(r, "us:" + scene_id(1), {}));
    // Two mails qualify, so a queue that went on after the failure would have made two calls.
    EXPECT_EQ(world.gw.log_for(world.gw.table_path("rpc/enqueue_worker_job")).size(), before + 1);
    EXPECT_EQ(jobs("work_claim").size(), 4u);
}

TEST_F(Switching, SwitchingOnQueuesTheSamplesAndAfterSamplesSavedOnlyWhenOn) {
    enter_as("member");
    world.gw.seed("user_scenes", {scene(1, false, "draft", definition({{"sampleEmailIds", {mail_id(1), mail_id(2)}}}))});
    mail(1);
    mail(2);
    auto r = remote();
    // Saving samples queues nothing unless the switch row exists and is on; both ways of being off
    // are tested, here without a row and at the end with one.
    switching::after_samples_saved(r, scene_id(1));  // no switch row
    EXPECT_TRUE(jobs("work_claim").empty());
    auto answer = ok(call("PATCH", "user-scenes/" + scene_id(1) + "/enable", {{"enabled", true}}));
    // Both samples are an hour old and open, so they count as matched and neither as older nor as
    // decided.
    EXPECT_EQ(answer["backfill"], (json{{"days", 30}, {"matched", 2}, {"older", 0}, {"decided", 0}}));
    EXPECT_EQ(jobs("work_claim").size(), 2u);
    EXPECT_EQ(answer["item"]["enabled"], true);
    EXPECT_TRUE(answer["item"]["versionId"].is_null());  // an own plug-in is never pinned
    switching::after_samples_saved(r, scene_id(1));
    // Two more jobs for the same two mails: each save is a run of its own, so the keys from
    // switching on do not hold them back.
    EXPECT_EQ(jobs("work_claim").size(), 4u);
    ok(call("PATCH", "user-scenes/" + scene_id(1) + "/enable", {{"enabled", false}}));
    switching::after_samples_saved(r, scene_id(1));
    EXPECT_EQ(jobs("work_claim").size(), 4u);
}

}  // namespace switching_tests
}  // namespace tidepost::scenes
