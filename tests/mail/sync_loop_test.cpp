// The sync loop end to end: signed in against the gateway stand-in, the
// mailbox list and its passwords come through the credentials workflow, the
// INBOX from a real Dovecot, the loop body as start-up runs it.
#include "mail/sync.hpp"

#include "account/shell.hpp"
#include "core/rt.hpp"
#include "desktop/platform/headless/shell.hpp"
#include "mail/mailbox.hpp"
#include "mail/mailbox_access.hpp"
#include "mail/sync_fence.hpp"
#include "mail/sync_jobs.hpp"
#include "mail/watch.hpp"
#include "server/session.hpp"
#include "support/api_state.hpp"
#include "support/dovecot_suite.hpp"
#include "support/gateway.hpp"
#include "support/gateway_mailboxes.hpp"
#include "support/imap_fault_server.hpp"
#include "support/log_watch.hpp"
#include "support/mail_space.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace tidepost::mail::sync {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kMailbox = "55555555-5555-4555-8555-555555555555";

class SyncLoop : public testsupport::DovecotSuite {
protected:
    static void SetUpTestSuite() {
        (void)testsupport::log_text();
        DovecotSuite::SetUpTestSuite();
        for (int i = 1; i <= 1000; ++i)
            server->deliver("alice@tidepost.test", "INBOX",
                            testsupport::sample_message(fmt::format("<loop-{}@example.test>", i), fmt::format("Loop {}", i)));
    }
    void SetUp() override { testsupport::sign_in_to(world, space); }
    void TearDown() override {
        watch::stop_all();
        watch::wait_until_none_running(30s);
    }

    std::int64_t count(const std::string& sql) {
        auto conn = state.db.conn();
        auto r = conn->scalar(sql);
        return r && *r ? **r : -1;
    }

    testsupport::SignedInWorld world;
    testsupport::Gateway& gateway = world.gw;
    testsupport::SpaceSpec space;
    testsupport::MailboxWorkflows workflows{gateway, space.organization_id, "personal-unused"};
    testsupport::TempDir& dir = world.dir;
    core::state::AppState& state = world.state;
};

