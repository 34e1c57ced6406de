// E-mail code sign-in and sign-out through the routes against the gateway
// stand-in, the authed workflow call with its session faults, and the
// mappings of failed workflow replies.
#include "account/auth.hpp"
#include "core/unread.hpp"

#include "account/shell.hpp"
#include "api/route.hpp"
#include "core/hooks.hpp"
#include "desktop/tray.hpp"
#include "mail/mailbox.hpp"
#include "mail/sync_fence.hpp"
#include "server/session.hpp"
#include "server/zentrel.hpp"
#include "support/api_state.hpp"
#include "support/process.hpp"
#include "support/signed_in.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tidepost {
namespace {

using nlohmann::json;
using testsupport::SignedInWorld;

const std::string kSpace = "4c5d6e7f-0000-4000-8000-0123456789ab";

// Turns either outcome into JSON, so a test can compare a success or an error body in one
// expression. A success has to hold a JSON answer, because as_json() is dereferenced directly.
json answer_of(const api::http::Result& r) { return r ? r->as_json()->value : json(r.error().body()); }

// Records the usage events reported through the global hooks. They may come from another thread,
// hence the mutex, which the tests also take before reading events.
struct Tracked {
    std::mutex mu;
    std::vector<std::pair<std::string, json>> events;
    Tracked() {
        core::hooks::install(core::hooks::Table{
            .track = [this](const std::string& e, const json& p) { std::lock_guard l(mu); events.emplace_back(e, p); },
            .landing_properties = [] { return json{{"landing_page", "/pricing"}}; },
        });
    }
    // The installed functions hold this object's address, so the table has to be emptied before
    // the object goes away.
    ~Tracked() { core::hooks::install({}); }
};

// The world is a base class, so it is built before the members and dir is ready for the paths
// below. It also outlives tracked, which is destroyed first.
class SignIn : public ::testing::Test, public SignedInWorld {
protected:
    Tracked tracked;
    std::filesystem::path cache = dir / "quillhub.shell.json";
    std::filesystem::path extras = dir / "quillhub.shell-extras.json";
    std::filesystem::path space = dir / "quillhub.space";

    void SetUp() override {
        testsupport::log_text();
        // Ann is the one account known from the start. Tests add others as needed; an address that
        // was not added signs in as a new user.
        accounts.add(json{{"email", "ann@x.com"},
                          {"name", "Ann"},
                          {"teams", {{{"id", kSpace}, {"organizationId", "org-1"}, {"name", "Sales"}, {"chainRole", "team_admin"}}}}});
    }
    std::size_t calls(const std::string& workflow) { return gw.log_for(gw.workflow_path(workflow)).size(); }
    // The last body sent to the workflow. At least one call must have been logged, since back() on
    // an empty list is undefined.
    json sent(const std::string& workflow) { return json::parse(gw.log_for(gw.workflow_path(workflow)).back().body); }
};

TEST_F(SignIn, CodeThenVerifySavesTokensAndClearsWhatBelongedToTheLastUser) {
    // The files and the mailbox are put there first, so that their absence after the sign-in
    // proves they were cleared.
    testsupport::write_file(cache, "{}");
    testsupport::write_file(extras, "{}");
    testsupport::write_file(space, kSpace);
    state.mailboxes->store("key", {mail::ServerMailbox{"m1", "a@x.com", "connected", "pw", json::object()}});

    // The address is given with blanks and capitals. The user's message shows it trimmed and in
    // lower case, while the workflow receives it unchanged.
    auto asked = account::auth::request_code(state, request("POST", "email-login/request-code", {{"email", " Ann@X.com "}}));
    EXPECT_EQ(answer_of(asked), (json{{"message", "验证码已发到 ann@x.com"}, {"success", true}}));
    EXPECT_EQ(sent("desktop-login-code-request"), (json{{"email", " Ann@X.com "}, {"lang", "zh"}}));
    EXPECT_FALSE(gw.log_for(gw.workflow_path("desktop-login-code-request"))[0].header("Authorization"));
    EXPECT_FALSE(state.session->is_logged_in()) << "asking for a code changes nothing";

    auto code = *accounts.code_for("ann@x.com");
    auto verified = account::auth::verify(
        state, request("POST", "email-login/verify", {{"email", " Ann@X.com "}, {"code", code}}));
    EXPECT_EQ(answer_of(verified), (json{{"success", true}}));
    auto v = sent("desktop-login-verify");
    EXPECT_EQ(v["email"], " Ann@X.com ") << "the workflow gets the address as typed";
    EXPECT_EQ(v["device_name"], account::auth::device_label());

    EXPECT_EQ(state.session->current_email(), "ann@x.com");
    // Read back from the session file rather than from memory, to show that the tokens would
    // survive a restart.
    auto tokens = server::session::Tokens::from_json(json::parse(testsupport::read_file(session_file))["tokens"]);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->access_token, accounts.access_token_of("ann@x.com"));
    EXPECT_FALSE(std::filesystem::exists(cache));
    EXPECT_FALSE(std::filesystem::exists(extras));
    EXPECT_FALSE(std::filesystem::exists(space));
    EXPECT_TRUE(state.mailboxes->all().empty());
    // A zero timeout does not wait: it is true if the sign-in has already raised the wake-up for
    // the sync.
    EXPECT_TRUE(state.sync_wake->wait_for(std::chrono::milliseconds(0)));

