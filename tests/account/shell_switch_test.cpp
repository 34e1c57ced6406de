// Switching spaces and teams, entering a joined team, the sign-in check, and
// the order of the two resets, watched through the recording shell (the
// tray), the tidy-up table, the mailbox cache, the IDLE watcher registry and
// the sync loop's wake-up signal.
#include "account/shell.hpp"
#include "core/unread.hpp"

#include "desktop/lib.hpp"
#include "desktop/platform/headless/shell.hpp"
#include "desktop/tray.hpp"
#include "mail/mailbox.hpp"
#include "mail/watch.hpp"
#include "server/session.hpp"
#include "support/accounts.hpp"
#include "support/api_state.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace tidepost;
using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

namespace {

// Runs each test against a signed-in account and a headless shell whose main loop has a thread of
// its own. While a reset runs, the observer calls observe() just before each step, which appends
// the step's name to steps and a snapshot of the surrounding state to seen. Tests then compare
// these two traces with the remembered space file, the cached account and the number of fetches
// the gateway logged. The loop must be running before anything is posted to it, and the observer
// must be gone before the fixture is.
class Spaces : public ::testing::Test, public ts::AliceWorld {
protected:
    std::shared_ptr<desktop::platform::headless::Shell> shell;
    std::thread loop;
    // Tests that make several calls clear this but not seen, so an index names the same step in
    // both vectors only as long as steps was never cleared.
    std::vector<std::string> steps;
    std::vector<std::string> seen;  // what each step found done before it

    void SetUp() override {
        desktop::lib::build_context();
        desktop::tray::reset_for_tests();
        shell = std::make_shared<desktop::platform::headless::Shell>(std::vector<std::string>{"tidepost"});
        loop = std::thread([this] { shell->run({}); });
        // The window and the tray are set up on the loop's thread because it is the shell's main
        // thread. The sync() further down lets this and the tray's display work finish before the
        // test body looks at the tooltip.
        shell->post_main([this] {
            (void)shell->window_create({});
            ASSERT_TRUE(desktop::tray::install(shell));
        });
        // A count other than zero makes the tray step visible: snapshots say tray-7 until the step
        // has put the plain tooltip back.
        core::unread::set(7);
        shell->sync();

        // A stored seal key is what observe() reports as "mailboxes"; once the store is emptied
        // the same check gives "no-mailboxes".
        st.mailboxes->store("seal-key", {mail::ServerMailbox{"mb-1", "a@example.com", "connected", "pw", json::object()}});
        // One running and one finished job, to show that a reset pauses the first and leaves the
        // second as it is.
        add_job("job-1", "running");
        add_job("job-2", "done");
        // Installed last, so nothing done during the setup lands in steps or seen.
        account::shell::set_reset_observer([this](std::string_view step) { observe(step); });
    }

    void TearDown() override {
        // The observer captures this and uses the shell and the database, so it goes first, before
        // any of them is taken down.
        account::shell::set_reset_observer({});
        // Stopping only asks the watchers to end. The wait that follows gives their threads up to
        // five seconds, so the timing is put back after they have stopped using it.
        mail::watch::stop_all();
        (void)mail::watch::wait_until_none_running(5s);
        mail::watch::set_timing({});
        shell->quit(0);
        // Destroying a std::thread that is still joinable terminates the program, so the loop is
        // told to quit and then joined here.
        loop.join();
        desktop::tray::reset_for_tests();
    }

    // The team id is derived from the job's id, so job-1 belongs to "team-job-1". A failed ASSERT
    // leaves only this helper, and it is allowed here only because the function returns void.
    void add_job(const char* id, const char* state_text) {
        auto c = st.db.conn();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->execute("INSERT INTO mail_tidy_jobs (id, team_id, organization_id, profile_id, steps, scope, "
                               "state, created_at, updated_at) VALUES (?1, ?2, 'org-a', 'p-alice', '[]', '{}', ?3, "
                               "'t0', 't0')",
                               id, std::string("team-") + id, state_text));
    }

    // Returns the state and the note of one job. COALESCE turns a note that was never set into "",
    // so a job that nobody paused compares as an empty text.
    std::pair<std::string, std::string> job(const char* id) {
        auto c = st.db.conn();
        auto q = c->query("SELECT state, COALESCE(note, '') FROM mail_tidy_jobs WHERE id = ?1", id);
        EXPECT_TRUE(q && *q->step());
        return {q->text(0), q->text(1)};
    }

