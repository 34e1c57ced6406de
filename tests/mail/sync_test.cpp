// The pull of one mailbox against a real Dovecot: the folder cursor (read,
// kept, replaced), the first-sync window, batches committed with their
// cursor, the local status; the pull workers and the loop body with its
// wake-up signal.
#include "mail/sync.hpp"

#include "core/rt.hpp"
#include "core/util.hpp"
#include "mail/mailbox.hpp"
#include "mail/sync_failures.hpp"
#include "mail/sync_fence.hpp"
#include "mail/sync_jobs.hpp"
#include "support/api_state.hpp"
#include "support/dovecot.hpp"
#include "support/imap_fault_server.hpp"
#include "support/restore.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fmt/core.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace tidepost::mail::sync {
namespace {

using namespace std::chrono_literals;
using testsupport::Dovecot;
using testsupport::TempDir;

// A binding to no server (the tests' state has none), current until a reset.
Bound unbound() { return Bound{account::remote::Remote{}, generation()}; }

// Runs a table of column texts through the reader, then checks the writer once. A malformed text
// gives an empty map, not an error and not the members that could still be read.
TEST(FolderCursor, ReadsOnlyWellFormedMaps) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        Cursors want;
    };
    // The two number cases sit on both sides of the 32-bit limit: 4294967295 is accepted, while
    // 4294967296 makes the whole text count as having no cursors.
    const Case cases[] = {
        {"null column", std::nullopt, {}},
        {"not JSON", "{\"INBOX\": {", {}},
        {"not an object", "[1,2]", {}},
        {"member missing lastUid", R"({"INBOX":{"uidValidity":7}})", {}},
        {"one bad member spoils all", R"({"INBOX":{"uidValidity":7,"lastUid":1},"Archive":{"uidValidity":1}})", {}},
        {"negative UID", R"({"INBOX":{"uidValidity":7,"lastUid":-1}})", {}},
        {"UID above 32 bits", R"({"INBOX":{"uidValidity":7,"lastUid":4294967296}})", {}},
        {"text instead of number", R"({"INBOX":{"uidValidity":"7","lastUid":1}})", {}},
        {"white space and extra keys", " { \"INBOX\" : {\"lastUid\": 100, \"uidValidity\": 7, \"x\": true} } ",
         {{"INBOX", {7, 100}}}},
        {"several folders", R"({"INBOX":{"uidValidity":1,"lastUid":2},"Archive":{"uidValidity":3,"lastUid":4}})",
         {{"INBOX", {1, 2}}, {"Archive", {3, 4}}}},
        {"largest values", R"({"INBOX":{"uidValidity":4294967295,"lastUid":4294967295}})",
         {{"INBOX", {4294967295u, 4294967295u}}}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the rows share one expectation.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_cursors(c.text), c.want);
    }
    // INBOX goes in first but Archive comes out first, so the text is ordered by folder name. The
    // form without spaces matters too, because a pull test below compares the whole column with
    // such a text.
    EXPECT_EQ(cursors_text({{"INBOX", {7, 100}}, {"Archive", {3, 4}}}),
              R"({"Archive":{"uidValidity":3,"lastUid":4},"INBOX":{"uidValidity":7,"lastUid":100}})");
}

// ---------------------------------------------------------------------------

