// A pull killed with SIGKILL half way, again and again, against a real
// Dovecot: after every kill the database opens sound (integrity check), the
// messages of every committed batch are there once each with their bytes
// and attachment rows, nothing above the cursor is, and the next pull goes
// on from the cursor until the whole window is stored.
//
// The pull runs in a child process: this test program started again with
// only the `PullChild` test selected and the pull's settings in its
// environment.
#include "core/db.hpp"
#include "core/util.hpp"
#include "mail/mailbox.hpp"
#include "mail/sync.hpp"
#include "support/dovecot.hpp"
#include "support/loopback_names.hpp"
#include "support/mail_corpus.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

namespace tidepost::mail::sync {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildDb = "TIDEPOST_KILLED_PULL_DB";
constexpr const char* kChildPort = "TIDEPOST_KILLED_PULL_PORT";
const std::string kUser = "alice@tidepost.test";
const std::string kPassword = "alice-pass";
const std::string kHost = "imap.tidepost.test";
constexpr std::size_t kMessages = kFirstSyncWindow;  // the first pull takes them all

MailboxAccess mailbox(std::uint16_t port) {
    MailboxAccess m;
    m.id = "mb-killed";
    m.email = kUser;
    m.password = kPassword;
    m.settings.host = kHost;
    m.settings.port = port;
    m.settings.secure = true;
    return m;
}

// The child: one pull into the given database, then exit 0 (1 on failure).
TEST(PullChild, PullsOnce) {
    const char* db_path = std::getenv(kChildDb);
    const char* port = std::getenv(kChildPort);
    if (!db_path || !port) GTEST_SKIP() << "started by KilledPull only";
    testsupport::point_at_loopback(kHost);
    auto pulled = pull_inbox(core::db::Db::at(db_path), mailbox(static_cast<std::uint16_t>(std::atoi(port))), false);
    ASSERT_TRUE(pulled) << pulled.error();
}

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// What a restart finds, after checking it is sound.
struct Restarted {
    std::optional<FolderCursor> cursor;
    std::set<std::uint32_t> uids;
};

class KilledPull : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = testsupport::Dovecot::start().release();
        auto arrival = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
        // Attachments of some size, so that a pull lasts long enough to be
        // caught between two batches.
        corpus = new std::vector<std::string>(testsupport::corpus::inbox(kMessages, 160, 80));
        for (std::size_t i = 0; i < corpus->size(); ++i)
            server->deliver(kUser, "INBOX", (*corpus)[i], arrival + std::chrono::minutes(i));
    }
    static void TearDownTestSuite() {
        delete server;
        delete corpus;
        server = nullptr;
        corpus = nullptr;
    }

    void SetUp() override {
        auto db = core::db::Db::open(db_path());
        ASSERT_TRUE(db);
        auto conn = db->conn();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at, server_linked) "
                                  "VALUES (?1, ?2, ?3, ?3, 1)",
                                  "mb-killed", kUser, core::util::now_iso()));
    }

    std::filesystem::path db_path() const { return dir.path() / "quillhub.db"; }

    testsupport::Process start_pull() {
        testsupport::SpawnOptions options;
        options.env = {{kChildDb, db_path().string()}, {kChildPort, std::to_string(server->imaps_port())}};
        options.stdout_file = dir.path() / "child.log";
        return testsupport::Process::spawn({self_exe(), "--gtest_filter=PullChild.PullsOnce"}, options);
    }

    // The cursor's last UID as another connection sees it now (0: none yet).
    std::uint32_t committed_last_uid() {
        auto conn = core::db::Db::at(db_path()).conn();
        if (!conn) return 0;
        auto text = load_cursor_text(*conn, "mb-killed");
        if (!text) return 0;
        auto c = read_cursors(*text);
        return c.contains("INBOX") ? c.at("INBOX").last_uid : 0;
    }

    // Opens the database as a restarted program would and checks it.
    Restarted restart() {
        Restarted out;
        auto db = core::db::Db::open(db_path());  // recovers the write-ahead log, migrates
        EXPECT_TRUE(db);
        if (!db) return out;
        auto conn = db->conn();
        EXPECT_TRUE(conn);
        {
            auto st = conn->query("PRAGMA integrity_check");
            EXPECT_TRUE(st && st->step().value_or(false));
            EXPECT_EQ(st->text(0), "ok");
        }
        auto text = load_cursor_text(*conn, "mb-killed");
        EXPECT_TRUE(text);
        if (text) {
            auto c = read_cursors(*text);
            if (c.contains("INBOX")) out.cursor = c.at("INBOX");
        }

        std::map<std::string, std::size_t> sent;  // raw message -> its attachments
        for (const auto& raw : *corpus) sent[raw] = 0;
        auto st = conn->query(
            "SELECT m.uid, m.raw, m.size_bytes, (SELECT COUNT(*) FROM email_attachments a WHERE a.email_message_id = m.id) "
            "FROM email_messages m WHERE m.mailbox_id = 'mb-killed'");
        EXPECT_TRUE(st);
        std::set<std::string> seen;
        while (st && st->step().value_or(false)) {
            auto uid = static_cast<std::uint32_t>(st->int64(0));
            auto raw = st->bytes(1);
            EXPECT_TRUE(out.uids.insert(uid).second) << "UID " << uid << " stored twice";
            EXPECT_TRUE(seen.insert(raw).second) << "UID " << uid << ": a message stored twice";
            EXPECT_TRUE(sent.contains(raw)) << "UID " << uid << ": bytes differ from the message sent";
            EXPECT_EQ(static_cast<std::size_t>(st->int64(2)), raw.size());
            // stored whole: with the attachment rows its parse gives
            auto parsed = mail::wire::parse::parse(raw);
            EXPECT_EQ(static_cast<std::size_t>(st->int64(3)), parsed ? parsed->attachments.size() : 0) << "UID " << uid;
        }
        return out;
    }

    static inline testsupport::Dovecot* server = nullptr;
    static inline std::vector<std::string>* corpus = nullptr;
    testsupport::TempDir dir{"tidepost-killed-pull"};
};

