// The session: token renewal rules against the gateway stand-in (with a
// clock of the test's own), the tokens' JSON forms, what a gateway answer
// must carry to issue tokens, and the keychain and file persistence.
#include "core/unread.hpp"
#include "server/session.hpp"

#include "desktop/platform/headless/shell.hpp"
#include "desktop/tray.hpp"
#include "server/secrets.hpp"
#include "server/zentrel.hpp"
#include "support/api_state.hpp"
#include "support/gateway.hpp"
#include "support/logs.hpp"
#include "support/restore.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

namespace tidepost {
namespace {

using nlohmann::json;
using testsupport::TempDir;

// Thirty-two characters is the shortest refresh token that issued_tokens accepts; IssuedTokens
// below shows 31 being refused. Renewal tests sign in with it so that the token sent to the
// gateway is easy to tell from a renewed one.
const std::string kRefresh32(32, 'r');

// A keychain in memory whose operations can be made to fail.
struct MemoryKeychain : server::secrets::Keychain {
    // Guards items while a session is used from a second thread. Tests that touch items or the
    // fail_ fields directly do so with no other thread running.
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, std::string> items;
    // Each holds the error text its operation returns; unset means the operation succeeds. The
    // text reaches the log, so "locked" in fail_get is found at the end of the session's read
    // failure line.
    std::optional<std::string> fail_open, fail_get, fail_set, fail_remove;
    int removes = 0;

    std::expected<void, std::string> open() override {
        if (fail_open) return std::unexpected(*fail_open);
        return {};
    }
    bool available() override { return !fail_open; }
    // An entry that isn't there is a success holding nullopt. Only fail_get gives an error, which
    // keeps "nothing stored" apart from "could not read".
    std::expected<std::optional<std::string>, std::string> get(const std::string& s, const std::string& a) override {
        std::lock_guard l(mu);
        if (fail_get) return std::unexpected(*fail_get);
        auto it = items.find({s, a});
        return it == items.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    }
    std::expected<void, std::string> set(const std::string& s, const std::string& a, const std::string& v) override {
        std::lock_guard l(mu);
        if (fail_set) return std::unexpected(*fail_set);
        items[{s, a}] = v;
        return {};
    }
    std::expected<void, std::string> remove(const std::string& s, const std::string& a) override {
        std::lock_guard l(mu);
        ++removes;
        if (fail_remove) return std::unexpected(*fail_remove);
        // Erasing an absent key does nothing and still counts as success, so signing out twice
        // raises no failure.
        items.erase({s, a});
        return {};
    }
};

struct KeychainInstalled {
    // Shared with the secrets module, so a test can look into the entries and set failures while
    // sessions use the same object.
    std::shared_ptr<MemoryKeychain> k = std::make_shared<MemoryKeychain>();
    KeychainInstalled() { server::secrets::set_keychain(k); }
    ~KeychainInstalled() { server::secrets::set_keychain(nullptr); }
};

// A clock the test moves by hand.
struct TestClock {
    // Atomic because renewals running on other threads read the clock too. Both values move only
    // through advance, so expiry times computed in a test match to the second.
    std::atomic<std::int64_t> unix_s{1'800'000'000};
    std::atomic<std::int64_t> steady_s{0};
    // The two functions keep a pointer to this object, so a TestClock must outlive every Session
    // given its clock.
    server::session::Clock clock() {
        return server::session::Clock{[this] { return unix_s.load(); },
                              [this] {
                                  return std::chrono::steady_clock::time_point(std::chrono::seconds(steady_s.load()));
                              }};
    }
    // Moves wall time and steady time by the same amount, so a token's remaining life and the time
    // since a failure stay in step.
    void advance(std::int64_t s) {
        unix_s += s;
        steady_s += s;
    }
};

// Member order matters here. The gateway must exist before the client and the session take
// addresses from it, the keychain must be installed before the session loads from it, and the
// clock must outlive the session that points to it. Destruction runs in the reverse order.
class Renewal : public ::testing::Test {
protected:
    testsupport::Gateway gw;
    server::zentrel::Zentrel client{gw.origin(), gw.project()};
    KeychainInstalled keychain;
    TestClock clock;
    server::session::Session session{gw.workflow_base(), server::session::Persistence::keychain(), clock.clock()};
    std::string refresh_path = gw.workflow_path("desktop-session-refresh");

