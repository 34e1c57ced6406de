// The space-scoped remote access: connecting a request (gateway, sign-in,
// member scope fetched through the stand-in), the failure mapping, the
// history rows, the team filter and the parallel reads; and the account
// fetch behind the scope.
#include "account/remote.hpp"

#include "account/shell.hpp"
#include "support/api_state.hpp"
#include "support/process.hpp"
#include "support/signed_in.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace tidepost {
namespace {

using nlohmann::json;
using api::http::ApiError;
namespace remote = account::remote;

const std::string kTeam = "4c5d6e7f-0000-4000-8000-0123456789ab";
// A space Ann does not belong to, used as a remembered id that the server refuses.
const std::string kOther = "99999999-0000-4000-8000-0123456789ab";

// The search resumes one character after each hit, so overlapping hits count as well: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Ann has a personal space and one team, where she is a plain member but an admin of its
// organisation, so a mix-up of the two roles shows. Nobody is signed in until a test calls
// sign_in().
class Remote : public ::testing::Test, public testsupport::SignedInWorld {
protected:
    // Holds the remembered space id as plain text. Tests read, write and remove it directly to see
    // what one fetch leaves for the next.
    std::filesystem::path space = dir / "quillhub.space";
    void SetUp() override {
        testsupport::log_text();
        accounts.add(json{{"email", "ann@x.com"},
                          {"name", "Ann"},
                          {"personal", {{"id", "p-space"}, {"organizationId", "p-org"}}},
                          {"teams", {{{"id", kTeam}, {"organizationId", "org-1"}, {"name", "Sales"},
                                      {"chainRole", "member"}, {"tenantRole", "admin"}}}}});
    }
    // The requests that reached the desktop-shell workflow, whose number tells a real fetch from a
    // cache hit.
    std::vector<testsupport::Logged> shell_calls() { return gw.log_for(gw.workflow_path("desktop-shell")); }
};

// The preconditions are checked in a fixed order: no gateway is a 502 even while signed out, and a
// missing sign-in is a 401 found without sending any request. Only after both is the scope
// fetched.
TEST_F(Remote, ConnectNeedsGatewayThenSignInThenASpace) {
    // Works on a copy, so the fixture's own state keeps its gateway for the rest of the test.
    auto no_gateway = state;
    no_gateway.gateway = nullptr;
    no_gateway.server_db = nullptr;
    EXPECT_EQ(account::remote::connect(no_gateway).error().status, 502);
    auto out = account::remote::connect(state);
    EXPECT_EQ(out.error().status, 401);
    EXPECT_EQ(out.error().code, "login_required");
    EXPECT_EQ(gw.request_count(), 0u);

    ASSERT_TRUE(sign_in("ann@x.com"));
    auto r = account::remote::connect(state);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->token, accounts.access_token_of("ann@x.com"));
    EXPECT_EQ(r->scope.team_id, kTeam);
    EXPECT_EQ(r->scope.organization_id, "org-1");
    // Comes from the team's chainRole, not from Ann's admin role in the organisation.
    EXPECT_EQ(r->scope.team_role, "member");
    EXPECT_EQ(r->scope.space_name, "Sales");
    EXPECT_EQ(r->db, state.server_db);
    // The team space the server chose is remembered; the cache serves the next connect.
    EXPECT_EQ(testsupport::read_file(space), kTeam);
    ASSERT_TRUE(account::remote::connect(state));
    EXPECT_EQ(shell_calls().size(), 1u);

    accounts.add(json{{"email", "lone@x.com"}});
    ASSERT_TRUE(sign_in("lone@x.com"));
    // A brand-new user gets a personal space at verification, and the own
    // workspace each sign-in asks for in the background would make one too:
    // take it away once both sign-ins' calls have been answered.
    ASSERT_TRUE(testsupport::wait_until([&] { return accounts.own_workspace_answers() == 2; }, std::chrono::seconds(10)));
    accounts.add(json{{"email", "lone@x.com"}});
    // An account without any space is refused with 403 and a text of its own, so callers do not
    // get a scope with empty ids.
    auto none = account::remote::connect(state);
    EXPECT_EQ(none.error().status, 403);
    EXPECT_EQ(none.error().message, "这个账号还没有能进的空间：没有个人空间，也没有加入任何团队");
}