TEST_F(KilledPull, EveryCommittedBatchSurvivesAndTheNextPullGoesOnFromTheCursor) {
    int kills = 0;
    bool finished = false;
    for (int round = 0; round < 40 && !finished; ++round) {
        const auto before = committed_last_uid();
        auto child = start_pull();
        // Kill the child once it has committed one more batch, at a moment
        // that moves from round to round: while it fetches, parses, writes
        // or commits the next.
        bool moved = false;
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (committed_last_uid() != before) {
                moved = true;
                break;
            }
            if (!child.running()) break;
            std::this_thread::sleep_for(1ms);
        }
        if (moved) std::this_thread::sleep_for(std::chrono::milliseconds(7 * (round % 6)));
        if (child.signal(SIGKILL)) {
            ASSERT_TRUE(child.wait_for(10s));
            if (moved) ++kills;
        } else {
            auto status = child.wait_for(10s);
            ASSERT_TRUE(status);
            EXPECT_EQ(*status, 0) << "the pull failed; see " << (dir.path() / "child.log");
            finished = true;
        }

        SCOPED_TRACE(fmt::format("after round {}", round));
        auto found = restart();
        ASSERT_TRUE(found.cursor || found.uids.empty());
        if (!found.cursor) continue;
        // Rows and cursor change together: exactly the UIDs up to the
        // cursor are stored (the INBOX's UIDs run 1..kMessages).
        std::set<std::uint32_t> want;
        for (std::uint32_t uid = 1; uid <= found.cursor->last_uid; ++uid) want.insert(uid);
        EXPECT_EQ(found.uids, want);
    }
    ASSERT_TRUE(finished) << "the pull never ran to its end";
    EXPECT_GE(kills, 2) << "no pull was killed half way";
    auto found = restart();
    ASSERT_TRUE(found.cursor);
    EXPECT_EQ(found.cursor->last_uid, kMessages);
    EXPECT_EQ(found.uids.size(), kMessages);
}

}  // namespace
}  // namespace tidepost::mail::sync
