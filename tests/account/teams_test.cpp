// Team and invitation routes against the gateway stand-in's account
// workflows: what is sent, how replies come back, the one retry after a
// refused space, and the desktop's own resets around archiving and joining.
#include "account/teams.hpp"

#include "account/shell.hpp"
#include "server/session.hpp"
#include "support/accounts.hpp"
#include "support/api_state.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tidepost;
using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

namespace {

class Teams : public ::testing::Test, public ts::AliceWorld {
protected:
    // Names of the desktop resets in the order they ran. An empty list means that no reset was
    // reported.
    std::vector<std::string> steps;

    void SetUp() override {
        // The observer is registered without reference to any one state object and captures this
        // fixture, so TearDown has to replace it. Otherwise a later reset would write into a
        // destroyed vector.
        account::shell::set_reset_observer([this](std::string_view s) { steps.emplace_back(s); });
    }
    void TearDown() override { account::shell::set_reset_observer({}); }

    static api::http::Req req(std::string method, std::string body = "", std::map<std::string, std::string> query = {}) {
        return bare_request(std::move(method), std::move(body), std::move(query));
    }

    std::vector<json> sent(const char* workflow) { return gw.workflow_bodies(workflow); }
    // What the workflow saw apart from the members the authed call adds.
    static json own_members(json body) {
        // The body is taken by value, so the recorded one stays intact. Erasing a key that is
        // absent does nothing, which matters for space_id: it is not sent while no space is
        // remembered.
        body.erase("access_token");
        body.erase("space_id");
        return body;
    }
    // Alice as the cast has her, minus one team.
    void without_team(const char* team) {
        // A copy of the first cast account, edited here and handed back to accounts below, so the
        // cast's JSON itself does not change.
        auto alice = ts::cast_json()["accounts"][0];
        auto& teams = alice["teams"];
        for (auto it = teams.begin(); it != teams.end(); ++it)
            if ((*it)["id"] == team) {
                // Erasing invalidates the loop's iterator, so the loop must stop here. At most one
                // entry is removed.
                teams.erase(it);
                break;
            }
        accounts.add(alice);
    }
    // Empty when no team is remembered, which the tests treat as being in the personal space.
    std::optional<std::string> space_file() const { return account::shell::active_space_id(st.db); }
    bool cache_file() const { return std::filesystem::exists(account::shell::beside(st.db, "shell.json")); }
};

TEST_F(Teams, BodiesSentForEachMethod) {
    ASSERT_TRUE(account::teams::teams(st, req("GET")));
    // Neither an array nor an empty body is refused. Both are sent on as an empty object, as
    // bodies 1 and 2 show below.
    ASSERT_TRUE(account::teams::teams(st, req("POST", "[1, 2]")));
    ASSERT_TRUE(account::teams::teams(st, req("POST")));
    (void)account::teams::teams(st, req("DELETE"));
    (void)account::teams::teams(st, req("DELETE", "", {{"teamId", " t-1 "}, {"profileId", "p-2"}}));
    auto bodies = sent("desktop-teams");
    // An ASSERT, because the lines below index up to bodies[4] and a short vector would be read
    // out of bounds.
    ASSERT_EQ(bodies.size(), 5u);
    EXPECT_EQ(own_members(bodies[0]), json({{"method", "GET"}, {"body", json::object()}}));
    EXPECT_EQ(own_members(bodies[1]), json({{"method", "POST"}, {"body", json::object()}}));
    EXPECT_EQ(own_members(bodies[2]), json({{"method", "POST"}, {"body", json::object()}}));
    // A DELETE takes its ids from the query, not the body. Missing ones are sent as empty strings,
    // and given ones are trimmed, so " t-1 " arrives as "t-1" in the next check.
    EXPECT_EQ(own_members(bodies[3]), json({{"method", "DELETE"}, {"body", {{"teamId", ""}, {"profileId", ""}}}}));
    EXPECT_EQ(own_members(bodies[4]), json({{"method", "DELETE"}, {"body", {{"teamId", "t-1"}, {"profileId", "p-2"}}}}));
    EXPECT_EQ(bodies[0]["access_token"], *accounts.access_token_of("alice@example.com"));

    auto created = account::teams::teams(st, req("POST", R"({"name": "客服"})"));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->as_json()->value["team"]["name"], "客服");
    (void)account::teams::invite(st, req("POST", R"({"email": "bob@example.com"})"));
    // An invitation is sent with its body alone; unlike the teams calls, it carries no method
    // member.
    EXPECT_EQ(own_members(sent("desktop-team-invite").at(0)), json({{"body", {{"email", "bob@example.com"}}}}));
}

