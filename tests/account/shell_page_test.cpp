// The page's shell answer and the extras route: the cached and the fresh
// branch, the permissions derived from the active space, and the enabled
// apps with the AI points.
#include "account/shell.hpp"

#include "api/route.hpp"
#include "server/session.hpp"
#include "support/accounts.hpp"
#include "support/api_state.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tidepost;
using nlohmann::json;
namespace ts = tidepost::testsupport;

namespace {

// Two ways in: get() takes the whole path through session, gateway and cache, while account() with
// present() parses a literal account and shows it without fetching one, which suits the tests of
// derived fields.
class ShellPage : public ::testing::Test, public ts::AliceWorld {
protected:

    // Without a query the request takes the fresh branch; a test passes cached to ask for the
    // other one.
    api::http::Req get_req(std::map<std::string, std::string> query = {}) {
        api::http::Req r;
        r.method = "GET";
        r.segments = {"desktop", "shell"};
        r.query_params = std::move(query);
        return r;
    }
    // Counts from the last clear_log() on, so clear the log first to measure a single step.
    std::size_t shell_calls() const { return gw.log_for(gw.workflow_path("desktop-shell")).size(); }

    // A parse error is recorded as a failure and an empty account takes its place, so the missing
    // value is not read.
    static account::shell::Account account(const std::string& text) {
        auto a = account::shell::parse_account(text);
        EXPECT_TRUE(a) << a.error();
        return a ? *a : account::shell::Account{};
    }
    // The local database still plays a part here: its mailboxes and the extras file beside it feed
    // the answer.
    json present(const account::shell::Account& a) {
        auto r = account::shell::present(st, a, false);
        EXPECT_TRUE(r) << r.error().message;
        return r ? r->as_json()->value : json();
    }
    // Writes to the local database, not to the gateway's table of the same name.
    void local_mailbox(const char* id, const char* email) {
        auto c = st.db.conn();
        ASSERT_TRUE(c->execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) VALUES (?1, ?2, 't', 't')",
                               id, email));
    }
};

// The json type keeps object keys sorted, so the names come out in alphabetical order. A member
// added to the answer or dropped from it fails this comparison.
TEST_F(ShellPage, FreshAnswerHasTheNineteenMembers) {
    auto r = account::shell::get(st, get_req());
    ASSERT_TRUE(r) << r.error().message;
    const auto& v = r->as_json()->value;
    std::vector<std::string> names;
    for (auto it = v.begin(); it != v.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"accountEmails", "activeTeamId", "activeTeamType", "activeTenantId",
                                               "aiGuidancePending", "aiPointsAvailable", "aiServiceReady",
                                               "canActInSpace", "canCreateTeams", "canManageBilling", "canManageTeam",
                                               "canManageTenant", "enabledAppIds", "inboxPushDelayMs", "isPlatformAdmin",
                                               "onboarding", "spaces", "teamWorkflowEnabled", "user"}));
    EXPECT_EQ(v["activeTeamId"], ts::kPersonalA);
    EXPECT_EQ(v["activeTenantId"], "org-a");
    EXPECT_EQ(v["aiServiceReady"], true);
    EXPECT_EQ(v["onboarding"], json({{"done", 0}, {"next", "mailbox"}, {"total", 2}}));
    EXPECT_EQ(v["spaces"].size(), 4u);
    // A fresh answer also leaves the cache file that the cached branch and the fallback read.
    EXPECT_TRUE(std::filesystem::exists(account::shell::beside(st.db, "shell.json")));
}

TEST_F(ShellPage, CachedBranchNeedsTheSignInAndTheCacheButNoNetwork) {
    // Signed in, but nothing has been fetched yet, so there is no cache to serve.
    EXPECT_EQ(account::shell::get(st, get_req({{"cached", "1"}})).error().status, 404);
    EXPECT_EQ(account::shell::get(st, get_req({{"cached", "1"}})).error().message, "本机还没有外壳缓存");
    ASSERT_TRUE(account::shell::get(st, get_req()));
    // Cleared so that the requests counted below belong to the calls that follow.
    gw.clear_log();
    // Spaces around the value are trimmed, so this still takes the cached branch.
    auto cached = account::shell::get(st, get_req({{"cached", " 1 "}}));
    ASSERT_TRUE(cached);
    // The checklist is counted on the gateway, so an answer made without the network leaves it
    // null.
    EXPECT_EQ(cached->as_json()->value["onboarding"], nullptr);
    EXPECT_EQ(gw.request_count(), 0u);
    // Any other value takes the fresh branch.
    ASSERT_TRUE(account::shell::get(st, get_req({{"cached", "true"}})));
    EXPECT_EQ(shell_calls(), 1u);

    st.session->save(std::nullopt);
    // The sign-in is needed on both branches: signed out, cached=1 gives a 401 just like the plain
    // request, not a 404 or an old answer.
    for (auto q : {std::map<std::string, std::string>{{"cached", "1"}}, std::map<std::string, std::string>{}}) {
        auto r = account::shell::get(st, get_req(q));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 401);
        EXPECT_EQ(r.error().code, std::optional<std::string>("login_required"));
        EXPECT_EQ(r.error().message, "请先登录");
    }
}