    // Signed in with a token that has `left` seconds to live.
    void sign_in(std::int64_t left) {
        // A `left` of 0 or less makes a token that has already expired. With the starting clock,
        // sign_in(120) sets the expiry to 1'800'000'120.
        session.save(server::session::Tokens{"ann@x.com", "old-token", clock.unix_s + left, kRefresh32});
    }
    void answer(int status, json body) { gw.on_workflow("desktop-session-refresh", testsupport::Answer::json(body, status)); }
    // The blanks around the access token must be trimmed before it is used. The 40-character
    // refresh token differs from the one signed in with, and 900 seconds is far enough above the
    // renewal limit that the next call leaves the new token alone.
    void answer_renewed() {
        answer(200, {{"success", true}, {"access_token", " new-token "}, {"refresh_token", std::string(40, 'n')},
                     {"expires_in", 900}});
    }
    std::size_t calls() const { return gw.log_for(refresh_path).size(); }
    // Looks under the session's own key, the workflow base. A failed read also comes back as
    // nullopt, so this helper can't tell it from an empty keychain.
    std::optional<std::string> stored() {
        auto v = keychain.k->get(server::secrets::service(), gw.workflow_base());
        return v ? *v : std::nullopt;
    }
};

TEST_F(Renewal, RenewsOnlyWhenTwoMinutesOrLessRemain) {
    answer_renewed();
    // One second above the limit: the held token is returned without a request. At 120, below, the
    // same call renews first.
    sign_in(121);
    EXPECT_EQ(session.access_token(client), "old-token");
    EXPECT_EQ(calls(), 0u);

    sign_in(120);
    EXPECT_EQ(session.access_token(client), "new-token");
    ASSERT_EQ(calls(), 1u);
    auto sent = json::parse(gw.log_for(refresh_path)[0].body);
    EXPECT_EQ(sent, json({{"refresh_token", kRefresh32}}));
    EXPECT_FALSE(gw.log_for(refresh_path)[0].header("Authorization")) << "renewals carry no access token";
    // The renewed tokens keep the e-mail and are what the keychain holds.
    auto t = server::session::Tokens{"ann@x.com", "new-token", clock.unix_s + 900, std::string(40, 'n')};
    EXPECT_EQ(stored(), t.to_text());
    EXPECT_EQ(session.current_email(), "ann@x.com");
    // The new token has 900 seconds left, so asking again is answered from memory and the call
    // count stays at 1.
    EXPECT_EQ(session.access_token(client), "new-token");
    EXPECT_EQ(calls(), 1u);
}

TEST_F(Renewal, AFailureWithTimeLeftGivesTheHeldTokenAndCoolsDownThirtySeconds) {
    answer(500, {{"error", "boom"}});
    // Sixty seconds is inside the renewal window yet still valid. It also outlasts the 30 seconds
    // the clock moves below, so the old token can be returned at every step, even after the second
    // failed attempt.
    sign_in(60);
    EXPECT_EQ(session.access_token(client), "old-token");
    EXPECT_EQ(calls(), 1u);
    clock.advance(10);
    EXPECT_EQ(session.access_token(client), "old-token");
    EXPECT_EQ(calls(), 1u) << "within the cool-down nobody calls";
    // 10 + 19 = 29, the last whole second of the cool-down.
    clock.advance(19);  // 29 s after the failure
    EXPECT_EQ(session.access_token(client), "old-token");
    EXPECT_EQ(calls(), 1u);
    clock.advance(1);  // 30 s
    EXPECT_EQ(session.access_token(client), "old-token");
    EXPECT_EQ(calls(), 2u);
}

TEST_F(Renewal, AFailureOnAnExpiredTokenReachesTheCallerThenTheCoolDownText) {
    answer(500, {{"error", "boom"}});
    // Expiring exactly now counts as expired, so there is no held token to fall back on and the
    // failure itself goes to the caller.
    sign_in(0);
    auto r = session.access_token(client);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().signed_out);
    EXPECT_EQ(r.error().text, "desktop-session-refresh 返回 HTTP 500：boom");
    // Five seconds later the cool-down still applies. The caller gets a different text and the
    // gateway isn't asked again, which is why the count below is still 1.
    clock.advance(5);
    r = session.access_token(client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "desktop-session-refresh 刚失败过，稍后再续");
    EXPECT_EQ(calls(), 1u);
    // Saving (a sign-in, say) ends the cool-down.
    answer_renewed();
    sign_in(0);
    EXPECT_EQ(session.access_token(client), "new-token");