// A refused remembered space costs exactly two calls. The first sends the stale id; the second
// leaves it out, so the server picks the default, and the id it picks replaces the stale one in
// the file.
TEST_F(Remote, FetchForgetsARefusedSpaceOnceAndKeepsThePersonalOneOutOfTheFile) {
    ASSERT_TRUE(sign_in("ann@x.com"));
    testsupport::write_file(space, kOther);
    auto a = account::shell::fetch_account(state);
    ASSERT_TRUE(a) << a.error().message;
    auto calls = shell_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(json::parse(calls[0].body)["space_id"], kOther);
    EXPECT_FALSE(json::parse(calls[1].body).contains("space_id"));
    EXPECT_EQ(json::parse(calls[1].body)["skip_extras"], true);
    EXPECT_EQ(testsupport::read_file(space), kTeam) << "the server's team space is remembered";
    EXPECT_NE(testsupport::log_text().find("[SHELL] 进不了上次的空间，回到默认的空间"), std::string::npos);

    // Without a remembered space the refusal is the server's word.
    gw.on_workflow("desktop-shell", testsupport::Answer::json({{"success", false}, {"code", "SPACE_FORBIDDEN"}}));
    // Removes the id that a retry would leave out, so the refusal goes straight back to the caller
    // as a 403.
    std::filesystem::remove(space);
    auto refused = account::shell::fetch_account(state);
    EXPECT_EQ(refused.error().status, 403);
    // The refusal carried no message, and none is made up for it.
    EXPECT_EQ(refused.error().message, "");
    // A different failure code is not treated as a refused space: it becomes a 502, and the code
    // and message from the answer go to the log.
    gw.on_workflow("desktop-shell", testsupport::Answer::json({{"success", false}, {"code", "BUSY"}, {"message", "m"}}));
    EXPECT_EQ(account::shell::fetch_account(state).error().status, 502);
    EXPECT_NE(testsupport::log_text().find("[SHELL] desktop-shell 返回 Some(\"BUSY\")：m"), std::string::npos);
    // A success flag is not enough. The data must also parse as an account, and a lone numeric
    // profileId does not.
    gw.on_workflow("desktop-shell", testsupport::Answer::json({{"success", true}, {"data", {{"profileId", 5}}}}));
    auto bad = account::shell::fetch_account(state);
    EXPECT_EQ(bad.error().message, "tidepost 服务返回的数据不对，请稍后重试");

    // A personal active space is never written to the space file.
    gw.on_workflow("desktop-shell", testsupport::Answer::json(
                                        {{"success", true},
                                         {"data", {{"profileId", "p"}, {"user", nullptr},
                                                   {"activeSpace", {{"id", "p-space"}, {"organizationId", "p-org"},
                                                                    {"spaceKind", "personal"}}}}}}));
    ASSERT_TRUE(account::shell::fetch_account(state));
    // The file was removed earlier in this test, so its absence shows that the successful fetch
    // did not create it.
    EXPECT_FALSE(std::filesystem::exists(space));
}

// The accessors differ in what they do without a usable cache: cached_active_team_id() returns
// nothing and sends no request, while server_screening() fetches the account when the user is
// signed in.
TEST_F(Remote, AccessorsFromTheCache) {
    EXPECT_FALSE(account::shell::server_screening(state)) << "signed out";
    // Signed out, the switch reads as off, but no value is logged because none was obtained from
    // the server.
    EXPECT_EQ(testsupport::log_text().find("[AI] 服务端的桌面端初筛开关"), std::string::npos);
    ASSERT_TRUE(sign_in("ann@x.com"));
    EXPECT_EQ(account::shell::cached_active_team_id(state), std::nullopt) << "no cache yet, and no fetch";
    EXPECT_FALSE(account::shell::server_screening(state));
    EXPECT_FALSE(account::shell::server_screening(state));
    // Two calls leave one log line, so repeated reads of the switch do not fill the log.
    EXPECT_EQ(count(testsupport::log_text(), "[AI] 服务端的桌面端初筛开关：关"), 1u);
    EXPECT_EQ(shell_calls().size(), 1u) << "a fresh cache serves the second call";
    // The switch is read from a cache up to 299 whole seconds old; at 300 it is asked again.
    const auto cache = account::shell::beside(state.db, "shell.json");
    // The age is taken from the file's modification time, so the test backdates the file instead
    // of waiting. Counting whole seconds leaves up to one second for the call to run before 299
    // becomes 300.
    std::filesystem::last_write_time(cache, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(299));
    EXPECT_FALSE(account::shell::server_screening(state));
    EXPECT_EQ(shell_calls().size(), 1u);
    std::filesystem::last_write_time(cache, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(300));
    EXPECT_FALSE(account::shell::server_screening(state));
    EXPECT_EQ(shell_calls().size(), 2u);
    EXPECT_EQ(account::shell::cached_active_team_id(state), kTeam);
    // the active team's organisation, where Ann is an administrator; her personal one does not count
    EXPECT_EQ(account::shell::own_organization(state).value(), std::nullopt);

    auto conn = state.db.conn();
    ASSERT_TRUE(conn);
    // An empty mailbox table is an ordinary case and gives an empty list, not an error.
    EXPECT_TRUE(account::shell::mailbox_emails(*conn).value().empty());
    // The same address mirrored for two spaces counts once.
    auto added = conn->exec("INSERT INTO mailbox_connections (id, email, team_id, updated_at, created_at) "
                            "VALUES ('1', 'b@x.com', 't1', 'x', 'x'), ('2', 'a@x.com', 't1', 'x', 'x'), "
                            "('3', 'b@x.com', 't2', 'x', 'x')");
    ASSERT_TRUE(added) << added.error().text();
    // The result is sorted as well as free of duplicates: b, a, b comes back as a, b.
    EXPECT_EQ(account::shell::mailbox_emails(*conn).value(), (std::vector<std::string>{"a@x.com", "b@x.com"}));
}