    // A plain sign-in makes sure the own workspace exists, on its own thread.
    ASSERT_TRUE(gw.wait_requests(3));
    EXPECT_TRUE(testsupport::wait_until([&] { return calls("desktop-own-workspace") == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(sent("desktop-own-workspace")["access_token"], tokens->access_token);
    std::lock_guard l(tracked.mu);
    // The whole list is compared: one event for the sign-in, and none for asking for the code.
    EXPECT_EQ(tracked.events, (std::vector<std::pair<std::string, json>>{{"login_succeeded", json::object()}}));
}

TEST_F(SignIn, AFirstSignInFollowsTheServersRedirectAndCountsASignup) {
    auto r = sign_in("new@x.com");
    EXPECT_EQ(answer_of(r), (json{{"redirect", "/mailboxes?welcome=1"}, {"success", true}}));
    // When the server names a page to go to, the workspace call of a plain sign-in is left out.
    EXPECT_EQ(calls("desktop-own-workspace"), 0u);
    std::lock_guard l(tracked.mu);
    // A signup is reported in place of login_succeeded, not beside it, and takes its properties
    // from the landing_properties hook.
    EXPECT_EQ(tracked.events,
              (std::vector<std::pair<std::string, json>>{{"signup_completed", {{"landing_page", "/pricing"}}}}));
}

TEST(SignInRedirect, AcceptedValues) {
    // The value is trimmed first and then compared with a short list, case included. "/inbox" is
    // accepted but translated to "/dashboard", while "/Inbox", "/works" and values that are not
    // text give no redirect, so the server cannot send the page to an arbitrary path.
    for (auto [given, kept] : std::vector<std::pair<json, std::optional<std::string>>>{
             {"/", "/"},
             {" /inbox\n", "/dashboard"},
             {"/mailboxes?welcome=1", "/mailboxes?welcome=1"},
             {"/works", std::nullopt},
             {"/Inbox", std::nullopt},
             {5, std::nullopt},
             {nullptr, std::nullopt}}) {
        EXPECT_EQ(account::auth::accepted_redirect(json{{"redirect", given}}), kept) << given;
    }
}

TEST_F(SignIn, RefusalsInBothLanguages) {
    accounts.add(json{{"email", "bob@x.com"}});
    // The server's own text, in the UI language it was asked in.
    for (auto [lang, text] : std::vector<std::pair<std::string, std::string>>{
             {"zh", "验证码不对或已过期"}, {"en", "The code is wrong or has expired"}}) {
        // "0" is a wrong code. The refusal text comes from the server, so lang has to travel with
        // the request.
        auto r = account::auth::verify(state, request("POST", "email-login/verify", {{"email", "bob@x.com"}, {"code", "0"}}, lang));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().message, text);
    }
    // Tokens that do not qualify: the sign-in service is "unavailable".
    gw.on_workflow("desktop-login-verify",
                   testsupport::Answer::json({{"access_token", "a"}, {"refresh_token", std::string(20, 'r')}, {"expires_in", 600}}));
    for (auto [lang, text] : std::vector<std::pair<std::string, std::string>>{
             {"zh", "登录服务暂时不可用，请稍后再试"}, {"en", "Sign-in is temporarily unavailable. Please try again later."}}) {
        auto r = account::auth::verify(state, request("POST", "email-login/verify", {{"email", "bob@x.com"}, {"code", "1"}}, lang));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 503);
        EXPECT_EQ(r.error().message, text);
    }
    EXPECT_FALSE(state.session->is_logged_in());
    // The log shows 200 because the HTTP exchange worked; it was the content that could not be
    // used.
    EXPECT_NE(testsupport::log_text().find("[LOGIN] desktop-login-verify 返回 HTTP 200："), std::string::npos);
    // An error text without a code is not passed on.
    gw.on_workflow("desktop-login-verify", testsupport::Answer::json({{"error", "nope"}}, 400));
    // "nope" would be shown if an error text were enough. Without a code beside it the reply
    // counts as a failed service, so the user gets the general 503.
    EXPECT_EQ(account::auth::verify(state, request("POST", "email-login/verify", {})).error().status, 503);

    // Unreachable, and not configured.
    state.gateway = std::make_shared<server::zentrel::Zentrel>("http://127.0.0.1:1", "quillhub");
    for (auto [lang, text] : std::vector<std::pair<std::string, std::string>>{
             {"zh", "连不上登录服务，请检查网络后重试"}, {"en", "Can't reach the sign-in service. Check your network and try again."}}) {
        auto r = account::auth::request_code(state, request("POST", "email-login/request-code", {{"email", "a@x"}}, lang));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 502);
        EXPECT_EQ(r.error().message, text);
    }
    // A null gateway means that none is configured. This message stays Chinese although English is
    // asked for, and the test fixes just its beginning.
    state.gateway = nullptr;
    auto r = account::auth::verify(state, request("POST", "email-login/verify", {}, "en"));
    EXPECT_EQ(r.error().status, 503);
    EXPECT_TRUE(r.error().message.starts_with("没有配置网关："));
}