class PullDovecot : public ::testing::Test {
protected:
    // One server serves the whole suite, so each test takes a user of its own. Sharing a user
    // would mix up the UIDs and message counts the tests rely on. The passwords follow the pattern
    // that add_mailbox builds again.
    static void SetUpTestSuite() {
        testsupport::DovecotOptions options;
        for (const char* name : {"thousand", "cursors", "emptybox", "batches", "wrongpass"})
            options.users.push_back({std::string(name) + "@tidepost.test", std::string(name) + "-pass"});
        // release() hands the server to the raw static pointer, so TearDownTestSuite has to delete
        // it.
        server = Dovecot::start(options).release();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    // A mailbox of one of the suite's users, with its local row.
    MailboxAccess add_mailbox(const std::string& name) {
        // The name must be one of those listed in SetUpTestSuite, because the address and password
        // are derived from it; for another name the server has no such user.
        std::string email = name + "@tidepost.test";
        MailboxAccess m;
        m.id = "mb-" + name;
        m.email = email;
        m.password = name + "-pass";
        m.settings.host = server->host();
        m.settings.port = server->imaps_port();
        m.settings.secure = true;
        m.settings.smtp_host = "smtp.tidepost.test";
        m.settings.smtp_port = 465;
        auto conn = state.db.conn();
        EXPECT_TRUE(conn);
        // ?3 is bound once and fills both time columns. sync_cursor is not set here, so a new
        // mailbox starts without a cursor.
        EXPECT_TRUE(conn->execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at, server_linked) "
                                  "VALUES (?1, ?2, ?3, ?3, 1)",
                                  m.id, email, core::util::now_iso()));
        return m;
    }

    // Both ends are included. In a fresh INBOX the messages get UIDs in order of delivery, so
    // "Message 801" has UID 801, and the tests rely on that match.
    void deliver_many(const MailboxAccess& m, int from, int to) {
        for (int i = from; i <= to; ++i)
            server->deliver(m.email, "INBOX", testsupport::sample_message(fmt::format("<m{}@example.test>", i), fmt::format("Message {}", i)));
    }

    // The column name is formatted into the statement because SQL parameters can stand for values
    // but not for names. The two markers keep a missing row (or a failed query) and a NULL apart
    // from an empty text.
    std::string column(const MailboxAccess& m, const char* col) {
        auto conn = state.db.conn();
        auto st = conn->query(fmt::format("SELECT {} FROM mailbox_connections WHERE id = ?1", col), m.id);
        if (!st || !st->step().value_or(false)) return "<no row>";
        return st->is_null(0) ? "<null>" : st->text(0);
    }

    // Puts a cursor text in place as if an earlier round had left it. ASSERT_TRUE needs a function
    // returning void, and on failure it leaves this helper but not the calling test.
    void set_cursor(const MailboxAccess& m, const std::string& text) {
        auto conn = state.db.conn();
        ASSERT_TRUE(conn->execute("UPDATE mailbox_connections SET sync_cursor = ?2 WHERE id = ?1", m.id, text));
    }

    // A failed load is reported by the EXPECT and then read like a NULL column, so the caller gets
    // an empty map instead of dereferencing an error.
    Cursors cursors(const MailboxAccess& m) {
        auto conn = state.db.conn();
        auto t = load_cursor_text(*conn, m.id);
        EXPECT_TRUE(t);
        return read_cursors(t ? *t : std::nullopt);
    }

    // Subjects of the stored messages, by UID.
    std::vector<std::string> subjects(const MailboxAccess& m) {
        // The order by UID is what lets a test take front() and back() as the oldest and newest
        // UID. A failing step ends the loop like the last row does, so it shows as a list that is
        // too short.
        auto conn = state.db.conn();
        auto st = conn->query("SELECT subject FROM email_messages WHERE mailbox_id = ?1 ORDER BY uid", m.id);
        std::vector<std::string> out;
        while (st && st->step().value_or(false)) out.push_back(st->text(0));
        return out;
    }

    // Asks the server in a session of its own, leaving the stored cursor alone. The error is
    // streamed just when the check fails, so error() is not called on a good result.
    std::uint32_t inbox_validity(const MailboxAccess& m) {
        auto inbox = open_inbox(m);
        EXPECT_TRUE(inbox) << inbox.error().full();
        return inbox ? inbox->uid_validity : 0;
    }

    static inline Dovecot* server = nullptr;
    TempDir dir{"tidepost-pull"};
    // Must stay below dir: members are built in the order of declaration and destroyed in reverse,
    // so the path exists before the state uses it and the state is gone before the directory
    // object.
    core::state::AppState state = testsupport::make_state(dir.path());
};

// With 1000 messages and no cursor, the first pull takes the newest 200, which are UIDs 801 to
// 1000, and puts the cursor at 1000. The 800 older ones are left out for good, as later pulls
// start above the cursor.
TEST_F(PullDovecot, FirstPullTakesTheNewestWindowAndLaterOnesOnlyNewMail) {
    auto m = add_mailbox("thousand");
    deliver_many(m, 1, 1000);

    auto first = pull_inbox(state.db, m, false);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->created, 200);
    auto got = subjects(m);
    ASSERT_EQ(got.size(), 200u);
    EXPECT_EQ(got.front(), "Message 801");
    EXPECT_EQ(got.back(), "Message 1000");
    EXPECT_EQ(cursors(m), (Cursors{{"INBOX", {first->uid_validity, 1000}}}));

    deliver_many(m, 1001, 1003);
    auto second = pull_inbox(state.db, m, false);
    ASSERT_TRUE(second) << second.error();
    // The second pull starts after UID 1000 and finds 1001 to 1003, so 200 + 3 = 203 messages are
    // stored.
    EXPECT_EQ(second->created, 3);
    EXPECT_EQ(subjects(m).size(), 203u);
    EXPECT_EQ(cursors(m).at("INBOX").last_uid, 1003u);

    // Nothing new: the cursor is written again unchanged.
    auto third = pull_inbox(state.db, m, true);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->created, 0);
    // The true argument asks for the list of UIDs on the server as well. It holds 1003 entries
    // although 203 messages are stored, so it also covers mail outside the first window.
    ASSERT_TRUE(third->all_uids);
    EXPECT_EQ(third->all_uids->size(), 1003u);
    EXPECT_EQ(cursors(m).at("INBOX").last_uid, 1003u);
}

TEST_F(PullDovecot, UnreadableOrForeignCursorsCountAsNoneAndOtherFoldersAreKept) {
    auto m = add_mailbox("cursors");
    deliver_many(m, 1, 3);
    // Read before the first pull, so that the expected cursor texts can be built from the server's
    // own number.
    auto validity = inbox_validity(m);

    // Not JSON: pulled as on first use, the text is replaced.
    set_cursor(m, "{not json");
    ASSERT_TRUE(pull_inbox(state.db, m, false));
    EXPECT_EQ(subjects(m).size(), 3u);
    // Compares the raw column and not the parsed map, which shows that the broken text was
    // replaced. The doubled braces are fmt's way of writing single ones.
    EXPECT_EQ(column(m, "sync_cursor"), fmt::format(R"({{"INBOX":{{"uidValidity":{},"lastUid":3}}}})", validity));

    // Another UIDVALIDITY: starts from 0 (stored copies are found again, not
    // duplicated); the Archive member is written back as it was.
    set_cursor(m, fmt::format(R"({{"Archive":{{"uidValidity":5,"lastUid":9}},"INBOX":{{"uidValidity":{},"lastUid":3}}}})",
                              validity + 1));
    auto again = pull_inbox(state.db, m, false);
    ASSERT_TRUE(again) << again.error();
    // All three messages are fetched again from 0, but created counts new rows, and the copies
    // from the first pull are still there.
    EXPECT_EQ(again->created, 0);
    EXPECT_EQ(subjects(m).size(), 3u);
    EXPECT_EQ(cursors(m), (Cursors{{"Archive", {5, 9}}, {"INBOX", {validity, 3}}}));
}