    // What has already happened when a step is about to run.
    void observe(std::string_view step) {
        steps.emplace_back(step);
        shell->sync();  // the tray's display work runs on the main thread
        std::string s(step);
        s += ":";
        s += st.session->is_logged_in() ? " signed-in" : " signed-out";
        // Only the exact text without a count is taken as zero; any other tooltip is written down
        // as tray-7.
        s += shell->tray_tooltip() == "Tide Mail" ? " tray-0" : " tray-7";
        s += std::filesystem::exists(account::shell::beside(st.db, "shell.json")) ? " cache-file" : " no-cache-file";
        s += " tidy-" + job("job-1").first;
        s += st.mailboxes->seal_key() ? " mailboxes" : " no-mailboxes";
        // The test of the refused sign-in is the one that starts mb-w, so the snapshots of a space
        // switch say "no-watcher" from the first step on.
        s += mail::watch::stop_flag("mb-w") ? " watcher" : " no-watcher";
        seen.push_back(s);
    }

    // Counts the requests for the account that reached the gateway, which tells a refusal made
    // locally from one the server took part in.
    std::size_t shell_calls() const { return gw.log_for(gw.workflow_path("desktop-shell")).size(); }
    std::optional<std::string> space_file() const { return account::shell::active_space_id(st.db); }
    // A wait of zero only looks whether the signal is raised. Looking also takes the signal away,
    // which is how a test discards an earlier one.
    bool woken() { return st.sync_wake->wait_for(0ms); }

    api::http::Result post_space(const std::string& body) { return account::shell::switch_space(st, body); }
    api::http::Result post_team(const std::string& body) { return account::shell::switch_team(st, body); }

    // Fills the shell cache with the account for the remembered space.
    void cache_now() {
        auto a = account::shell::fetch_account(st);
        ASSERT_TRUE(a) << a.error().message;
        account::shell::save_cache(st.db, *a);
    }
    // Gives "" both when there is no readable cache and when the cached account has no active
    // space, so a comparison with a space id fails in either case.
    std::string cached_active() {
        auto a = account::shell::load_cache(st.db);
        return a && a->active() ? a->active()->id : "";
    }
};

TEST_F(Spaces, EnteringASpaceResetsInOrderAfterTheServerConfirmedIt) {
    cache_now();
    // The id comes with spaces in front, a line break behind and capital letters, yet the file and
    // the cache end up with kTeamA1 as it is spelled. White space is trimmed and the case is
    // levelled before the id is remembered.
    auto r = post_space(json{{"spaceId", std::string("  ") + "AAAAAAAA-0000-4000-8000-000000000002" + "\n"}}.dump());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->as_json()->value, json({{"success", true}}));
    EXPECT_EQ(space_file(), std::optional<std::string>(ts::kTeamA1));
    EXPECT_EQ(cached_active(), ts::kTeamA1);

    EXPECT_EQ(steps, (std::vector<std::string>{"tray", "tidy", "mailboxes", "sync"}));
    // A snapshot is taken before its step, so the effect of a step shows in the next line: tray-7
    // turns into tray-0 in seen[1], running into paused in seen[2], and the mailboxes are gone in
    // seen[3]. The cache file is there throughout, because a switch replaces the account instead
    // of dropping it.
    EXPECT_EQ(seen[0], "tray: signed-in tray-7 cache-file tidy-running mailboxes no-watcher");
    EXPECT_EQ(seen[1], "tidy: signed-in tray-0 cache-file tidy-running mailboxes no-watcher");
    EXPECT_EQ(seen[2], "mailboxes: signed-in tray-0 cache-file tidy-paused mailboxes no-watcher");
    EXPECT_EQ(seen[3], "sync: signed-in tray-0 cache-file tidy-paused no-mailboxes no-watcher");
    EXPECT_TRUE(woken());  // the sync loop's wait ends at once
    // The note tells the user to go back to the former space and continue there. It differs from
    // the note of a lost sign-in, so the two causes can be told apart.
    EXPECT_EQ(job("job-1"), std::make_pair(std::string("paused"), std::string("切换了空间，回到原空间后点继续")));
    EXPECT_EQ(job("job-2").first, "done");
    EXPECT_EQ(shell->tray_title(), std::nullopt);
}

TEST_F(Spaces, UnusableSpaceIdsChangeNothing) {
    // No body, no member, a number, a blank text, an array and broken JSON all get the same 400,
    // and the checks below show that neither a fetch nor a reset was started for them.
    for (const char* body : {"", "{}", R"({"spaceId": 5})", R"({"spaceId": "  "})", "[1]", "not json"}) {
        SCOPED_TRACE(body);
        auto r = post_space(body);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().message, "请选择要进入的空间");
    }
    EXPECT_EQ(shell_calls(), 0u);
    EXPECT_TRUE(steps.empty());
}