TEST_F(SignIn, SignOutRevokesAndResetsEvenWhenTheGatewayIsGone) {
    ASSERT_TRUE(sign_in("ann@x.com"));
    // Taken before signing out, which wipes the session; it is needed to check which token was
    // revoked.
    auto refresh = *state.session->refresh_token();
    auto conn = state.db.conn();
    ASSERT_TRUE(conn->exec("INSERT INTO mail_tidy_jobs (id, team_id, organization_id, profile_id, steps, scope, state, "
                           "created_at, updated_at) VALUES ('j1', 't', 'o', 'p', '[]', '{}', 'running', 'x', 'x')"));
    testsupport::write_file(space, kSpace);
    core::unread::UNREAD = 4;

    auto r = account::auth::logout(state);
    EXPECT_EQ(answer_of(r), (json{{"redirect", "/login"}, {"success", true}}));
    // Comparing the whole list shows that the token was revoked exactly once.
    EXPECT_EQ(accounts.revoked(), std::vector<std::string>{refresh});
    EXPECT_FALSE(state.session->is_logged_in());
    EXPECT_FALSE(std::filesystem::exists(session_file));
    EXPECT_FALSE(std::filesystem::exists(space));
    EXPECT_EQ(core::unread::UNREAD, 0u);
    auto st = conn->query("SELECT state, note FROM mail_tidy_jobs WHERE id = 'j1'");
    ASSERT_TRUE(st && *st->step());
    // The running job is paused rather than dropped, and its note tells the user to continue after
    // signing in again.
    EXPECT_EQ(st->text(0), "paused");
    EXPECT_EQ(st->text(1), "已退出登录，登录后点继续");

    // Signed out already: no gateway call.
    auto before = calls("desktop-session-close");
    EXPECT_TRUE(account::auth::logout(state));
    EXPECT_EQ(calls("desktop-session-close"), before);

    // The gateway unreachable: logged, and signed out all the same.
    ASSERT_TRUE(sign_in("ann@x.com"));
    state.gateway = std::make_shared<server::zentrel::Zentrel>("http://127.0.0.1:1", "quillhub");
    EXPECT_EQ(answer_of(account::auth::logout(state)), (json{{"redirect", "/login"}, {"success", true}}));
    EXPECT_FALSE(state.session->is_logged_in());
    EXPECT_NE(testsupport::log_text().find("[LOGIN] 吊销续期令牌失败："), std::string::npos);
}