// Covers a folder with nothing to fetch: there is no batch to commit a cursor with, yet the
// UIDVALIDITY is stored with last UID 0.
TEST_F(PullDovecot, ANewUidValidityIsRecordedEvenForAnEmptyInbox) {
    auto m = add_mailbox("emptybox");
    auto pulled = pull_inbox(state.db, m, false);
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(cursors(m), (Cursors{{"INBOX", {pulled->uid_validity, 0}}}));

    deliver_many(m, 1, 2);
    // Without its index files Dovecot has lost the numbering and has to give the folder a new
    // UIDVALIDITY. The EXPECT_NE below confirms that this happened; otherwise the last check would
    // prove nothing about renumbering.
    server->remove_index_files(m.email);
    auto renumbered = pull_inbox(state.db, m, false);
    ASSERT_TRUE(renumbered) << renumbered.error();
    EXPECT_NE(renumbered->uid_validity, pulled->uid_validity);
    EXPECT_EQ(cursors(m), (Cursors{{"INBOX", {renumbered->uid_validity, 2}}}));
}

// The 45 messages come in batches of 20, 20 and 5. The second one fails in the database, and the
// test then checks what the failed round leaves behind and that the next one recovers.
TEST_F(PullDovecot, AFailedSecondBatchKeepsTheFirstWithItsCursor) {
    auto m = add_mailbox("batches");
    deliver_many(m, 1, 45);
    {
        auto conn = state.db.conn();
        // The condition counts the rows already stored, so inserts 1 to 20 pass and the 21st, the
        // first of the second batch, aborts. The 600 extra characters push the error text beyond
        // the length kept in last_error.
        ASSERT_TRUE(conn->exec("CREATE TRIGGER second_batch_fails BEFORE INSERT ON email_messages "
                               "WHEN (SELECT count(*) FROM email_messages) >= 20 "
                               "BEGIN SELECT RAISE(ABORT, 'disk is full " + std::string(600, 'x') + "'); END"));
    }
    // sync_mailbox reports its outcome in the mailbox row, so the checks read the columns instead
    // of a return value.
    sync_mailbox(state, unbound(), m);

    EXPECT_EQ(subjects(m).size(), 20u);
    // The cursor stands exactly where the stored mail ends. Were it further on, messages 21 to 45
    // would be lost to later rounds.
    EXPECT_EQ(cursors(m).at("INBOX").last_uid, 20u);
    EXPECT_EQ(column(m, "status"), "error");
    auto error = column(m, "last_error");
    EXPECT_NE(error.find("disk is full"), std::string::npos) << error;
    // The message is cut to 500 UTF-16 units, with its beginning kept, as the search for "disk is
    // full" shows.
    EXPECT_EQ(core::util::utf16_length(error), 500u);
    // A round that stored one batch and then failed does not count as a sync.
    EXPECT_EQ(column(m, "last_synced_at"), "<null>");

    // The next round goes on after the committed batch.
    {
        auto conn = state.db.conn();
        ASSERT_TRUE(conn->exec("DROP TRIGGER second_batch_fails"));
    }
    sync_mailbox(state, unbound(), m);
    EXPECT_EQ(subjects(m).size(), 45u);
    // A good round must also clear the old error text, not just change the status.
    EXPECT_EQ(column(m, "status"), "connected");
    EXPECT_EQ(column(m, "last_error"), "<null>");
    EXPECT_NE(column(m, "last_synced_at"), "<null>");
}

TEST_F(PullDovecot, AWrongPasswordIsRecordedOnTheMailbox) {
    auto m = add_mailbox("wrongpass");
    // Changes the password in this struct alone; the server still expects "wrongpass-pass", so the
    // login is refused.
    m.password = "not-the-password";
    sync_mailbox(state, unbound(), m);
    EXPECT_EQ(column(m, "status"), "error");
    EXPECT_NE(column(m, "last_error").find("IMAP 登录失败"), std::string::npos) << column(m, "last_error");
    // The pull ends at the login, before a UIDVALIDITY is known, so there is nothing to record as
    // a cursor.
    EXPECT_EQ(column(m, "sync_cursor"), "<null>");
}

// ---------------------------------------------------------------------------