    // An answer that issues unusable tokens, and a fault code in a 200.
    answer(200, {{"access_token", "a"}, {"refresh_token", std::string(31, 'r')}, {"expires_in", 600}});
    // Signing in again clears the cool-down left by the step before. Otherwise the cool-down text
    // would come back and the answer under test would never be fetched.
    sign_in(-5);
    EXPECT_EQ(session.access_token(client).error().text, "desktop-session-refresh 回的令牌不合要求");
    // A status of 200 isn't enough: a body with a gateway fault code is a failure, and the code
    // takes the place of the error text in the message.
    answer(200, {{"code", "50300"}});
    sign_in(-5);
    EXPECT_EQ(session.access_token(client).error().text, "desktop-session-refresh 返回 HTTP 200：50300");
}

TEST_F(Renewal, RefusedWith401Or403SignsOutAndDeletesTheStoredEntry) {
    for (int status : {401, 403}) {
        SCOPED_TRACE(status);
        // The body means nothing here; the status alone decides that the session is refused.
        answer(status, {{"anything", "at all"}});
        sign_in(30);
        ASSERT_TRUE(stored());
        // Set to a nonzero count so that the 0 checked below can only come from the sign-out.
        core::unread::UNREAD = 7;
        auto r = session.access_token(client);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().signed_out);
        EXPECT_FALSE(session.is_logged_in());
        EXPECT_FALSE(stored());
        EXPECT_EQ(core::unread::UNREAD, 0u) << "the tray shows no unread count";
        // No cool-down is recorded: the next sign-in renews at once.
        answer_renewed();
        sign_in(30);
        EXPECT_EQ(session.access_token(client), "new-token");
    }
    // With no tokens held, access_token reports signed_out, the same flag a refusal gives, so
    // callers need only one check.
    session.save(std::nullopt);
    EXPECT_TRUE(session.access_token(client).error().signed_out);
}

TEST_F(Renewal, TwoThreadsWaitingForOneRenewalMakeOneGatewayCall) {
    answer_renewed();
    sign_in(10);
    // Holds the first renewal at the gateway, so the second thread can be started while it is
    // still unanswered.
    gw.inject(testsupport::Fault::held(refresh_path));
    std::string first, second;
    std::thread a([&] { first = session.access_token(client).value_or("failed"); });
    // Proves that thread a is inside its renewal before b exists; otherwise b might be the one to
    // make the call.
    ASSERT_TRUE(gw.wait_held(1));
    std::thread b([&] { second = session.access_token(client).value_or("failed"); });
    // The pause makes the overlap likely but doesn't guarantee it. If b starts late it finds the
    // renewed token, and the expectations below hold all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let b queue behind the renewal
    gw.release();
    a.join();
    b.join();
    EXPECT_EQ(first, "new-token");
    EXPECT_EQ(second, "new-token");
    EXPECT_EQ(calls(), 1u);
}

// A renewal is held at the gateway while the user signs out, another
// account signs in or the same one signs in again (new tokens, same
// address); what the renewal brings back must not undo that.
TEST_F(Renewal, ASignInChangedDuringARenewalIsKept) {
    // Refresh tokens here are 36 characters long, against 32 for the first sign-in and 40 for the
    // renewal, so each stored or closed token shows where it came from.
    const server::session::Tokens bob{"bob@x.com", "bob-token", clock.unix_s + 900, std::string(36, 'b')};
    // Ann herself again: the same address with new tokens.
    const server::session::Tokens ann_again{"ann@x.com", "ann-again-token", clock.unix_s + 900, std::string(36, 'a')};
    struct Case {
        const char* name;
        int status;                                   // the held renewal's answer
        std::optional<server::session::Tokens> meanwhile;  // what the user does while it waits
        std::optional<std::string> answer;            // the renewing caller gets this token, or signed out
    };
    const Case cases[] = {
        {"sign-out during a renewal", 200, std::nullopt, std::nullopt},
        {"another sign-in during a renewal", 200, bob, "bob-token"},
        {"another sign-in during a refused renewal", 401, bob, "bob-token"},
        {"the same account signed in again during a renewal", 200, ann_again, "ann-again-token"},
        {"the same account signed in again during a refused renewal", 401, ann_again, "ann-again-token"},
    };
    const auto close_path = gw.workflow_path("desktop-session-close");
    gw.on_workflow("desktop-session-close", testsupport::Answer::json({{"success", true}}, 200));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls are counted per case, so the log of the case before must go first.
        gw.clear_log();
        if (c.status == 200) answer_renewed();
        else answer(c.status, {{"error", "refused"}});
        sign_in(10);
        gw.inject(testsupport::Fault::held(refresh_path));
        std::expected<std::string, server::session::TokenError> got;
        std::thread renewing([&] { got = session.access_token(client); });
        ASSERT_TRUE(gw.wait_held(1));
        // Runs while the renewal is still waiting at the gateway. If save waited for that renewal
        // to end, the release on the next line would never be reached.
        session.save(c.meanwhile);
        gw.release();
        renewing.join();

        EXPECT_EQ(session.is_logged_in(), c.meanwhile.has_value());
        if (c.meanwhile) {
            EXPECT_EQ(session.current_email(), c.meanwhile->email);
            // current_valid_token makes no request, so this reads what the session holds without
            // starting another renewal.
            EXPECT_EQ(session.current_valid_token(), c.meanwhile->access_token);
            EXPECT_EQ(stored(), c.meanwhile->to_text()) << "the keychain keeps the new sign-in";
        } else {
            EXPECT_FALSE(stored()) << "the sign-out stays stored";
        }
        // The caller whose renewal was overtaken gets the token of the sign-in that replaced it,
        // even when the gateway refused the old one. Only a sign-out in between gives signed_out.
        if (c.answer) EXPECT_EQ(got.value_or("failed"), *c.answer);
        else EXPECT_TRUE(!got && got.error().signed_out);
        // The server session the renewal opened for nobody is closed again.
        auto closed = gw.log_for(close_path);
        // A 200 made the gateway issue tokens that the session then drops, so they are closed with
        // the new refresh token of 40 'n', not the old one. A 401 issued nothing, so there is
        // nothing to close.
        if (c.status == 200) {
            ASSERT_EQ(closed.size(), 1u);
            EXPECT_EQ(json::parse(closed[0].body), json({{"refresh_token", std::string(40, 'n')}}));
        } else {
            EXPECT_TRUE(closed.empty());
        }
        // Removes this case's hold before the next case sets its own.
        gw.clear_faults();
    }
}