// A newcomer's account, made by its first sign-in: the team dialog may
// create, the new team can be entered, and the rail's "Mine" leads back.
class NewAccount : public ::testing::Test, public ts::SignedInWorld {};

TEST_F(NewAccount, CreatesATeamEntersItAndGoesBackToItsOwnSpace) {
    ASSERT_TRUE(sign_in("new@x.com"));
    auto listed = account::teams::teams(state, request("GET", "teams"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->as_json()->value["canCreateTeams"], true);

    auto made = account::teams::teams(state, request("POST", "teams", {{"name", " 客服 "}, {"teamType", "sales"}}));
    ASSERT_TRUE(made);
    // The default turns a missing teamId into an empty string, so the next line fails cleanly
    // instead of an exception being thrown.
    const auto team = made->as_json()->value.value("teamId", "");
    ASSERT_FALSE(team.empty());
    ASSERT_TRUE(account::shell::switch_space(state, json{{"spaceId", team}}.dump()));
    auto inside = account::shell::fetch_account(state);
    // Both the fetch and its active space can be empty, so both are checked before the
    // dereferences that follow.
    ASSERT_TRUE(inside && inside->active());
    EXPECT_EQ(inside->active()->id, team);
    EXPECT_EQ(inside->active()->team_type, "sales");
    // The way back below needs this id, so the personal space must still be reported while a team
    // is active.
    ASSERT_TRUE(inside->personal_space);

    auto back = account::shell::switch_space(state, json{{"spaceId", inside->personal_space->id}}.dump());
    ASSERT_TRUE(back) << back.error().message;
    // Entering the personal space stores no id but clears the remembered one. The fetch below then
    // has to arrive at the personal space with nothing remembered.
    EXPECT_FALSE(account::shell::active_space_id(state.db));
    auto home = account::shell::fetch_account(state);
    ASSERT_TRUE(home && home->active());
    EXPECT_EQ(home->active()->id, inside->personal_space->id);
}

TEST_F(Teams, RepliesReachThePageWithTheirStatus) {
    // When body is set, the reply must come through with that status and exactly that JSON. When
    // it is nullopt, the call must fail and message is compared instead; message is unused in the
    // first kind.
    struct Case {
        const char* name;
        ts::Answer reply;
        int status;
        std::optional<json> body;   // answered as it is
        const char* message;        // or failed with this message
    };
    // A plain 409 passes through, while an array or a 500 becomes a 502 with the general text. A
    // known code turns even a 200 into a failure: NO_WORKSPACE gives 403, and AUTH_UNAVAILABLE
    // keeps its 409. The default text for NO_WORKSPACE replaces only a missing error; an empty one
    // stays empty.
    const Case cases[] = {
        {"4xx without code", ts::Answer::json({{"success", false}, {"error", "名字重复"}}, 409), 409,
         json{{"success", false}, {"error", "名字重复"}}, ""},
        {"array body", ts::Answer::json(json::array(), 200), 502, std::nullopt, "tidepost 服务暂时不可用，请稍后再试"},
        {"5xx", ts::Answer::json({{"error", "坏了"}}, 500), 502, std::nullopt, "tidepost 服务暂时不可用，请稍后再试"},
        {"no workspace without error", ts::Answer::json({{"code", "NO_WORKSPACE"}}, 200), 403, std::nullopt,
         "你不能进入这个空间"},
        {"no workspace with empty error", ts::Answer::json({{"code", "NO_WORKSPACE"}, {"error", ""}}, 200), 403,
         std::nullopt, ""},
        {"auth unavailable", ts::Answer::json({{"code", "AUTH_UNAVAILABLE"}, {"error", "稍后"}}, 409), 409,
         std::nullopt, "稍后"},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, since all cases share the same assertion lines.
        SCOPED_TRACE(c.name);
        gw.on_workflow("desktop-teams", c.reply);
        auto r = account::teams::teams(st, req("PATCH", R"({"teamId": "x"})"));
        if (c.body) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->as_json()->status, c.status);
            EXPECT_EQ(r->as_json()->value, *c.body);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().status, c.status);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

// One name per person, the profile's: Alice after she renamed herself in
// "My info", a colleague by the profile's name rather than the account's.
TEST_F(Teams, MembersAreNamedByTheirProfiles) {
    // Carol's account name differs from the display name seeded for her profile, so the result
    // shows which of the two was used.
    accounts.add(json{{"email", "carol@example.com"},
                      {"profileId", "p-carol"},
                      {"name", "团队成员"},
                      {"code", "123456"},
                      {"teams", {{{"id", ts::kTeamA1}, {"organizationId", "org-a"}, {"name", "销售一组"},
                                  {"teamType", "general"}, {"chainRole", "member"}, {"tenantRole", "member"}}}}});
    gw.seed("profiles", {{{"id", "p-alice"}, {"display_name", "艾丽丝"}, {"email", "alice@example.com"}},
                         {{"id", "p-carol"}, {"display_name", "李华"}, {"email", "carol@example.com"}}});
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA1));
    auto r = account::teams::teams(st, req("GET"));
    ASSERT_TRUE(r);
    std::map<std::string, std::string> names;
    // Members are keyed by profile id, so their order in the reply does not matter. Someone
    // missing from the list reads as an empty name below and fails the comparison.
    for (const auto& m : r->as_json()->value["tenantMembers"]) names[m.value("profile_id", "")] = m.value("name", "");
    EXPECT_EQ(names["p-alice"], "艾丽丝");
    EXPECT_EQ(names["p-carol"], "李华");
    auto shell = account::shell::shell(st);
    ASSERT_TRUE(shell);
    // The shell has to agree with the member list, although it is built by a different call.
    EXPECT_EQ(shell->as_json()->value["user"]["name"], "艾丽丝");
}