// A 500 from the workflow is bridged by the account cached from the first call. The page keeps its
// space, and only the onboarding part is missing.
TEST_F(ShellPage, UnreachableGatewayFallsBackToTheCacheWithoutOnboarding) {
    ASSERT_TRUE(account::shell::get(st, get_req()));
    gw.on_workflow("desktop-shell", ts::Answer::json({{"code", "DOWN"}}, 500));
    auto r = account::shell::get(st, get_req());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->as_json()->value["onboarding"], nullptr);
    EXPECT_EQ(r->as_json()->value["activeTeamId"], ts::kPersonalA);

    // Without a cache there is nothing to fall back on, and the failure comes through as 502.
    account::shell::clear_cache(st);
    auto none = account::shell::get(st, get_req());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status, 502);
}

// An invalid session must not be bridged by the cache as an outage is, or data of an ended session
// would stay on show. The 401 is passed on and the local files go.
TEST_F(ShellPage, AnInvalidSessionDeletesTheCacheFiles) {
    // Puts a team id in the space file, so that its absence at the end means it was deleted.
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA1));
    ASSERT_TRUE(account::shell::get(st, get_req()));
    gw.on_workflow("desktop-shell", ts::Answer::json({{"success", false}, {"code", "SESSION_INVALID"}}, 401));
    auto r = account::shell::get(st, get_req());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 401);
    for (const char* ext : {"shell.json", "shell-extras.json", "space"})
        EXPECT_FALSE(std::filesystem::exists(account::shell::beside(st.db, ext))) << ext;
}

// Values from 1 to 60 seconds are turned into milliseconds. Outside that range the default of 5000
// applies, not the nearest limit: 61 gives 5000, not 60000.
TEST_F(ShellPage, PushDelayFromTheAccount) {
    const std::pair<const char*, int> cases[] = {{"30", 30000}, {"60", 60000}, {"1", 1000}, {"0", 5000}, {"61", 5000}, {"null", 5000}};
    for (const auto& [seconds, ms] : cases) {
        SCOPED_TRACE(seconds);
        // The value is spliced in as raw JSON, so "null" arrives as a real null and not as a
        // string.
        auto a = account(std::string(R"({"profileId":"p","user":null,"personalSpace":{"id":"s","organizationId":"o","teamType":"general","role":null},"inboxPushDelaySeconds":)") +
                         seconds + "}");
        EXPECT_EQ(present(a)["inboxPushDelayMs"], ms);
    }
}

TEST_F(ShellPage, PermissionsFollowTheActiveSpace) {
    // Only a personal space: it is active, as its own team's admin.
    auto v = present(account(R"({"profileId":"p","user":null,"personalSpace":{"id":"s","organizationId":"o","teamType":"general","role":"owner"}})"));
    EXPECT_EQ(v["activeTeamId"], "s");
    EXPECT_EQ(v["canManageTeam"], true);
    EXPECT_EQ(v["canActInSpace"], true);
    EXPECT_EQ(v["canManageTenant"], true);
    EXPECT_EQ(v["canManageBilling"], true);
    EXPECT_EQ(v["canCreateTeams"], true);
    EXPECT_EQ(v["spaces"], json::array({{{"id", "s"}, {"name", "我的"}, {"organizationId", "o"}, {"relationship", "personal"}, {"teamType", "general"}}}));

    // An admin of the personal organisation manages the tenant but not the billing, which took the
    // owner role above.
    v = present(account(R"({"profileId":"p","user":null,"personalSpace":{"id":"s","organizationId":"o","teamType":"general","role":"admin"},
                            "activeSpace":{"id":"s","organizationId":"o","spaceKind":"personal"}})"));
    EXPECT_EQ(v["canManageTenant"], true);
    EXPECT_EQ(v["canManageBilling"], false);

    // A team space where the user is a plain member; the personal role still decides team creation.
    v = present(account(R"({"profileId":"p","user":null,"personalSpace":{"id":"s","organizationId":"o","teamType":"general","role":"owner"},
                            "activeSpace":{"id":"t","organizationId":"o2","teamType":"trade","spaceKind":"team","chainRole":"member","tenantRole":"member"}})"));
    EXPECT_EQ(v["activeTeamType"], "trade");
    EXPECT_EQ(v["canManageTeam"], false);
    EXPECT_EQ(v["canActInSpace"], true);
    EXPECT_EQ(v["canManageTenant"], false);
    EXPECT_EQ(v["canCreateTeams"], true);

    // A viewer may look but not act. With no personal space in the account there is also no role
    // that would allow creating teams.
    v = present(account(R"({"profileId":"p","user":null,"activeSpace":{"id":"t","organizationId":"o2","spaceKind":"team","chainRole":"viewer"}})"));
    EXPECT_EQ(v["canActInSpace"], false);
    EXPECT_EQ(v["canCreateTeams"], false);

    // Calls the function directly, because the helper would record the expected error as a test
    // failure.
    auto none = account::shell::present(st, account(R"({"profileId":"p","user":null})"), false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status, 403);
    EXPECT_EQ(none.error().message, "这个账号还没有能进的空间：没有个人空间，也没有加入任何团队");
}