TEST_F(Renewal, CurrentValidTokenNeedsOneSecondAheadAndNeverRenews) {
    // One second left is enough here, although access_token would already renew at 120. The call
    // count of 0 at the end shows that neither read went to the gateway.
    sign_in(1);
    EXPECT_EQ(session.current_valid_token(), "old-token");
    sign_in(0);
    EXPECT_EQ(session.current_valid_token(), std::nullopt);
    EXPECT_EQ(calls(), 0u);
}

TEST(IssuedTokens, WhatAnAnswerMustCarry) {
    // A valid answer that each case changes in one field. The blanks around the access token let
    // the first case check trimming.
    const json base = {{"success", true}, {"access_token", " a "}, {"refresh_token", kRefresh32}, {"expires_in", 600}};
    struct Case {
        const char* name;
        // Fields to replace in base; a null removes the field instead of sending null.
        json patch;
        bool ok;
    };
    // Lifetimes may come as whole numbers or as text with blanks or a plus sign, up to 3600
    // seconds; 0, negatives and fractions are refused. Token lengths count after trimming, and
    // `success` may be missing but not false.
    const std::vector<Case> cases = {
        {"as is", json::object(), true},
        {"refresh token of 31", {{"refresh_token", std::string(31, 'r')}}, false},
        {"31 after trimming", {{"refresh_token", "  " + std::string(31, 'r') + "\t"}}, false},
        {"32 characters of 3 bytes", {{"refresh_token", [] { std::string s; for (int i = 0; i < 32; ++i) s += "令"; return s; }()}}, true},
        {"expires_in as text", {{"expires_in", " 600 "}}, true},
        {"expires_in with plus", {{"expires_in", "+600"}}, true},
        {"expires_in 0", {{"expires_in", 0}}, false},
        {"expires_in 3600", {{"expires_in", 3600}}, true},
        {"expires_in 3601", {{"expires_in", 3601}}, false},
        {"expires_in 600.5", {{"expires_in", 600.5}}, false},
        {"expires_in -600", {{"expires_in", "-600"}}, false},
        {"expires_in word", {{"expires_in", "ten"}}, false},
        {"expires_in missing", {{"expires_in", nullptr}}, false},
        {"access token blank", {{"access_token", "  "}}, false},
        {"access token number", {{"access_token", 5}}, false},
        {"success false", {{"success", false}}, false},
        {"success missing", {{"success", nullptr}}, true},
    };
    for (const auto& c : cases) {
        json answer = base;
        for (auto& [k, v] : c.patch.items()) {
            if (v.is_null()) answer.erase(k);
            else answer[k] = v;
        }
        auto issued = server::session::issued_tokens(answer);
        EXPECT_EQ(issued.has_value(), c.ok) << c.name;
        if (issued && std::string(c.name) == "as is") {
            EXPECT_EQ(issued->access_token, "a");
            EXPECT_EQ(issued->lifetime, 600);
        }
    }
}