TEST_F(Spaces, ThePersonalSpaceIsTheServersDefaultAndNeedsNoFile) {
    // A team is remembered first so that the removal of the file can be seen. The personal space
    // is stored as the absence of a file, while the cache and the four reset steps are handled as
    // for a team.
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA1));
    ASSERT_TRUE(post_space(json{{"spaceId", ts::kPersonalA}}.dump()));
    EXPECT_EQ(space_file(), std::nullopt);
    EXPECT_EQ(cached_active(), ts::kPersonalA);
    EXPECT_EQ(steps.size(), 4u);
}

TEST_F(Spaces, EnteringTheActiveSpaceAgainStillFetchesAndResets) {
    ASSERT_TRUE(post_space(json{{"spaceId", ts::kTeamA1}}.dump()));
    // Dropping the first run's four steps makes the count below belong to the second request
    // alone.
    steps.clear();
    ASSERT_TRUE(post_space(json{{"spaceId", ts::kTeamA1}}.dump()));
    EXPECT_EQ(steps.size(), 4u);
}

TEST_F(Spaces, ASpaceTheAccountDoesNotListIsRefusedWithoutTrace) {
    const std::string foreign = "cccccccc-0000-4000-8000-000000000001";
    auto r = post_space(json{{"spaceId", foreign}}.dump());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().message, "你不能进入这个空间");
    EXPECT_EQ(space_file(), std::nullopt);
    // Nothing was cached before the request, so a missing file proves that the account fetched for
    // the check was not kept either.
    EXPECT_FALSE(std::filesystem::exists(account::shell::beside(st.db, "shell.json")));
    EXPECT_TRUE(steps.empty());
}

// The server lists the space but makes another one active: the file goes
// back to what it was and the cache keeps the account it had, so the two
// never name different spaces.
TEST_F(Spaces, ARefusedEntryPutsTheRememberedSpaceBack) {
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA2));
    cache_now();
    // The raw text is compared later, so a rewrite with other content would be noticed even if its
    // active space were the same.
    const auto cache_before = ts::read_file(account::shell::beside(st.db, "shell.json"));
    // The server keeps Alice in team A2 whatever the desktop asks for.
    const json pinned = json::parse(account::shell::write_account(*account::shell::load_cache(st.db)));
    gw.on_workflow("desktop-shell", ts::Answer::json({{"success", true}, {"data", pinned}}));
    auto r = post_space(json{{"spaceId", ts::kTeamA1}}.dump());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().message, "你不能进入这个空间");
    EXPECT_EQ(space_file(), std::optional<std::string>(ts::kTeamA2));
    EXPECT_EQ(ts::read_file(account::shell::beside(st.db, "shell.json")), cache_before);
    EXPECT_TRUE(steps.empty());
}

TEST_F(Spaces, AFailedConfirmationPutsTheRememberedSpaceBack) {
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA2));
    cache_now();
    gw.inject(ts::Fault::status(gw.workflow_path("desktop-shell"), 502, json{{"error", "bad gateway"}}));
    auto r = post_space(json{{"spaceId", ts::kTeamA1}}.dump());
    ASSERT_FALSE(r);
    // A switch reports a gateway failure as 502, also when the gateway itself answered 500, as in
    // the team test further down. Refresh uses 503 for that case.
    EXPECT_EQ(r.error().status, 502);
    EXPECT_EQ(space_file(), std::optional<std::string>(ts::kTeamA2));
    EXPECT_EQ(cached_active(), ts::kTeamA2);
    EXPECT_TRUE(steps.empty());
}

TEST_F(Spaces, SwitchingTeamWithinTheOrganisation) {
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA1));
    std::string upper = ts::kTeamA2;
    // The cast to unsigned char is needed because toupper is undefined for negative values. The
    // capitals show that a team id is matched whatever its case and remembered as kTeamA2 is
    // spelled.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto r = post_team(json{{"teamId", upper}}.dump());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(space_file(), std::optional<std::string>(ts::kTeamA2));
    EXPECT_EQ(cached_active(), ts::kTeamA2);
    EXPECT_EQ(steps, (std::vector<std::string>{"tray", "tidy", "mailboxes", "sync"}));
}