TEST_F(Teams, ARefusedSpaceIsRetriedExactlyOnceAfterTheShellIsRebuilt) {
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA1));
    // This answer refuses every call, the retry included, so a retry without a limit would show up
    // in the counts below.
    gw.on_workflow("desktop-teams",
                   ts::Answer::json({{"success", false}, {"code", "SPACE_FORBIDDEN"}, {"error", "你已不在这个团队"}}, 403));
    auto r = account::teams::teams(st, req("GET"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().message, "你已不在这个团队");
    // The first call and one retry make two, with a single shell rebuild between them. The second
    // refusal is what the caller gets.
    EXPECT_EQ(sent("desktop-teams").size(), 2u);
    EXPECT_EQ(gw.log_for(gw.workflow_path("desktop-shell")).size(), 1u);

    // Refused while nothing is remembered: no rebuild, no retry.
    gw.clear_log();
    account::shell::save_active_space_id(st.db, std::nullopt);
    ASSERT_FALSE(account::teams::teams(st, req("GET")));
    // The log was cleared above, so this counts only the call just made.
    EXPECT_EQ(sent("desktop-teams").size(), 1u);
    EXPECT_TRUE(gw.log_for(gw.workflow_path("desktop-shell")).empty());
}

TEST_F(Teams, TheRetryRunsInTheSpaceTheServerChose) {
    // Alice was removed from team A1; the space file still names it.
    without_team(ts::kTeamA1);
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA1));
    // The answer depends on the space sent: team A1 is refused and anything else, including no
    // space at all, succeeds. The retry can therefore only pass if it stops sending the old id.
    gw.on_workflow("desktop-teams", [](const ts::Call& c) {
        if (c.body.value("space_id", "") == ts::kTeamA1)
            return ts::Answer::json({{"success", false}, {"code", "SPACE_FORBIDDEN"}}, 403);
        return ts::Answer::json({{"success", true}, {"teams", json::array()}});
    });
    auto r = account::teams::teams(st, req("GET"));
    ASSERT_TRUE(r) << r.error().message;
    auto bodies = sent("desktop-teams");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_FALSE(bodies[1].contains("space_id"));  // the rebuild fell back to the personal space
    // The rebuild also forgets the stale id, so later calls do not start with the same refusal.
    EXPECT_EQ(space_file(), std::nullopt);
}

TEST_F(Teams, ArchivingTheActiveTeamResetsTheDesktop) {
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA1));
    // Fetching the shell writes the cache file, so its absence after the DELETE proves that it was
    // removed.
    ASSERT_TRUE(account::shell::shell(st));
    ASSERT_TRUE(cache_file());
    auto r = account::teams::teams(st, req("DELETE", "", {{"teamId", ts::kTeamA1}}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->as_json()->value["archivedCurrentTeam"], true);
    EXPECT_EQ(space_file(), std::nullopt);
    EXPECT_FALSE(cache_file());
    // The comparison covers order as well as content, so moving a reset step breaks this test.
    EXPECT_EQ(steps, (std::vector<std::string>{"tray", "tidy", "mailboxes", "sync"}));
}