TEST(PullEach, AtMostFourAtOnceAndAFaultStaysWithItsMailbox) {
    (void)testsupport::log_text();
    std::vector<MailboxAccess> list;
    // Nine mailboxes are more than twice the four workers, so jobs have to queue. The server
    // settings stay empty because the function passed below does not connect.
    for (int i = 0; i < 9; ++i) list.push_back(MailboxAccess{fmt::format("mb-{}", i), fmt::format("u{}@example.test", i), {}, "", {}});
    std::mutex mu;
    std::set<std::string> pulled;
    std::atomic<int> now{0}, peak{0};
    // Each pull waits (half a minute at most, for a loaded machine) until four run at once, so a pool
    // that runs fewer at a time shows as a lower peak.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // The function runs on several worker threads at once, which is why the counters are atomic
    // and the set has a mutex.
    pull_each(list, [&](const MailboxAccess& m) {
        const int at = ++now;
        // Raises peak to at unless it is already that high. When the exchange fails it loads the
        // current peak into p, so the loop either tries again or stops because another thread
        // stored a larger value.
        for (int p = peak; at > p && !peak.compare_exchange_weak(p, at);) {}
        while (peak < 4 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        // Keeps the job counted a little longer after four have met, so that a fifth one running
        // at the same time would have a chance to push peak to 5.
        std::this_thread::sleep_for(20ms);
        --now;
        EXPECT_TRUE(m.stop) << "every job hands its stop handle to the connections";
        // Thrown after the counter was lowered, so the failing job does not distort the peak. It
        // leaves 8 of the 9 ids in the set, and pull_each has to catch the exception and log it
        // with the address.
        if (m.id == "mb-3") throw std::runtime_error("boom");
        std::lock_guard lock(mu);
        pulled.insert(m.id);
    });
    EXPECT_EQ(peak.load(), 4);
    EXPECT_EQ(pulled.size(), 8u);
    EXPECT_FALSE(pulled.contains("mb-3"));
    EXPECT_NE(testsupport::log_text().find("[SYNC] 同步 u3@example.test 时异常中断，下一轮重试"), std::string::npos);
    pull_each({}, [&](const MailboxAccess&) { ADD_FAILURE() << "no mailbox, no pull"; });
    EXPECT_EQ(running_jobs(), 0u);
}

// A mailbox whose server never finishes: the round waits for it only so
// long, the next round syncs the others without it, and removing it (or
// its deadline) ends its job.
TEST(PullEach, ASlowMailboxHoldsBackNoOtherUntilCancelled) {
    (void)testsupport::log_text();
    // The job limits are shared by the whole process, so the guard has to live until the end of
    // the test that changes them.
    const auto limits = testsupport::restore(job_limits, set_job_limits);
    // A round waits 300ms while a job may run for 30s, so pull_each returns with the slow job
    // still at work.
    set_job_limits({.deadline = 30s, .round_wait = 300ms, .workers = 4});
    const MailboxAccess slow{"mb-slow", "slow@example.test", {}, "", {}};
    const MailboxAccess quick{"mb-quick", "quick@example.test", {}, "", {}};
    std::atomic<int> quick_pulls{0}, slow_pulls{0};
    std::atomic<bool> slow_saw_cancel{false};
    // Captures locals by reference, and the slow job outlives the pull_each call that started it.
    // The test therefore has to see that job end before it returns.
    auto pull = [&](const MailboxAccess& m) {
        if (m.id == quick.id) {
            ++quick_pulls;
            return;
        }
        ++slow_pulls;
        while (!m.stop->cancelled && std::chrono::steady_clock::now() < m.stop->deadline) std::this_thread::sleep_for(10ms);
        // Records why the loop above ended: true after a cancel, false when the deadline came
        // first.
        slow_saw_cancel = m.stop->cancelled.load();
    };
    pull_each({slow, quick}, pull);
    EXPECT_EQ(quick_pulls, 1);
    EXPECT_EQ(running_jobs(), 1u);
    // The slow mailbox still has its job from the first round, so it is left out here, while the
    // quick one gets its second pull.
    pull_each({slow, quick}, pull);
    EXPECT_EQ(quick_pulls, 2);
    EXPECT_EQ(slow_pulls, 1) << "a mailbox still syncing is left out, not started twice";
    EXPECT_NE(testsupport::log_text().find("[SYNC] slow@example.test 上一轮的同步还没结束，这一轮先跳过"), std::string::npos);

    cancel_job("mb-quick");  // nothing running under that id: nothing happens
    EXPECT_EQ(running_jobs(), 1u);
    cancel_job("mb-slow");
    // The 5s allowed here are well short of the job's 30s deadline, so the job has to end through
    // the cancel.
    EXPECT_TRUE(wait_until_no_jobs(5s));
    EXPECT_TRUE(slow_saw_cancel);

    // The deadline ends a job nobody cancels.
    set_job_limits({.deadline = 200ms, .round_wait = 5s, .workers = 4});
    pull_each({slow}, pull);
    EXPECT_EQ(running_jobs(), 0u);
    EXPECT_FALSE(slow_saw_cancel);
}

// A real connection that trickles: the job's deadline ends the pull with
// the mailbox's error, and a cancel ends one that would go on for ever.
TEST(PullEach, AHungServerIsStoppedByDeadlineOrCancel) {
    testsupport::TempDir dir{"tidepost-hung"};
    auto state = testsupport::make_state(dir.path());
    const auto limits = testsupport::restore(job_limits, set_job_limits);
    // The last FETCH announces 200 bytes that trickle in, and the script has no closing
    // parenthesis or tagged OK after them. The pull therefore cannot succeed and has to be stopped
    // from outside.
    std::vector<testsupport::FaultStep> script = {
        testsupport::send("* OK ready\r\n"), testsupport::expect("LOGIN"), testsupport::send("$T OK [CAPABILITY IMAP4rev1 ID] in\r\n"),
        testsupport::expect("ID"), testsupport::send("$T OK\r\n"), testsupport::expect("SELECT \"INBOX\""),
        testsupport::send("* OK [UIDVALIDITY 5] ok\r\n$T OK done\r\n"), testsupport::expect("UID SEARCH"),
        testsupport::send("* SEARCH 1\r\n$T OK\r\n"), testsupport::expect("UID FETCH 1"),
        testsupport::send("* 1 FETCH (UID 1 BODY[] {200}\r\n"), testsupport::trickle(std::string(200, 'x'), 100ms)};
    for (bool by_cancel : {false, true}) {
        SCOPED_TRACE(by_cancel ? "removed" : "deadline");
        // Each pass leaves one way out: either the deadline at 1.5s, or the cancel after 1s with
        // the deadline far off at 60s. The 10s wait of the round is longer than both, so the job
        // is over when pull_each returns.
        set_job_limits({.deadline = by_cancel ? 60s : 1500ms, .round_wait = 10s, .workers = 4});
        testsupport::ImapFaultServer server(script, true);
        const auto cfg = server.config();
        MailboxAccess m{"mb-hung", cfg.username, {}, cfg.password, {}};
        m.settings.host = cfg.host;
        m.settings.port = cfg.port;
        m.settings.secure = true;
        {
            auto conn = state.db.conn();
            // Both passes use the same database and id, so the second one finds the row already
            // there.
            ASSERT_TRUE(conn->execute("INSERT OR IGNORE INTO mailbox_connections (id, email, created_at, updated_at) "
                                      "VALUES (?1, ?2, ?3, ?3)", m.id, m.email, core::util::now_iso()));
        }
        std::string error;
        // Stays empty in the deadline pass. In the other one its destructor joins at the end of
        // the pass, so a late cancel cannot hit a job of another test.
        std::jthread remover;
        if (by_cancel) remover = std::jthread([] {
            std::this_thread::sleep_for(1s);
            cancel_job("mb-hung");
        });
        pull_each({m}, [&](const MailboxAccess& mine) {
            auto r = pull_inbox(state.db, mine, false);
            // "pulled" marks an unexpected success, so the comparison below fails with a readable
            // value.
            error = r ? "pulled" : r.error();
        });
        // Both texts share the prefix of the failed step; the rest tells a cancelled connection
        // from one that ran out of time.
        EXPECT_EQ(error, by_cancel ? "下载邮件失败: IMAP 连接已取消" : "下载邮件失败: IMAP 服务器这一轮没有在时限内答完");
        EXPECT_EQ(running_jobs(), 0u);
    }
}

// A mailbox whose server is a script (one per connection): pulls against
// it, and what they stored.
class ScriptedPull : public ::testing::Test {
protected:
    void SetUp() override {
        (void)testsupport::log_text();
        auto conn = state.db.conn();
        ASSERT_TRUE(conn->execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
                                  m.id, m.email, core::util::now_iso()));
    }
    // One FETCH answer for a message of its own.
    static std::string message(std::uint32_t uid) {
        const std::string raw = fmt::format("Subject: m{0}\r\nFrom: a@x.test\r\nMessage-ID: <m{0}@x.test>\r\n\r\nbody {0}\r\n", uid);
        // The number in braces is the literal's length in bytes and must match raw exactly, since
        // the client reads that many bytes before the closing parenthesis. For UID 1 raw has 64
        // bytes, so the line ends in {64}.
        return fmt::format("* {0} FETCH (UID {0} FLAGS () BODY[] {{{1}}}\r\n{2})\r\n", uid, raw.size(), raw);
    }
    // Greeting, LOGIN and ID, then SELECT of the INBOX with this UIDVALIDITY.
    static std::vector<testsupport::FaultStep> selected(std::uint32_t validity) {
        using testsupport::expect;
        using testsupport::send;
        // In the scripts $T stands for the tag of the command being answered. Callers append their
        // own searches and fetches to these steps.
        return {send("* OK ready\r\n"), expect("LOGIN"), send("$T OK [CAPABILITY IMAP4rev1 ID] in\r\n"), expect("ID"),
                send("$T OK\r\n"), expect("SELECT \"INBOX\""),
                send(fmt::format("* OK [UIDVALIDITY {}] ok\r\n$T OK [READ-WRITE] done\r\n", validity))};
    }
    // Starts a new server for the call and points the mailbox at it. The script is checked as
    // well: a command that differs from the expected one shows up in mismatch(). Returning the
    // error text instead of a bool makes a failed comparison explain itself.
    std::string pull(std::vector<testsupport::FaultStep> script) {
        testsupport::ImapFaultServer server(std::move(script), true);
        m.settings.host = server.config().host;
        m.settings.port = server.config().port;
        auto r = pull_inbox(state.db, m, false);
        EXPECT_EQ(server.mismatch(), "");
        return r ? std::string("ok") : r.error();
    }
    // Gives -1 for a failed query or a NULL, a value that no count can have.
    std::int64_t one(const std::string& sql) {
        auto conn = state.db.conn();
        auto v = conn->scalar(sql);
        return v && *v ? **v : -1;
    }
    // at() throws when no INBOX cursor is stored, so a missing cursor fails the test instead of
    // looking like zeros.
    FolderCursor cursor() {
        auto conn = state.db.conn();
        return read_cursors(*load_cursor_text(*conn, m.id)).at("INBOX");
    }

    testsupport::TempDir dir{"tidepost-scripted-pull"};
    core::state::AppState state = testsupport::make_state(dir.path());
    MailboxAccess m{"mb-scripted", "user@fault.test", {}, "fault-pass", {}};
};