// Status 0 stands for a database that could not be reached. A 401 from the database is answered as
// 403 without a code, which keeps it apart from the 401 login_required that connect() gives a
// signed-out user.
TEST(RemoteMapping, DbErrorsBecomeThreeTexts) {
    struct Case {
        std::uint16_t status;
        std::uint16_t answer;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{0, 502, "连不上 tidepost 服务，请检查网络后重试"},
                                           {401, 403, "没有权限访问这些数据，请重新登录后再试"},
                                           {403, 403, "没有权限访问这些数据，请重新登录后再试"},
                                           {404, 502, "tidepost 服务出错了，请稍后再试"},
                                           {409, 502, "tidepost 服务出错了，请稍后再试"},
                                           {500, 502, "tidepost 服务出错了，请稍后再试"}}) {
        // Counted before and after each mapping, so lines already in the log do not matter and
        // exactly one new line is required.
        auto before = count(testsupport::log_text(), "[SERVER]");
        auto e = account::remote::db_error(server::serverdb::DbError{c.status, "detail-" + std::to_string(c.status)});
        EXPECT_EQ(e.status, c.answer);
        EXPECT_EQ(e.message, c.text);
        EXPECT_EQ(e.code, std::nullopt);
        EXPECT_EQ(count(testsupport::log_text(), "[SERVER]"), before + 1) << c.status;
    }
    // an answer that came but cannot be read names its cause, not the network
    for (std::uint16_t status : {0, 200}) {
        auto e = account::remote::db_error(server::serverdb::DbError{status, "too big", true});
        EXPECT_EQ(e.status, 502);
        EXPECT_EQ(e.message, "tidepost 服务返回的数据太大或嵌套太深，读不出来");
        EXPECT_EQ(e.code, account::remote::kUnreadableCode);
    }
}

// Rows written through a connected request take the actor and the team from its scope, so callers
// pass just the details of the event.
TEST_F(Remote, HistoryRowsAndTheTeamFilter) {
    ASSERT_TRUE(sign_in("ann@x.com"));
    auto r = *account::remote::connect(state);
    auto q = r.in_team();
    // Filters by organisation as well as by team; the comparison pins their order too.
    EXPECT_EQ(q.params(), (std::vector<std::pair<std::string, std::string>>{{"organization_id.eq", "org-1"},
                                                                          {"team_id.eq", kTeam}}));

    // The resource id is cut to 160 characters, so of these 200 the first 160 are stored.
    r.audit("email.delete", "email_message", std::string(200, 'x'), {{"n", 1}});
    auto rows = gw.rows("audit_logs");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["resource_id"], std::string(160, 'x'));
    EXPECT_EQ(rows[0]["actor_profile_id"], r.scope.profile_id);
    EXPECT_EQ(rows[0]["changes"], (json{{"n", 1}}));

    // An absent reason is stored as null, not as an empty string. A long one is cut, here from
    // 2500 characters to 2000.
    ASSERT_TRUE(r.add_action_event("e1", "labels_edited", std::nullopt, json::object()));
    ASSERT_TRUE(r.add_action_event("e2", "labels_edited", std::string(2500, 'y'), {{"k", true}}));
    auto events = gw.rows("email_handling_events");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["reason"], nullptr);
    EXPECT_EQ(events[0]["event_kind"], "action");
    EXPECT_EQ(events[0]["actor_type"], "user");
    EXPECT_EQ(events[1]["reason"], std::string(2000, 'y'));
    EXPECT_EQ(events[1]["team_id"], kTeam);

    // A refused audit write leaves the caller untouched and says so once.
    gw.inject(testsupport::Fault::status(gw.table_path("audit_logs"), 403, {{"message", "denied"}}));
    r.audit("mail_tidy.start", "mail_tidy_job", "j1", nullptr);
    EXPECT_EQ(count(testsupport::log_text(), "[SERVER] 审计 mail_tidy.start 没写上："), 1u);
    // Unlike the audit, a failed event write is reported to the caller. The 500 from the database
    // arrives as 502, as in the mapping test above.
    gw.inject(testsupport::Fault::status(gw.table_path("email_handling_events"), 500, {{"message", "x"}}));
    EXPECT_EQ(r.add_action_event("e3", "k", std::nullopt, nullptr).error().status, 502);
}