TEST_F(SyncLoop, FirstRoundStoresTheNewestTwoHundredAndTheNextOnlyNewMail) {
    workflows.add({{"id", kMailbox}, {"team_id", space.team_id}, {"email", "alice@tidepost.test"}, {"status", "connected"},
                   {"settings", testsupport::MailboxWorkflows::settings(server->host(), server->imaps_port()).dump()}},
                  "alice-pass");

    auto shell = std::make_shared<desktop::platform::headless::Shell>(std::vector<std::string>{"tidepost"});
    state.app = shell;
    int rounds = 0;
    LoopControl control{1h, [&] {
                            if (++rounds == 1) {
                                EXPECT_EQ(count("SELECT count(*) FROM email_messages"), 200);
                                EXPECT_EQ(count("SELECT min(uid) FROM email_messages"), 801);
                                for (int i = 1001; i <= 1004; ++i)
                                    server->deliver("alice@tidepost.test", "INBOX",
                                                    testsupport::sample_message(fmt::format("<loop-{}@example.test>", i), "New"));
                            }
                            return rounds == 2;
                        }};
    // The watcher raises the sync signal once it has opened INBOX, so the
    // second round follows the first without waiting for the timer.
    run_loop(*state.sync_wake, [&] { pull_all(state); return false; }, "[SYNC] 同步线程异常退出：", control);

    EXPECT_EQ(count("SELECT count(*) FROM email_messages"), 204);
    EXPECT_EQ(count("SELECT count(*) FROM email_messages WHERE subject = 'New'"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM mailbox_connections WHERE status = 'connected' AND server_linked = 1"), 1);
    EXPECT_TRUE(state.process_wake->wait_for(0ms));
    EXPECT_NE(testsupport::log_text().find(fmt::format("[SYNC] 邮箱 {} 新收 4 封", kMailbox)), std::string::npos);

    int changed = 0;
    for (const auto& r : shell->records())
        if (r.call == "emit" && r.detail.find("tidepost:mailboxes-changed") != std::string::npos &&
            r.detail.find("\"source\":\"sync\"") != std::string::npos)
            ++changed;
    EXPECT_EQ(changed, 2) << "one page event per round";

    // Every stored message is registered on the server.
    EXPECT_EQ(gateway.rows("email_messages").size(), 204u);
    EXPECT_EQ(count("SELECT count(*) FROM email_messages WHERE registered = 1"), 204);

    // The server's record carries the outcome.
    auto rows = gateway.rows("mailbox_connections");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "connected");
    EXPECT_TRUE(rows[0]["last_error"].is_null());
    EXPECT_TRUE(rows[0]["last_synced_at"].is_string());

    // Signed out: the round stops the watcher and wakes nothing.
    ASSERT_TRUE(watch::stop_flag(kMailbox));
    state.session->save(std::nullopt);
    pull_all(state);
    EXPECT_FALSE(watch::stop_flag(kMailbox));
    EXPECT_FALSE(state.process_wake->wait_for(0ms));
}

// The log's sync at the end of a pull runs while the round logs out and
// reports, but nothing of the pull reaches the server's message table
// before it is on the disk: every write to the local log was synced when
// the stand-in stores a record, even with a disk whose syncs are slow.
TEST_F(SyncLoop, NoMessageIsRegisteredBeforeThePulledMailIsOnTheDisk) {
    workflows.add({{"id", kMailbox}, {"team_id", space.team_id}, {"email", "alice@tidepost.test"}, {"status", "connected"},
                   {"settings", testsupport::MailboxWorkflows::settings(server->host(), server->imaps_port())}},
                  "alice-pass");
    auto listed = mail::mailbox_access::refresh(state);
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    auto access = (*listed)[0].access();
    ASSERT_TRUE(access);
    auto bound = bind(state);
    ASSERT_TRUE(bound);

    std::mutex mu;
    std::vector<std::uint64_t> unsynced;  // at each record the stand-in stores
    gateway.on_before_insert("email_messages", [&](json&) {
        std::lock_guard lock(mu);
        unsynced.push_back(testsupport::LogWatch::unsynced());
    });
    {
        testsupport::LogWatch::AsDefault watched;  // the round's connections are all opened after this
        testsupport::LogWatch::SlowSyncs slow(300ms);
        testsupport::LogWatch::reset();
        sync_mailbox(state, *bound, *access);
    }

    EXPECT_EQ(count("SELECT count(*) FROM email_messages WHERE registered = 1"), 200);
    std::lock_guard lock(mu);
    ASSERT_EQ(unsynced.size(), 200u);
    EXPECT_EQ(*std::max_element(unsynced.begin(), unsynced.end()), 0u) << "a record stored before the pulled mail was on the disk";
}

TEST_F(SyncLoop, PausedAndIncompleteMailboxesAreSkippedAndAFailedRefreshEndsTheRound) {
    workflows.add({{"id", kMailbox}, {"team_id", space.team_id}, {"email", "alice@tidepost.test"}, {"status", "paused"},
                   {"settings", testsupport::MailboxWorkflows::settings(server->host(), server->imaps_port())}},
                  "alice-pass");
    workflows.add({{"id", "66666666-6666-4666-8666-666666666666"}, {"team_id", space.team_id}, {"email", "bob@tidepost.test"},
                   {"status", "connected"}, {"settings", testsupport::MailboxWorkflows::settings(server->host(), server->imaps_port())}},
                  std::nullopt);
    workflows.add({{"id", "77777777-7777-4777-8777-777777777777"}, {"team_id", space.team_id}, {"email", "carol@tidepost.test"},
                   {"status", "connected"}, {"settings", json{{"host", "x"}}}},
                  "pw");
    pull_all(state);
    auto log = testsupport::log_text();
    EXPECT_NE(log.find("[SYNC] 跳过 bob@tidepost.test：服务端没有可用的邮箱密码，请在邮箱页重新填写"), std::string::npos);
    EXPECT_NE(log.find("[SYNC] 跳过 carol@tidepost.test：carol@tidepost.test 的服务器设置不完整，请在“邮箱管理”里重新连接"),
              std::string::npos);
    EXPECT_EQ(log.find("跳过 alice@tidepost.test"), std::string::npos);
    EXPECT_EQ(count("SELECT count(*) FROM email_messages"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM mailbox_connections"), 3);  // all mirrored, paused included
    EXPECT_EQ(watch::running(), 0u);
    EXPECT_TRUE(state.process_wake->wait_for(0ms)) << "woken even when every mailbox was skipped";

    // A refresh that fails ends the round: nothing woken.
    gateway.inject(testsupport::Fault::status(gateway.workflow_path("desktop-mailbox-credentials"), 500, json::object()));
    pull_all(state);
    EXPECT_FALSE(state.process_wake->wait_for(0ms));
    EXPECT_NE(testsupport::log_text().find("[SYNC] 取服务端邮箱失败："), std::string::npos);
}

TEST_F(SyncLoop, ProcessingRunsTheStepsInOrderAndSurvivesAFallenStep) {
    workflows.add({{"id", kMailbox}, {"team_id", space.team_id}, {"email", "alice@tidepost.test"}, {"status", "connected"},
                   {"settings", testsupport::MailboxWorkflows::settings(server->host(), server->imaps_port())}},
                  "alice-pass");
    ASSERT_TRUE(mail::mailbox_access::refresh(state));
    std::vector<std::string> ran;
    bool screening_throws = false;
    const auto before = steps();
    install_steps([&](Steps& s) {
        s.attachments = [&](const core::state::AppState&, const std::vector<MailboxAccess>& m) { ran.push_back(fmt::format("attachments {}", m.size())); };
        s.screening = [&](const core::state::AppState&, const std::vector<MailboxAccess>&) {
            ran.push_back("screening");
            if (screening_throws) throw std::runtime_error("boom");
            return true;
        };
        s.zul_reclassify = [&](const core::state::AppState&) { ran.push_back("zul"); };
        s.mail_tidy = [&](const core::state::AppState&) { ran.push_back("tidy"); };
        s.work_jobs = [&](const core::state::AppState&, const std::vector<MailboxAccess>&) { ran.push_back("jobs"); };
        s.refresh_group_progress = [&](const core::state::AppState&) { ran.push_back("progress"); };
    });
    // new mail is screened before any attachment is read
    const std::vector<std::string> all = {"screening", "attachments 1", "zul", "tidy", "jobs", "progress"};
    EXPECT_TRUE(process_all(state));
    EXPECT_EQ(ran, all);

    ran.clear();
    screening_throws = true;
    EXPECT_FALSE(process_all(state));
    EXPECT_EQ(ran, all);
    EXPECT_NE(testsupport::log_text().find("[AI] 初筛异常中断，下一轮重试"), std::string::npos);

    ran.clear();
    state.session->save(std::nullopt);
    EXPECT_FALSE(process_all(state));
    EXPECT_TRUE(ran.empty());
    install_steps([&](Steps& s) { s = before; });
}

// A round belongs to the account and space it started in. A server that
// answers slowly keeps the round busy while the user switches space, or
// signs out and in as someone else; what the round fetched lands in no
// other space, and the next round, in the space now active, completes.
TEST_F(SyncLoop, ARoundStoppedByASwitchOrSignOutWritesNothingAnywhere) {
    const std::string team_b = "88888888-8888-4888-8888-888888888888";
    const std::string raw = "Subject: private\r\nFrom: boss@x.test\r\n\r\nfor Ann's team only\r\n";
    using testsupport::expect;
    using testsupport::send;
    const std::vector<testsupport::FaultStep> slow = {
        send("* OK ready\r\n"), expect("LOGIN"), send("$T OK [CAPABILITY IMAP4rev1 ID] in\r\n"), expect("ID"), send("$T OK\r\n"), expect("SELECT \"INBOX\""),
        send("* OK [UIDVALIDITY 9] ok\r\n$T OK\r\n"), expect("UID SEARCH"), send("* SEARCH 1\r\n$T OK\r\n"),
        expect("UID FETCH 1 "), send(fmt::format("* 1 FETCH (UID 1 FLAGS () BODY[] {{{}}}\r\n", raw.size())),
        testsupport::trickle(raw + ")\r\n$T OK\r\n", 30ms)};

    // Ann's team A holds the slow mailbox; team B (where she goes) has one on Dovecot.
    testsupport::ImapFaultServer first(slow, true);
    workflows.add({{"id", kMailbox}, {"team_id", space.team_id}, {"email", "user@fault.test"}, {"status", "connected"},
                   {"settings", testsupport::MailboxWorkflows::settings(first.config().host, first.config().port)}},
                  "fault-pass");
    workflows.add({{"id", "99999999-9999-4999-8999-999999999999"}, {"team_id", team_b}, {"email", "alice@tidepost.test"},
                   {"status", "connected"}, {"settings", testsupport::MailboxWorkflows::settings(server->host(), server->imaps_port())}},
                  "alice-pass");
    testsupport::SpaceSpec b = space;
    b.team_id = team_b;
    b.name = "Other";
    world.accounts.add(testsupport::Accounts::User{
        "ann@example.test", "profile-ann", "Ann", std::nullopt,
        {{space.team_id, space.organization_id, space.name, "general", "team_admin", std::nullopt},
         {team_b, space.organization_id, "Other", "general", "team_admin", std::nullopt}}});

    auto slow_round = [&](testsupport::ImapFaultServer& srv, const std::function<void()>& meanwhile) {
        auto listed = mail::mailbox_access::refresh(state);
        ASSERT_TRUE(listed) << listed.error().message;
        auto bound = bind(state);
        ASSERT_TRUE(bound);
        std::optional<MailboxAccess> access;
        for (const auto& m : *listed)
            if (m.id == kMailbox) access = *m.access();
        ASSERT_TRUE(access);
        std::jthread side([&] {
            std::this_thread::sleep_for(600ms);  // the FETCH is trickling by now
            meanwhile();
        });
        sync_mailbox(state, *bound, *access);
        side.join();
        EXPECT_EQ(srv.mismatch(), "");
    };
    auto team_ids_sent = [&] {
        std::set<std::string> teams;
        for (const auto& r : gateway.log_for(gateway.table_path("email_messages"))) {
            if (r.method != "POST") continue;
            auto body = json::parse(r.body, nullptr, false);
            for (const auto& row : body.is_array() ? body : json::array({body})) teams.insert(row.value("team_id", std::string("?")));
        }
        return teams;
    };

    // 1. Ann switches to team B while the round of team A runs.
    slow_round(first, [&] {
        testsupport::enter(state, b);
        account::shell::space_reset(state);
    });
    EXPECT_EQ(team_ids_sent(), std::set<std::string>{}) << "nothing registered, least of all in team B";
    EXPECT_EQ(count("SELECT count(*) FROM email_messages"), 0);
    for (const auto& r : gateway.log_for(gateway.table_path("mailbox_connections")))
        EXPECT_NE(r.method, "PATCH") << "no sync outcome written into another space: " << r.target;
    EXPECT_NE(testsupport::log_text().find(fmt::format("[SYNC] 邮箱 {}：已切换空间或退出登录，这一轮同步停下", kMailbox)),
              std::string::npos);

    // 2. The next round runs in team B and completes there.
    pull_all(state);
    EXPECT_EQ(count("SELECT count(*) FROM email_messages"), 200);
    EXPECT_EQ(team_ids_sent(), std::set<std::string>{team_b});
    EXPECT_EQ(gateway.rows("email_messages").size(), 200u);

    // 3. Back in team A, Ann signs out and Bob signs in while the round runs.
    watch::stop_all();
    testsupport::enter(state, space);
    account::shell::space_reset(state);
    gateway.clear_log();
    testsupport::ImapFaultServer second(slow, true);
    workflows.add({{"id", kMailbox}, {"team_id", space.team_id}, {"email", "user@fault.test"}, {"status", "connected"},
                   {"settings", testsupport::MailboxWorkflows::settings(second.config().host, second.config().port)}},
                  "fault-pass");
    world.accounts.add(testsupport::Accounts::User{
        "bob@example.test", "profile-bob", "Bob", std::nullopt,
        {{team_b, space.organization_id, "Other", "general", "team_admin", std::nullopt}}});
    slow_round(second, [&] {
        account::shell::sign_out_reset(state, "已退出");
        ASSERT_TRUE(world.sign_in("bob@example.test"));
    });
    EXPECT_EQ(team_ids_sent(), std::set<std::string>{});
    EXPECT_EQ(count("SELECT count(*) FROM email_messages WHERE subject = 'private'"), 0);
}

}  // namespace
}  // namespace tidepost::mail::sync