// A message the server refuses to FETCH holds back the cursor (the mail
// after it is stored all the same) until it has failed in three rounds;
// then it is skipped, marked, and the cursor goes past it.
TEST_F(ScriptedPull, AMessageRefusedThreeRoundsIsSkippedAndMarked) {
    using testsupport::expect;
    using testsupport::send;
    // Builds the script of one round: the batch is refused as a whole, then its UIDs are asked for
    // singly, and UID 2 is refused again.
    auto round = [&](const std::string& search, const std::string& batch, std::vector<int> uids) {
        auto s = selected(5);
        for (auto step : {expect("UID SEARCH " + search), send("* SEARCH " + batch + "\r\n$T OK\r\n"), expect("UID FETCH"),
                          send("$T NO [SERVERBUG] message 2 is broken\r\n")})
            s.push_back(step);
        for (int uid : uids) {
            // The space after the number keeps the expectation for UID 2 from matching a command
            // for UID 20.
            s.push_back(expect(fmt::format("UID FETCH {} ", uid)));
            s.push_back(send(uid == 2 ? "$T NO [SERVERBUG] message 2 is broken\r\n" : message(uid) + "$T OK\r\n"));
        }
        s.push_back(expect("LOGOUT"));
        s.push_back(send("* BYE\r\n$T OK\r\n"));
        return s;
    };

    EXPECT_EQ(pull(round("ALL", "1 2 3", {1, 2, 3})), "ok");
    EXPECT_EQ(one("SELECT count(*) FROM email_messages"), 2);  // 1 and 3
    // UID 3 is stored, but the cursor stops at 1, just below the failed UID 2. At 3 it would keep
    // the next round from asking for 2 again.
    EXPECT_EQ(cursor().last_uid, 1u);
    // With the cursor at 1, both rounds search from UID 2. The counter goes from the 1 of the
    // first round to 2 and then 3.
    for (int n = 2; n <= 3; ++n) {
        EXPECT_EQ(pull(round("UID 2:*", "2 3", {2, 3})), "ok");
        EXPECT_EQ(one("SELECT failures FROM mail_fetch_failures WHERE uid = 2"), n);
    }
    EXPECT_EQ(cursor().last_uid, 3u);
    // UID 3 was fetched in all three rounds and is still stored once.
    EXPECT_EQ(one("SELECT count(*) FROM email_messages"), 2);
    auto conn = state.db.conn();
    auto skipped = skipped_messages(*conn, m.id);
    ASSERT_TRUE(skipped);
    ASSERT_EQ(skipped->size(), 1u);
    EXPECT_EQ((*skipped)[0].uid, 2u);
    EXPECT_EQ((*skipped)[0].failures, 3);
    EXPECT_EQ((*skipped)[0].last_error, "下载邮件失败: IMAP 服务器回答 NO：[SERVERBUG] message 2 is broken");
    EXPECT_NE(testsupport::log_text().find("[SYNC] 邮箱 mb-scripted 的邮件 UID 2 服务器 3 次都不给，跳过"), std::string::npos);
}