// A sign-in while another is held ends the earlier one first, as signing
// out does: its server session is closed, the running sync work is fenced
// off and its tidy-up jobs pause. A refused sign-in ends nothing.
TEST_F(SignIn, SignInOverASignInEndsTheEarlierSession) {
    accounts.add(json{{"email", "bob@x.com"}});
    ASSERT_TRUE(sign_in("ann@x.com"));
    // Remembered now because Bob's sign-in replaces the session that holds it.
    const auto ann_refresh = *state.session->refresh_token();
    auto conn = state.db.conn();
    ASSERT_TRUE(conn->exec("INSERT INTO mail_tidy_jobs (id, team_id, organization_id, profile_id, steps, scope, state, "
                           "created_at, updated_at) VALUES ('j1', 't', 'o', 'p', '[]', '{}', 'running', 'x', 'x')"));

    // The generation tells sync work of one sign-in from that of the next. It must stay the same
    // after Bob's wrong code and grow after his right one; advancing it too early would cut off
    // Ann's rounds while she is still signed in.
    auto fence = mail::sync::generation();
    ASSERT_FALSE(account::auth::verify(state, request("POST", "email-login/verify", {{"email", "bob@x.com"}, {"code", "0"}})));
    EXPECT_EQ(state.session->current_email(), "ann@x.com");
    EXPECT_EQ(mail::sync::generation(), fence);
    EXPECT_TRUE(accounts.revoked().empty());

    ASSERT_TRUE(sign_in("bob@x.com"));
    EXPECT_EQ(state.session->current_email(), "bob@x.com");
    // Just Ann's token is revoked. Bob's new session must not be caught by the clean-up of the old
    // one.
    EXPECT_EQ(accounts.revoked(), std::vector<std::string>{ann_refresh});
    EXPECT_GT(mail::sync::generation(), fence) << "the first account's rounds write nothing more";
    auto st = conn->query("SELECT state FROM mail_tidy_jobs WHERE id = 'j1'");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->text(0), "paused");
}

TEST_F(SignIn, RoutesAreInstalled) {
    // The other tests call the handlers directly; these two go through the router, so a missing or
    // misspelt registration shows up here.
    auto r = api::route(state, request("POST", "email-login/request-code", {{"email", "ann@x.com"}}, "en"));
    EXPECT_EQ(answer_of(r), (json{{"message", "We sent a code to ann@x.com"}, {"success", true}}));
    EXPECT_EQ(answer_of(api::route(state, request("POST", "cairn-sso/logout"))), (json{{"redirect", "/login"}, {"success", true}}));
}

// Starts each test signed in as Ann and clears the gateway's log, so the requests made by signing
// in do not get in the way.
class AuthedCall : public SignIn {
protected:
    void SetUp() override {
        SignIn::SetUp();
        ASSERT_TRUE(sign_in("ann@x.com"));
        gw.clear_log();
    }
    // Sets the reply, makes one call and returns its error. If the call succeeds against
    // expectation, the test is marked failed and an error with status 0 is returned, so that
    // error() is not read from a success.
    api::http::ApiError fails_with(json reply, int status = 200) {
        gw.on_workflow("desktop-probe", testsupport::Answer::json(reply, status));
        auto r = account::auth::call_authed_reply(state, "desktop-probe", json::object());
        EXPECT_FALSE(r);
        return r ? api::http::ApiError(0, "") : r.error();
    }
};