TEST_F(Teams, OnlyATrueArchivedCurrentTeamOnADeleteResets) {
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA1));
    // Each half meets one condition and misses the other. Here the method is DELETE but the flag
    // is the string "true"; below the flag is a real true but the method is PATCH. Neither may
    // reset anything.
    gw.on_workflow("desktop-teams", ts::Answer::json({{"success", true}, {"archivedCurrentTeam", "true"}}));
    ASSERT_TRUE(account::teams::teams(st, req("DELETE", "", {{"teamId", ts::kTeamA1}})));
    gw.on_workflow("desktop-teams", ts::Answer::json({{"success", true}, {"archivedCurrentTeam", true}}));
    ASSERT_TRUE(account::teams::teams(st, req("PATCH", "{}")));
    EXPECT_EQ(space_file(), std::optional<std::string>(ts::kTeamA1));
    EXPECT_TRUE(steps.empty());
}

TEST_F(Teams, AcceptingAnInvitationEntersTheTeam) {
    // Alice has to be outside team B1 first, so that the invitation is what brings her in.
    without_team(ts::kTeamB1);
    const auto id = accounts.invite("alice@example.com", {ts::kTeamB1, "org-b", "财务", "general", "member", {}});
    auto listed = account::teams::invitations(st, req("GET"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->as_json()->value["invitations"].size(), 1u);
    // The listing sends its language beside the method and, unlike the teams calls, no body
    // member.
    EXPECT_EQ(own_members(sent("desktop-invitations")[0]), json({{"method", "GET"}, {"lang", "zh"}}));

    // Writes the shell cache, so that the check further down can see it disappear.
    ASSERT_TRUE(account::shell::shell(st));
    auto r = account::teams::accept_invitation(st, req("POST", json{{"invitationId", id}}.dump()));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->as_json()->value, json({{"success", true}}));  // the team id stays on the desktop
    EXPECT_EQ(space_file(), std::optional<std::string>(ts::kTeamB1));
    EXPECT_FALSE(cache_file());
    // Joining reports as many reset steps as archiving the active team does.
    EXPECT_EQ(steps.size(), 4u);
    // The next shell fetch finds her in the team she joined.
    auto shell = account::shell::shell(st);
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->as_json()->value["activeTeamId"], ts::kTeamB1);
}

TEST_F(Teams, AcceptanceWithoutATeamIdKeepsTheRememberedSpace) {
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA1));
    // Success without a teamId names no space to enter, so A1 stays remembered, yet the four reset
    // steps still run.
    gw.on_workflow("desktop-invitations", ts::Answer::json({{"success", true}}));
    ASSERT_TRUE(account::teams::accept_invitation(st, req("POST", "{}")));
    EXPECT_EQ(space_file(), std::optional<std::string>(ts::kTeamA1));
    EXPECT_EQ(steps.size(), 4u);

    // Drops the four steps recorded above, so the final check speaks only for the two replies
    // below.
    steps.clear();
    // Neither reply counts as an acceptance: the first has success but status 201, the second has
    // a teamId but no success member. Both pass through unchanged, teamId included, and trigger no
    // reset.
    for (auto reply : {ts::Answer::json({{"success", true}, {"teamId", ts::kTeamB1}}, 201),
                       ts::Answer::json({{"teamId", ts::kTeamB1}})}) {
        gw.on_workflow("desktop-invitations", reply);
        auto r = account::teams::accept_invitation(st, req("POST", "{}"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->as_json()->value["teamId"], ts::kTeamB1);
    }
    EXPECT_TRUE(steps.empty());
}

TEST_F(Teams, PendingInvitationsWhenTheServerFails) {
    gw.on_workflow("desktop-invitations", ts::Answer::json({{"error", "坏了"}}, 500));
    auto r = account::teams::invitations(st, req("GET"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_json()->value, json({{"invitations", json::array()}}));
    // The page sees only an empty list, so the log is where the failure can be noticed.
    EXPECT_NE(ts::log_text().find("[INVITATIONS] 查询待接受的邀请失败：tidepost 服务暂时不可用，请稍后再试"),
              std::string::npos);

    // Saving no session signs the user out. That error is not turned into an empty list as the 500
    // was: the page gets a 401 with a code telling it that a login is needed.
    st.session->save(std::nullopt);
    auto out = account::teams::invitations(st, req("GET"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().status, 401);
    EXPECT_EQ(out.error().code, std::optional<std::string>("login_required"));
}

}  // namespace