// A pull of three batches, each UID FETCH sent while the answer before it
// is read. A refused middle batch is asked for one UID at a time once the
// third batch's answer is in (that answer is kept and stored, not asked
// again); a UID refused alone holds the cursor, the rest is stored.
TEST_F(ScriptedPull, ABatchRefusedAmidFetchesSentAheadFallsBackOneByOne) {
    using testsupport::expect;
    using testsupport::send;
    // Lists the UIDs one by one, so fetch_of(41, 45) expects "UID FETCH 41,42,43,44,45 (". The
    // parenthesis at the end makes sure that the set stops there.
    auto fetch_of = [](std::uint32_t from, std::uint32_t to) {
        std::string set;
        for (auto uid = from; uid <= to; ++uid) set += (set.empty() ? "" : ",") + std::to_string(uid);
        return expect("UID FETCH " + set + " (");
    };
    auto answer = [](std::uint32_t from, std::uint32_t to, const char* tag) {
        std::string out;
        for (auto uid = from; uid <= to; ++uid) out += message(uid);
        return send(out + tag + " OK\r\n");
    };
    struct Case {
        const char* name;
        std::uint32_t validity;  // and a mailbox of its own
        bool refuse_middle;
        std::int64_t stored;
        std::uint32_t cursor;
    };
    // Refusing UID 30 alone leaves 45 - 1 = 44 messages stored and the cursor at 29, the last UID
    // before the gap.
    const std::vector<Case> cases = {{"all answered", 9, false, 45, 45}, {"middle batch refused, UID 30 alone", 10, true, 44, 29}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new mailbox for each case has no cursor, so both begin with a search for ALL. SetUp's
        // row is not used here.
        m.id = fmt::format("mb-ahead-{}", c.validity);
        ASSERT_TRUE(state.db.conn()->execute(
            "INSERT INTO mailbox_connections (id, email, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", m.id, m.id + "@fault.test",
            core::util::now_iso()));
        auto s = selected(c.validity);
        std::string all = "* SEARCH";
        for (int uid = 1; uid <= 45; ++uid) all += " " + std::to_string(uid);
        // The second FETCH is expected before the first answer goes out, and the third before the
        // second answer. A client that waited for its answers would not get through this script.
        // $P is the tag of the earlier command when a later one is already waiting.
        for (auto step : {expect("UID SEARCH ALL"), send(all + "\r\n$T OK\r\n"), fetch_of(1, 20), fetch_of(21, 40),
                          answer(1, 20, "$P"), fetch_of(41, 45)})
            s.push_back(step);
        if (c.refuse_middle) {
            // The refusal carries $P because the third FETCH is already on its way. Its answer has
            // to be read next, before the single fetches for 21 to 40 can start.
            s.push_back(send("$P NO [SERVERBUG] one is broken\r\n"));
            s.push_back(answer(41, 45, "$T"));
            for (std::uint32_t uid = 21; uid <= 40; ++uid) {
                s.push_back(expect(fmt::format("UID FETCH {} (", uid)));
                s.push_back(uid == 30 ? send("$T NO [SERVERBUG] broken\r\n") : answer(uid, uid, "$T"));
            }
        } else {
            s.push_back(answer(21, 40, "$P"));
            // Nothing was sent after the third FETCH, so its answer carries $T.
            s.push_back(answer(41, 45, "$T"));
        }
        s.push_back(expect("LOGOUT"));
        s.push_back(send("* BYE\r\n$T OK\r\n"));
        EXPECT_EQ(pull(s), "ok");
        // Both cases share one database, and the UIDVALIDITY keeps their rows apart.
        EXPECT_EQ(one(fmt::format("SELECT count(*) FROM email_messages WHERE uid_validity = {}", c.validity)), c.stored);
        EXPECT_EQ(cursor(), (FolderCursor{c.validity, c.cursor}));
    }
}