// Roles are matched exactly, so "Member" and an empty role have no rights at all. require(false)
// asks for someone who may act and has to agree with can_act(); require(true) asks for a team
// manager.
TEST(Scope, RequireCanActCanManageTenant) {
    account::remote::Scope s;
    struct Case {
        std::string role;
        bool member_ok;
        bool manager_ok;
    };
    for (const auto& c : std::vector<Case>{{"team_admin", true, true},
                                           {"member", true, false},
                                           {"viewer", false, false},
                                           {"Member", false, false},
                                           {"", false, false}}) {
        s.team_role = c.role;
        auto member = s.require(false);
        auto manager = s.require(true);
        EXPECT_EQ(member.has_value(), c.member_ok) << c.role;
        EXPECT_EQ(manager.has_value(), c.manager_ok) << c.role;
        EXPECT_EQ(s.can_act(), c.member_ok) << c.role;
        if (!member) {
            EXPECT_EQ(member.error().status, 403);
            EXPECT_EQ(member.error().message, "只读权限不能执行这个操作");
            EXPECT_EQ(member.error().code, std::nullopt);
        }
        // The text follows the right that was asked for, not the role: a viewer gets this one here
        // and the read-only one above.
        if (!manager) {
            EXPECT_EQ(manager.error().message, "只有团队管理者可以执行这个操作");
        }
    }
    // The loop above leaves team_role empty, so these results rest on organization_role alone.
    for (auto [role, ok] : std::vector<std::pair<std::string, bool>>{{"owner", true}, {"admin", true}, {"Owner", false}, {"", false}}) {
        s.organization_role = role;
        EXPECT_EQ(s.can_manage_tenant(), ok) << role;
    }
}

TEST(RemoteParallel, EveryTaskRunsResultsKeepTaskOrderFirstErrorInOrderWins) {
    // No tasks means success with an empty list.
    EXPECT_TRUE(account::remote::parallel<int>({}).value().empty());

    // running is the number of tasks under way at one moment, peak the highest such number seen.
    std::atomic<int> running{0}, peak{0};
    std::vector<account::remote::Task<int>> tasks;
    // i is captured by value because each task needs its own number after the loop has moved on.
    // The counters are shared by reference and are atomic because tasks overlap.
    for (int i = 0; i < 20; ++i)
        tasks.push_back([&, i]() -> std::expected<int, ApiError> {
            int now = ++running;
            // Raises peak to now unless another task has stored a higher value. A failed exchange
            // reloads p, so with now = 5 and p = 3, a 6 stored meanwhile makes p 6 and ends the
            // loop.
            for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
            }
            // Later tasks finish first.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 - i));
            --running;
            return i;
        });
    auto all = account::remote::parallel(std::move(tasks));
    ASSERT_TRUE(all);
    // Task 0 sleeps 20 ms and task 19 only 1 ms, so results collected in the order of finishing
    // would fail here.
    for (int i = 0; i < 20; ++i) EXPECT_EQ((*all)[i], i);
    // At most 8 tasks may overlap. The lower bound only asks for some overlap, so it does not
    // depend on how the machine schedules threads.
    EXPECT_LE(peak.load(), 8);
    EXPECT_GE(peak.load(), 2);

    std::atomic<int> ran{0};
    std::vector<account::remote::Task<std::monostate>> failing = {
        [&]() -> std::expected<std::monostate, ApiError> { ++ran; return std::monostate{}; },
        [&]() -> std::expected<std::monostate, ApiError> {
            // The delay lets the third task fail first, so the error of the second wins by its
            // place in the list and not by time.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ++ran;
            return std::unexpected(ApiError(502, "second"));
        },
        [&]() -> std::expected<std::monostate, ApiError> { ++ran; return std::unexpected(ApiError(403, "third")); },
    };
    auto r = account::remote::parallel(std::move(failing));
    EXPECT_EQ(r.error().message, "second");
    // An error does not cancel the other tasks: each of the three has run by the time the call
    // returns.
    EXPECT_EQ(ran, 3);

    // A thrown exception is not turned into an ApiError; it reaches the caller with its own type.
    std::vector<account::remote::Task<int>> crashing = {
        []() -> std::expected<int, ApiError> { throw std::runtime_error("boom"); },
        []() -> std::expected<int, ApiError> { return 1; },
    };
    EXPECT_THROW(account::remote::parallel(std::move(crashing)), std::runtime_error);
}

}  // namespace
}  // namespace tidepost