TEST_F(Spaces, TeamIdsThatCannotBeATeamAreRefusedBeforeAnyCall) {
    struct Case {
        std::string body;
        int status;
        const char* message;
    };
    // A body without usable text is a 400, a text that is no UUID a 403. The first such text has
    // 35 characters, the second has the right 36 but no hex digits, and the third has 37 because
    // of the leading space: unlike a space id, a team id is not trimmed.
    const Case cases[] = {
        {R"({"teamId": 5})", 400, "请选择要切换到的团队"},
        {R"({"teamId": ""})", 400, "请选择要切换到的团队"},
        {"", 400, "请选择要切换到的团队"},
        {json{{"teamId", std::string(ts::kTeamA2).substr(1)}}.dump(), 403, "你不能进入这个团队"},
        {json{{"teamId", std::string(36, 'z')}}.dump(), 403, "你不能进入这个团队"},
        {json{{"teamId", std::string(" ") + ts::kTeamA2}}.dump(), 403, "你不能进入这个团队"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = post_team(c.body);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(shell_calls(), 0u);
}

TEST_F(Spaces, ATeamOfAnotherOrganisationIsRefusedAndTheFileRestored) {
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA1));
    // Team B1 lies outside the organisation of the active space, so the switch fails although the
    // id is well formed. Entering a joined team, tested below, takes the very same id.
    auto r = post_team(json{{"teamId", ts::kTeamB1}}.dump());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().message, "你不能进入这个团队");
    EXPECT_EQ(space_file(), std::optional<std::string>(ts::kTeamA1));
    EXPECT_TRUE(steps.empty());
}

TEST_F(Spaces, AFailingSecondFetchOfATeamSwitchRestoresTheFile) {
    // First fetch answers, the confirming one finds the gateway broken.
    gw.on_workflow("desktop-shell", [this, calls = std::make_shared<int>(0)](const ts::Call&) {
        // The count sits behind a shared pointer, so copies of the handler share it and a lambda
        // that is not mutable can raise it. Call 1 gives the account in team A1, call 2 the
        // failure.
        if (++*calls == 2) return ts::Answer::json({{"code", "BROKEN"}, {"message", "坏了"}}, 500);
        return ts::Answer::json({{"success", true},
                                 {"data", json::parse(R"({"profileId":"p-alice","user":null,
                                   "activeSpace":{"id":")" + std::string(ts::kTeamA1) +
                                                      R"(","organizationId":"org-a","spaceKind":"team","chainRole":"team_admin"}})")}});
    });
    auto r = post_team(json{{"teamId", ts::kTeamA2}}.dump());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 502);
    // The first fetch remembered A1 (nothing was remembered); the failed
    // switch leaves exactly that.
    EXPECT_EQ(space_file(), std::optional<std::string>(ts::kTeamA1));
    EXPECT_TRUE(steps.empty());
}

TEST_F(Spaces, EnteringAJoinedTeam) {
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA1));
    cache_now();
    // Neither text is a UUID, so the remembered team stays. The cached account is dropped and the
    // four reset steps run all the same, so the next reader has to fetch.
    for (std::string id : {std::string(""), std::string("not-a-uuid")}) {
        SCOPED_TRACE(id);
        steps.clear();
        account::shell::enter_joined_space(st, id);
        EXPECT_EQ(space_file(), std::optional<std::string>(ts::kTeamA1));
        EXPECT_FALSE(std::filesystem::exists(account::shell::beside(st.db, "shell.json")));
        EXPECT_EQ(steps.size(), 4u);
    }
    std::string upper = ts::kTeamB1;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The capitals are levelled here too before the id is written. The server is not asked whether
    // the team may be entered, as the fetch count below shows.
    account::shell::enter_joined_space(st, upper);
    EXPECT_EQ(space_file(), std::optional<std::string>(ts::kTeamB1));
    EXPECT_EQ(shell_calls(), 1u);  // only the fetch that filled the cache
}

TEST_F(Spaces, RefreshAsksTheServerAtMostOnceAMinute) {
    // Without a cache file the server is asked at once. The answer is stored, since setting the
    // file's time below would throw if the file were missing; "refreshed" is false even though a
    // fetch took place.
    EXPECT_EQ(account::shell::refresh(st)->as_json()->value, json({{"extended", true}, {"refreshed", false}}));
    EXPECT_EQ(shell_calls(), 1u);
    const auto cache = account::shell::beside(st.db, "shell.json");
    // 59 whole seconds old: still fresh; 60: asked again.
    std::filesystem::last_write_time(cache, std::filesystem::file_time_type::clock::now() - 59s);
    ASSERT_TRUE(account::shell::refresh(st));
    EXPECT_EQ(shell_calls(), 1u);
    std::filesystem::last_write_time(cache, std::filesystem::file_time_type::clock::now() - 60s);
    ASSERT_TRUE(account::shell::refresh(st));
    EXPECT_EQ(shell_calls(), 2u);
    // A modification time in the future is no evidence of a fetch.
    std::filesystem::last_write_time(cache, std::filesystem::file_time_type::clock::now() + 3600s);
    ASSERT_TRUE(account::shell::refresh(st));
    EXPECT_EQ(shell_calls(), 3u);
    EXPECT_TRUE(steps.empty());
}