// A server that keeps its UID numbering only for read-write sessions (a
// read-only one gets a new UIDVALIDITY each time): the INBOX is selected,
// so the second round asks only for what is new.
TEST_F(ScriptedPull, TheInboxIsSelectedSoItsNumbersLast) {
    using testsupport::expect;
    using testsupport::send;
    // The whole FETCH item list is checked here. BODY.PEEK[] matters in a folder opened with
    // SELECT: a plain BODY[] would make the server mark the mail as read.
    auto first = selected(7);
    for (auto step : {expect("UID SEARCH ALL"), send("* SEARCH 1 2\r\n$T OK\r\n"),
                      expect("UID FETCH 1,2 (UID FLAGS INTERNALDATE BODY.PEEK[])"), send(message(1) + message(2) + "$T OK\r\n"),
                      expect("LOGOUT"), send("* BYE\r\n$T OK\r\n")})
        first.push_back(step);
    EXPECT_EQ(pull(first), "ok");

    // The UIDVALIDITY is again 7, so the cursor at 2 still holds and the search starts at 3.
    auto second = selected(7);
    for (auto step : {expect("UID SEARCH UID 3:*"), send("* SEARCH 3\r\n$T OK\r\n"),
                      expect("UID FETCH 3 (UID FLAGS INTERNALDATE BODY.PEEK[])"), send(message(3) + "$T OK\r\n"), expect("LOGOUT"),
                      send("* BYE\r\n$T OK\r\n")})
        second.push_back(step);
    EXPECT_EQ(pull(second), "ok");
    EXPECT_EQ(one("SELECT count(*) FROM email_messages WHERE uid_validity = 7"), 3);
    EXPECT_EQ(cursor(), (FolderCursor{7, 3}));
}

// After a renumbering the server gave its newest message UID 1: the first
// window is the newest 200 by arrival, UID 1 among them, and the cursor
// then stands at the highest UID.
TEST_F(ScriptedPull, AfterARenumberingTheNewestMailIsFoundByArrival) {
    using testsupport::expect;
    using testsupport::send;
    {
        auto conn = state.db.conn();
        // The old cursor belongs to UIDVALIDITY 5, while the server now reports 9. Its last UID of
        // 300 is above all 201 new UIDs, so going on from it would miss this mail.
        ASSERT_TRUE(conn->execute("UPDATE mailbox_connections SET sync_cursor = ?2 WHERE id = ?1", m.id,
                                  cursors_text({{"INBOX", {5, 300}}})));
    }
    std::string every, dates;
    // 201 messages are one more than the window of 200, so exactly one has to be left out.
    for (std::uint32_t uid = 1; uid <= 201; ++uid) {
        every += " " + std::to_string(uid);
        // UID 2 is the oldest; UID 1 arrived last
        const int minute = uid == 1 ? 59 * 24 : static_cast<int>(uid);
        // The minute count is spread over day, hour and minute. UID 2 arrives on 1 March at 00:02
        // and UID 201 at 03:21, while UID 1 with 59 * 24 = 1416 minutes arrives at 23:36, after
        // all the others.
        dates += fmt::format("* {0} FETCH (UID {0} INTERNALDATE \"{1:02}-Mar-2024 {2:02}:{3:02}:00 +0000\")\r\n", uid,
                             1 + minute / (24 * 60) % 28, minute / 60 % 24, minute % 60);
    }
    auto script = selected(9);
    // The SINCE search returns all 201 UIDs again, so it narrows nothing, and the arrival dates
    // fetched next have to decide which 200 are taken.
    for (auto step : {expect("UID SEARCH ALL"), send("* SEARCH" + every + "\r\n$T OK\r\n"), expect("UID SEARCH SINCE "),
                      send("* SEARCH" + every + "\r\n$T OK\r\n"), expect("UID FETCH 1,2,3,"), send(dates + "$T OK\r\n")})
        script.push_back(step);
    // The expected window is UID 1 and 3 to 201, in UID order: 1 + 199 = 200 messages, without the
    // oldest one, UID 2.
    std::vector<std::uint32_t> window = {1};
    for (std::uint32_t uid = 3; uid <= 201; ++uid) window.push_back(uid);
    // 200 messages make ten full batches, so the inner loop stays within the window. The first
    // batch is 1 and 3 to 21, the last one 182 to 201.
    for (std::size_t at = 0; at < window.size(); at += 20) {
        std::string set, answer;
        for (std::size_t i = at; i < at + 20; ++i) {
            set += (set.empty() ? "" : ",") + std::to_string(window[i]);
            answer += message(window[i]);
        }
        script.push_back(expect("UID FETCH " + set + " (UID FLAGS INTERNALDATE BODY.PEEK[])"));
        script.push_back(send(answer + "$T OK\r\n"));
    }
    script.push_back(expect("LOGOUT"));
    script.push_back(send("* BYE\r\n$T OK\r\n"));

    EXPECT_EQ(pull(script), "ok");
    EXPECT_EQ(one("SELECT count(*) FROM email_messages WHERE uid_validity = 9"), 200);
    EXPECT_EQ(one("SELECT count(*) FROM email_messages WHERE uid = 1"), 1);
    EXPECT_EQ(one("SELECT count(*) FROM email_messages WHERE uid = 2"), 0);
    // The cursor takes the highest UID, 201, not that of the newest message, which is 1.
    EXPECT_EQ(cursor(), (FolderCursor{9, 201}));
}