TEST_F(ShellPage, AccountEmailsAddLocalMailboxesOnce) {
    local_mailbox("m1", "b@example.com");
    local_mailbox("m2", "c@example.com");
    local_mailbox("m3", "A@example.com");
    auto v = present(account(R"({"profileId":"p","user":null,"accountEmails":["a@example.com","b@example.com"],
                                 "personalSpace":{"id":"s","organizationId":"o","teamType":"general"}})"));
    EXPECT_EQ(v["accountEmails"], json({"a@example.com", "b@example.com", "A@example.com", "c@example.com"}));
}

TEST_F(ShellPage, EnabledAppsAreTheDesktopOnesOfTheActiveOrganisation) {
    // Filters and nothing more: order and repeats are kept, and ids must match exactly, so "Bills"
    // is dropped although "bills" is accepted further down.
    EXPECT_EQ(account::shell::desktop_apps({"workflow", "trips", "smart-inbox", "trips", "Bills"}),
              (std::vector<std::string>{"trips", "smart-inbox", "trips"}));
    const std::string personal = R"("personalSpace":{"id":"s","organizationId":"o","teamType":"general"})";
    auto v = present(account(R"({"profileId":"p","user":null,"enabledAppIds":["workflow","trips","smart-inbox"],"aiPointsAvailable":false,)" + personal + "}"));
    EXPECT_EQ(v["enabledAppIds"], json({"trips", "smart-inbox"}));
    EXPECT_EQ(v["aiPointsAvailable"], false);

    // Without the account's own list the extras file counts, for its organisation only.
    account::shell::save_extras(st.db, {"other", {"bills"}, false});
    v = present(account(R"({"profileId":"p","user":null,)" + personal + "}"));
    EXPECT_EQ(v["enabledAppIds"], json::array());
    EXPECT_EQ(v["aiPointsAvailable"], true);
    account::shell::save_extras(st.db, {"o", {"bills"}, false});
    v = present(account(R"({"profileId":"p","user":null,)" + personal + "}"));
    EXPECT_EQ(v["enabledAppIds"], json({"bills"}));
    EXPECT_EQ(v["aiPointsAvailable"], false);
}

// The file and the answer differ on purpose. The file keeps workflow, which the answer leaves out
// because it is not a desktop app. Row 3 falls away because its enabled is a string and not a
// boolean, row 5 because it belongs to another organisation.
TEST_F(ShellPage, ExtrasReadTheServerAndKeepEveryIdInTheFile) {
    gw.seed("organization_app_purchases",
            {{{"id", "1"}, {"organization_id", "org-a"}, {"app_id", "workflow"}, {"enabled", true}},
             {{"id", "2"}, {"organization_id", "org-a"}, {"app_id", "trips"}, {"enabled", true}},
             {{"id", "3"}, {"organization_id", "org-a"}, {"app_id", "bills"}, {"enabled", "true"}},
             {{"id", "4"}, {"organization_id", "org-a"}, {"app_id", "smart-inbox"}, {"enabled", true}},
             {{"id", "5"}, {"organization_id", "org-b"}, {"app_id", "bills"}, {"enabled", true}}});
    accounts.set_credit("org-a", false);
    auto r = account::shell::extras(st);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->as_json()->value, json({{"aiPointsAvailable", false}, {"enabledAppIds", {"smart-inbox", "trips"}}}));
    // Compared as text, so the order of the members and the sorted ids are pinned too.
    EXPECT_EQ(ts::read_file(account::shell::beside(st.db, "shell-extras.json")),
              R"({"organizationId":"org-a","enabledAppIds":["smart-inbox","trips","workflow"],"aiPointsAvailable":false})");
}

// The two reads fail differently. An unknown balance is logged and taken as available, so a failed
// lookup does not block the AI features. An unreadable list of apps fails the route.
TEST_F(ShellPage, AnUnreadableBalanceCountsAsPointsAvailable) {
    gw.on_rpc("check_ai_token_balance", [](const json&, const ts::Call&) { return ts::Answer::json({{"message", "x"}}, 500); });
    auto r = account::shell::extras(st);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->as_json()->value["aiPointsAvailable"], true);
    EXPECT_NE(ts::log_text().find("[SHELL] 读 Token 余额失败，按有 Token 算：tidepost 服务出错了，请稍后再试"), std::string::npos);

    // The balance still fails here, but it is the refused table that decides the answer.
    gw.inject(ts::Fault::status(gw.table_path("organization_app_purchases"), 403, json{{"message", "denied"}}));
    auto refused = account::shell::extras(st);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 403);
}

// Sends the request through the router instead of calling get(), so its method and path segments
// must lead to the handler. The handlers have to be installed first.
TEST_F(ShellPage, RoutesAreInstalled) {
    api::install_handlers();
    api::http::Req r = get_req();
    auto answer = api::route(st, r);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->as_json()->value["activeTeamId"], ts::kPersonalA);
}

}  // namespace