TEST(Tokens, JsonFormsAndStrictReading) {
    server::session::Tokens t{"a@x", "acc", 1700000000, "ref"};
    // Keys come in a fixed order here, while file_text below sorts them by name. Other tests
    // compare stored text exactly, so a change of order shows up there as well.
    EXPECT_EQ(t.to_text(), R"({"email":"a@x","accessToken":"acc","accessExpiresAt":1700000000,"refreshToken":"ref"})");
    EXPECT_EQ(server::session::Tokens::from_text(t.to_text()), t);
    EXPECT_EQ(server::session::file_text("http://g/workflow/p", t),
              R"({"server":"http://g/workflow/p","tokens":{"accessExpiresAt":1700000000,"accessToken":"acc","email":"a@x","refreshToken":"ref"}})");
    // An unknown key is ignored, so strictness covers only the four known fields and the overall
    // form.
    EXPECT_TRUE(server::session::Tokens::from_text(R"({"email":"a","accessToken":"b","accessExpiresAt":1,"refreshToken":"c","x":1})"));
    // In turn: a missing field, a number given as text, a fraction, a key given twice and text
    // after the object. The repeated key needs a check of its own, since nlohmann's parser by
    // default accepts it and keeps one value.
    for (const char* bad : {
             R"({"email":"a","accessToken":"b","accessExpiresAt":1})",
             R"({"email":"a","accessToken":"b","accessExpiresAt":"1","refreshToken":"c"})",
             R"({"email":"a","accessToken":"b","accessExpiresAt":1.5,"refreshToken":"c"})",
             R"({"email":"a","email":"z","accessToken":"b","accessExpiresAt":1,"refreshToken":"c"})",
             R"({"email":"a","accessToken":"b","accessExpiresAt":1,"refreshToken":"c"} x)",
         })
        EXPECT_FALSE(server::session::Tokens::from_text(bad)) << bad;
    // The expiry is the current time plus the lifetime: 1000 + 600 = 1600.
    auto made = server::session::Tokens::make("e", "a", 600, "r", 1000);
    EXPECT_EQ(made.access_expires_at, 1600);
}

TEST(KeychainPersistence, SavedLoadedAndDeletedUnderTheServiceAndKey) {
    const testsupport::LogSince log;
    KeychainInstalled kc;
    // Only the first init takes effect, and the setting belongs to the process. The service name
    // is that identifier with ".session" added.
    server::secrets::init("app.tidepost.test");
    server::secrets::init("app.other");
    EXPECT_EQ(server::secrets::service(), "app.tidepost.test.session") << "the first identifier stays";
    server::session::Tokens t{"a@x", "acc", 1, "ref"};
    {
        // This session ends with the block, so whatever the next one knows must have come from the
        // keychain.
        server::session::Session s("http://gw/workflow/p", server::session::Persistence::keychain());
        EXPECT_FALSE(s.is_logged_in());
        s.save(t);
    }
    EXPECT_EQ(kc.k->items.at({"app.tidepost.test.session", "http://gw/workflow/p"}), t.to_text());
    server::session::Session again("http://gw/workflow/p", server::session::Persistence::keychain());
    // The token expired long ago, as its expiry is 1, but loading still counts as signed in;
    // expiry matters only when a token is asked for.
    EXPECT_EQ(again.current_email(), "a@x");
    EXPECT_EQ(again.refresh_token(), "ref");
    // Entries are keyed by workflow base, so a session for another server finds nothing.
    server::session::Session other("http://other/workflow/p", server::session::Persistence::keychain());
    EXPECT_FALSE(other.is_logged_in());
    again.save(std::nullopt);
    EXPECT_TRUE(kc.k->items.empty());
    again.save(std::nullopt);  // nothing stored: still no failure
    // An unreadable entry means signed out, and the check below shows that it isn't logged as a
    // keychain failure.
    kc.k->items[{"app.tidepost.test.session", "k"}] = "{not json";
    EXPECT_FALSE(server::session::Session("k", server::session::Persistence::keychain()).is_logged_in());
    EXPECT_EQ(log.text().find("[SESSION]"), std::string::npos) << log.text();
}

TEST(KeychainPersistence, FailuresAreLoggedAndTheTokensStayInMemory) {
    testsupport::log_text();  // logging from here on
    KeychainInstalled kc;
    kc.k->fail_get = "locked";
    server::session::Session s("k", server::session::Persistence::keychain());
    EXPECT_FALSE(s.is_logged_in());
    kc.k->fail_get.reset();
    // Saving fails at opening the keychain, but the tokens are still held in memory, so the user
    // stays signed in for this run.
    kc.k->fail_open = "no bus";
    s.save(server::session::Tokens{"a@x", "acc", 1, "ref"});
    EXPECT_TRUE(s.is_logged_in());
    kc.k->fail_open.reset();
    kc.k->fail_remove = "denied";
    s.save(std::nullopt);
    auto log = testsupport::log_text();
    EXPECT_NE(log.find("[SESSION] 从系统钥匙串读登录状态失败：locked"), std::string::npos) << log;
    EXPECT_NE(log.find("[SESSION] 打开系统钥匙串失败：no bus"), std::string::npos) << log;
    EXPECT_NE(log.find("[SESSION] 从系统钥匙串删除登录状态失败：denied"), std::string::npos) << log;
}

TEST(FilePersistence, OwnerOnlyFileReplacedWholeAndBoundToItsServer) {
    const testsupport::LogSince log;
    TempDir dir("session-file");
    auto path = dir / "session.json";
    // Starts from a file that is neither valid JSON nor private, so the save must correct both
    // content and mode.
    testsupport::write_file(path, "old");
    ::chmod(path.c_str(), 0644);
    auto old_mask = ::umask(0);  // even a permissive umask gives an owner-only file
    server::session::Tokens t{"a@x", "acc", 5, "ref"};
    {
        server::session::Session s("http://gw/workflow/p", server::session::Persistence::in_file(path));
        EXPECT_FALSE(s.is_logged_in()) << "a damaged file means signed out";
        s.save(t);
    }
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testsupport::read_file(path), server::session::file_text("http://gw/workflow/p", t));
    // Counts what is in the directory after the save; only session.json may be there.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

    EXPECT_EQ(server::session::Session("http://gw/workflow/p", server::session::Persistence::in_file(path)).current_email(), "a@x");
    {
        // The file names the server it was written for, so a session with another base ignores its
        // tokens but leaves the file in place.
        server::session::Session foreign("http://elsewhere/workflow/p", server::session::Persistence::in_file(path));
        EXPECT_FALSE(foreign.is_logged_in());
    }
    EXPECT_TRUE(std::filesystem::exists(path)) << "another server's file stays until the next save";
    server::session::Session s("http://gw/workflow/p", server::session::Persistence::in_file(path));
    s.save(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(path));
    s.save(std::nullopt);
    EXPECT_EQ(log.text().find("[SESSION]"), std::string::npos) << log.text();
}