// The account or space changes while a batch is being fetched: what was
// read is written nowhere, neither the mail nor the folder cursor, and the
// pull ends as stale.
TEST_F(ScriptedPull, AFenceRaisedBetweenTheFetchAndTheWriteLeavesNoWrite) {
    using testsupport::expect;
    using testsupport::send;
    const std::string raw = "Subject: m1\r\nFrom: a@x.test\r\nMessage-ID: <m1@x.test>\r\n\r\nbody 1\r\n";
    auto script = selected(5);
    // The literal is announced at once, but its bytes trickle in. That leaves time to raise the
    // fence after the FETCH was sent and before its answer is complete.
    for (auto step : {expect("UID SEARCH ALL"), send("* SEARCH 1\r\n$T OK\r\n"), expect("UID FETCH 1 "),
                      send(fmt::format("* 1 FETCH (UID 1 FLAGS () BODY[] {{{}}}\r\n", raw.size())), testsupport::trickle(raw, 20ms),
                      send(")\r\n$T OK\r\n")})
        script.push_back(step);
    testsupport::ImapFaultServer server(std::move(script), true);
    m.settings.host = server.config().host;
    m.settings.port = server.config().port;
    // Has to be taken before the fence is raised. Taken afterwards it would hold the current
    // generation, and the pull would have no reason to stop.
    const Bound bound = unbound();
    std::jthread side([&server] {
        EXPECT_TRUE(server.wait_for_command("UID FETCH 1 "));  // its answer trickles from here on
        raise_fence();
    });
    // Passing the binding is what lets the pull notice the change; the other pulls called directly
    // in these tests go without one.
    auto r = pull_inbox(state.db, m, false, &bound);
    side.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kStale);
    EXPECT_EQ(one("SELECT count(*) FROM email_messages"), 0);
    auto conn = state.db.conn();
    // A failed load turns into "?", so it cannot pass for the NULL that is expected here.
    EXPECT_EQ(load_cursor_text(*conn, m.id).value_or("?"), std::nullopt);
}

// ---------------------------------------------------------------------------

TEST(RunLoop, RaisesDuringARoundCollapseIntoOneMoreRound) {
    core::rt::Signal wake;
    std::atomic<int> rounds{0};
    // With an hour between rounds, a second round within the test can come from the signal alone.
    // The function ends the loop once two rounds have run.
    LoopControl control{std::chrono::hours(1), [&] { return rounds.load() == 2; }};
    run_loop(
        wake,
        [&] {
            // The raises come while the first round is still running, so the loop is not waiting
            // yet and the signal has to keep them until it does.
            if (++rounds == 1)
                for (int i = 0; i < 10; ++i) wake.raise();
            return false;
        },
        "[SYNC] 同步线程异常退出：", control);
    EXPECT_EQ(rounds.load(), 2);
    // A wait of zero only polls: a leftover wake-up would make it return true.
    EXPECT_FALSE(wake.wait_for(std::chrono::milliseconds(0))) << "the ten raises left a second wake-up behind";
}

TEST(RunLoop, ARaiseWhileWaitingStartsARoundAtOnce) {
    core::rt::Signal wake;
    std::atomic<int> rounds{0};
    std::thread raiser;
    LoopControl control{std::chrono::hours(1), [&] {
                            // Starts the raising thread after the first round, about when the loop
                            // begins its hour of waiting. This relies on being asked once while
                            // the count is 1, since assigning to a std::thread that is still
                            // joinable terminates the program.
                            if (rounds.load() == 1) raiser = std::thread([&] { wake.raise(); });
                            return rounds.load() == 2;
                        }};
    run_loop(wake, [&] { ++rounds; return false; }, "x", control);
    // The thread refers to the local wake, so it has to be finished before the test returns.
    raiser.join();
    EXPECT_EQ(rounds.load(), 2);
}

TEST(RunLoop, MoreWorkRunsAtOnceAndAFailedRoundIsLoggedAndWaits) {
    (void)testsupport::log_text();
    core::rt::Signal wake;
    std::atomic<int> rounds{0};
    // Four rounds run: 1 and 2 report more work and are followed at once, 3 throws and makes the
    // loop wait, and 4 ends it. Without the raise after round 3 the test would sit out the full
    // hour.
    LoopControl control{std::chrono::hours(1), [&] {
                            if (rounds.load() == 3) wake.raise();  // the failed round waits for this
                            return rounds.load() == 4;
                        }};
    run_loop(
        wake,
        [&] {
            int n = ++rounds;
            if (n == 3) throw std::runtime_error("screening fell over");
            return n < 3;  // rounds 1 and 2 report more work
        },
        "[SYNC] 处理线程异常退出：", control);
    EXPECT_EQ(rounds.load(), 4);
    // The log line is the prefix given to run_loop followed directly by the exception's text.
    EXPECT_NE(testsupport::log_text().find("[SYNC] 处理线程异常退出：screening fell over"), std::string::npos);
}

}  // namespace
}  // namespace tidepost::mail::sync