TEST_F(Spaces, RefreshSignedOutIsRefused) {
    // Without a session the refusal comes before any request, so the gateway logs nothing.
    st.session->save(std::nullopt);
    auto r = account::shell::refresh(st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 401);
    EXPECT_EQ(r.error().message, "未登录");
    EXPECT_EQ(shell_calls(), 0u);
}

TEST_F(Spaces, ARefusedSignInResetsLikeASignOutInOrder) {
    cache_now();
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA1));
    // Two minutes is past the limit of 60 seconds, so the refresh below really asks the server
    // instead of trusting the cache.
    std::filesystem::last_write_time(account::shell::beside(st.db, "shell.json"),
                                     std::filesystem::file_time_type::clock::now() - 120s);
    // A watcher of a mailbox whose server does not answer: it waits in its back-off.
    mail::watch::set_timing({[] { std::this_thread::sleep_for(5ms); }, 300s});
    mail::MailboxAccess watched{"mb-w", "w@example.com", {"127.0.0.1", 1, true, "127.0.0.1", 1, mail::wire::smtp::SmtpSecurity::Tls},
                                "pw"};
    mail::watch::reconcile(st.sync_wake, {watched});
    // Without a registered watcher the snapshots would say "no-watcher" from the start and the
    // watchers step could not be seen working.
    ASSERT_TRUE(mail::watch::stop_flag("mb-w"));
    (void)woken();  // a watcher that connects raises the signal; start clean

    // The server no longer has a space for her: the fetch answers 403.
    gw.on_workflow("desktop-shell", ts::Answer::json({{"success", false}, {"code", "NO_WORKSPACE"}}, 403));

    auto r = account::shell::refresh(st);
    ASSERT_FALSE(r);
    // The gateway's 403 reaches the caller as 401, because the account is signed out here as a
    // result.
    EXPECT_EQ(r.error().status, 401);
    EXPECT_EQ(r.error().message, "账号已停用或没有可用的账户");
    // Compared with a space switch, the session, the files and the watchers are added, the tidy
    // jobs come last instead of second, and there is no sync step.
    EXPECT_EQ(steps, (std::vector<std::string>{"session", "tray", "files", "mailboxes", "watchers", "tidy"}));
    EXPECT_EQ(seen[0], "session: signed-in tray-7 cache-file tidy-running mailboxes watcher");
    EXPECT_EQ(seen[1], "tray: signed-out tray-7 cache-file tidy-running mailboxes watcher");
    EXPECT_EQ(seen[2], "files: signed-out tray-0 cache-file tidy-running mailboxes watcher");
    EXPECT_EQ(seen[3], "mailboxes: signed-out tray-0 no-cache-file tidy-running mailboxes watcher");
    EXPECT_EQ(seen[4], "watchers: signed-out tray-0 no-cache-file tidy-running no-mailboxes watcher");
    // The registry has let go of mb-w by now, but its thread may still be ending, which is why the
    // test waits for it below.
    EXPECT_EQ(seen[5], "tidy: signed-out tray-0 no-cache-file tidy-running no-mailboxes no-watcher");
    EXPECT_EQ(job("job-1"), std::make_pair(std::string("paused"), std::string("登录已失效，登录后点继续")));
    // The remembered space goes with the sign-out, so the next sign-in does not start in a team
    // chosen before it.
    EXPECT_EQ(space_file(), std::nullopt);
    EXPECT_TRUE(mail::watch::wait_until_none_running(5s));
    EXPECT_FALSE(woken());  // signed out, the sync loop is not woken
}

TEST_F(Spaces, ARefreshThatCannotReachTheServerKeepsEverything) {
    gw.on_workflow("desktop-shell", ts::Answer::json({{"success", false}, {"code", "BROKEN"}}, 500));
    auto r = account::shell::refresh(st);
    ASSERT_FALSE(r);
    // Only a refusal by the server ends the session. A failing server gives 503, and the user
    // stays signed in with no reset step run.
    EXPECT_EQ(r.error().status, 503);
    EXPECT_EQ(r.error().message, "暂时无法续期");
    EXPECT_TRUE(st.session->is_logged_in());
    EXPECT_TRUE(steps.empty());
    // The answer only says that renewing is not possible for now; the cause is kept in the log.
    EXPECT_NE(ts::log_text().find("[SESSION] 续期时校验成员状态失败：连不上 tidepost 服务，请检查网络后重试"),
              std::string::npos);
}

}  // namespace