TEST(MemoryPersistence, NothingSurvives) {
    server::session::Session s;
    s.save(server::session::Tokens{"a@x", "acc", 5, "ref"});
    EXPECT_TRUE(s.is_logged_in());
    // A second default session starts signed out, so sessions without persistence share nothing.
    EXPECT_FALSE(server::session::Session().is_logged_in());
}

}  // namespace
}  // namespace tidepost

namespace tidepost {
namespace {

TEST(KeychainPersistence, GoesThroughTheDesktopShellAndIsMissingWithoutOne) {
    testsupport::log_text();
    // Keeps the current platform and puts it back when the test ends, since the steps below
    // replace it for the whole process.
    const auto kept = testsupport::restore(core::platform::current, core::platform::set_current);
    core::platform::set_current(nullptr);
    EXPECT_FALSE(server::secrets::available());
    auto shell = std::make_shared<desktop::platform::headless::Shell>(std::vector<std::string>{"tidepost"}, 0);
    core::platform::set_current(shell);
    EXPECT_TRUE(server::secrets::available());
    server::session::Session s("http://gw/workflow/p", server::session::Persistence::keychain());
    s.save(server::session::Tokens{"a@x", "acc", 1, "ref"});
    EXPECT_EQ(shell->keychain_get(server::secrets::service(), "http://gw/workflow/p").value(),
              server::session::Tokens({"a@x", "acc", 1, "ref"}).to_text());
    s.save(std::nullopt);
    EXPECT_EQ(shell->keychain_get(server::secrets::service(), "http://gw/workflow/p").value(), std::nullopt);
    // The session was made while a shell was present, yet its next save fails for want of one: the
    // shell is looked up at each operation, not kept from construction.
    core::platform::set_current(nullptr);
    s.save(server::session::Tokens{"a@x", "acc", 1, "ref"});
    EXPECT_NE(testsupport::log_text().find("[SESSION] 打开系统钥匙串失败：no desktop shell"), std::string::npos);
}

}  // namespace
}  // namespace tidepost