TEST_F(AuthedCall, AddsTokenAndRememberedSpace) {
    gw.on_workflow("desktop-probe", testsupport::Answer::json({{"error", "whatever"}}, 418));
    testsupport::write_file(space, kSpace);
    // The two added fields follow different rules. The session's token replaces the caller's
    // "mine", while the remembered space is filled in just when the caller gave no space_id.
    auto r = account::auth::call_authed_reply(state, "desktop-probe", {{"access_token", "mine"}, {"x", 1}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 418) << "any reply comes back as it is";
    auto token = *accounts.access_token_of("ann@x.com");
    EXPECT_EQ(sent("desktop-probe"), (json{{"access_token", token}, {"space_id", kSpace}, {"x", 1}}));
    auto logged = gw.log_for(gw.workflow_path("desktop-probe")).back();
    EXPECT_EQ(logged.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(logged.header("X-Mail-Session"), token);
    // An explicit null counts as given, so the remembered space does not overwrite it. That lets a
    // caller ask for no space although one is remembered.
    ASSERT_TRUE(account::auth::call_authed_reply(state, "desktop-probe", {{"space_id", nullptr}}));
    EXPECT_EQ(sent("desktop-probe")["space_id"], nullptr);
}

TEST_F(AuthedCall, SessionFaultsSignOutLocallyAndOtherFaultsAreUnreachable) {
    // The fault is recognised in the body although the HTTP status is 200. The code may be text or
    // a number, and the log shows which: "40110" keeps its quotes, 40111 has none.
    auto e = fails_with({{"code", "40110"}});
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(e.code, "login_required");
    EXPECT_FALSE(state.session->is_logged_in());
    EXPECT_NE(testsupport::log_text().find("[GATEWAY] desktop-probe 不认访问令牌（\"40110\"），清本机登录"), std::string::npos);

    // The fault before ended the local session, so each further case has to sign in again.
    ASSERT_TRUE(sign_in("ann@x.com"));
    fails_with({{"code", 40111}});
    EXPECT_NE(testsupport::log_text().find("[GATEWAY] desktop-probe 不认访问令牌（40111），清本机登录"), std::string::npos);

    ASSERT_TRUE(sign_in("ann@x.com"));
    core::unread::UNREAD = 3;
    // A session fault may also come as an error name without any numeric code. The local sign-out
    // then resets the unread count too.
    e = fails_with({{"error", "SESSION_INVALID"}}, 403);
    EXPECT_EQ(e.code, "login_required");
    EXPECT_FALSE(state.session->is_logged_in());
    EXPECT_EQ(core::unread::UNREAD, 0u);

    ASSERT_TRUE(sign_in("ann@x.com"));
    // This code says the gateway is unavailable and nothing about the token, so the user stays
    // signed in and can simply try again.
    e = fails_with({{"code", 50300}});
    EXPECT_EQ(e.status, 502);
    EXPECT_EQ(e.message, "连不上 tidepost 服务，请检查网络后重试");
    EXPECT_TRUE(state.session->is_logged_in());
    EXPECT_NE(testsupport::log_text().find("[GATEWAY] desktop-probe 被网关拦下：50300"), std::string::npos);

    // Without a session the call is refused, even though the reply set up in the next line would
    // be a success.
    state.session->save(std::nullopt);
    e = fails_with({{"success", true}});
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(e.message, "请先登录");
}

TEST(ReplyErrors, BusinessAndSignInMappings) {
    testsupport::log_text();
    // Builds a reply in memory, so the mappings are tested without a gateway.
    auto reply = [](int status, json body) {
        server::zentrel::Reply r;
        r.status = static_cast<std::uint16_t>(status);
        r.body = std::move(body);
        return r;
    };
    auto b = account::auth::business_error("desktop-x", reply(404, {{"error", "没有这个团队"}}));
    EXPECT_EQ(b.status, 404);
    EXPECT_EQ(b.message, "没有这个团队");
    // The same text as above, now on a 500. On the 404 it was meant for the user and passed on;
    // here it goes to the log, and the user sees a general message with 502.
    b = account::auth::business_error("desktop-x", reply(500, {{"error", "没有这个团队"}}));
    EXPECT_EQ(b.status, 502);
    EXPECT_EQ(b.message, "tidepost 服务暂时不可用，请稍后再试");
    EXPECT_NE(testsupport::log_text().find("[ZENTREL] desktop-x 返回 HTTP 500：没有这个团队"), std::string::npos);

    // 1200 is no HTTP status, so 500 takes its place. The text is passed on because a code stands
    // beside it, unlike the bare "nope" in the refusal test.
    auto w = account::auth::workflow_error("desktop-login-verify", reply(1200, {{"error", "oops"}, {"code", "X"}}), "en");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.message, "oops");
    w = account::auth::workflow_error("desktop-login-verify", reply(200, {{"code", "40300"}}), "zh");
    EXPECT_EQ(w.status, 503);
    EXPECT_NE(testsupport::log_text().find("[LOGIN] desktop-login-verify 被网关拦下：Unavailable(40300)"), std::string::npos);
}

TEST(DeviceLabel, FromUserElseUsername) {
    const char* user = std::getenv("USER");
    // Copied into a string because the pointer from getenv may become invalid once the variable is
    // changed below.
    std::optional<std::string> saved = user ? std::optional<std::string>(user) : std::nullopt;
    ::setenv("USER", "ann", 1);
    EXPECT_EQ(account::auth::device_label(), "桌面版 · Linux · ann");
    ::setenv("USER", "", 1);
    ::setenv("USERNAME", "bob", 1);
    // USER is set but empty, which still counts as set: USERNAME is not consulted, and the label
    // ends without a name. Once USER is removed, the next check finds "bob".
    EXPECT_EQ(account::auth::device_label(), "桌面版 · Linux");
    ::unsetenv("USER");
    EXPECT_EQ(account::auth::device_label(), "桌面版 · Linux · bob");
    ::unsetenv("USERNAME");
    EXPECT_EQ(account::auth::device_label(), "桌面版 · Linux");
    // The environment belongs to the whole process, so USER is put back for the tests that run
    // after this one.
    if (saved) ::setenv("USER", saved->c_str(), 1);
}

}  // namespace
}  // namespace tidepost
