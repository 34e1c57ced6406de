// Checkpoints of a pull on their own thread: what was committed reaches the
// database file and, once the pull finishes, the disk; the log stays bounded
// while a long pull writes, and the pull connection checkpoints and syncs as
// before once the checkpointer is gone.
#include "mail/sync_checkpoint.hpp"

#include "support/log_watch.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <memory>
#include <string>
#include <unistd.h>

namespace tidepost::mail::sync {
namespace {

namespace fs = std::filesystem;
using testsupport::LogWatch;

class PullCheckpoint : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tidepost-checkpoint-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // the pull's connection writes through the watching layer
        auto c = core::db::Conn::open("file:" + (dir_ / "t.db").string() + "?vfs=" + LogWatch::name());
        ASSERT_TRUE(c.has_value());
        conn_ = std::move(*c);
        ASSERT_TRUE(conn_.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                               "CREATE TABLE m (id INTEGER PRIMARY KEY, raw BLOB)"));
        LogWatch::reset();
        // a second connection, as the page's readers have, keeps the log
        // from being removed when the writer checkpoints
        auto r = core::db::Conn::open(dir_ / "t.db");
        ASSERT_TRUE(r.has_value());
        reader_ = std::move(*r);
    }
    void TearDown() override {
        conn_ = core::db::Conn();
        reader_ = core::db::Conn();
        fs::remove_all(dir_);
    }

    // One committed batch of `bytes` of raw mail.
    void commit_batch(Checkpointer* checkpointer, std::size_t bytes) { commit_batch(conn_, checkpointer, bytes); }
    void commit_batch(core::db::Conn& conn, Checkpointer* checkpointer, std::size_t bytes) {
        auto tx = core::db::Tx::begin(conn, core::db::Tx::Mode::Immediate);
        ASSERT_TRUE(tx.has_value());
        const std::string raw(bytes, 'r');
        ASSERT_TRUE(conn.execute("INSERT INTO m (raw) VALUES (?1)", core::db::BlobView{raw.data(), raw.size()}));
        ASSERT_TRUE(tx->commit());
        if (checkpointer) checkpointer->committed();
    }

    // Pages in the log and pages of it already in the database file, asked
    // of the reader's connection without copying anything.
    std::pair<std::int64_t, std::int64_t> log_state() {
        auto st = reader_.query("PRAGMA wal_checkpoint(PASSIVE)");
        EXPECT_TRUE(st.has_value());
        auto row = st->step();
        EXPECT_TRUE(row.has_value() && *row);
        return {st->int64(1), st->int64(2)};
    }

    std::uintmax_t log_file_size() { return fs::file_size(dir_ / "t.db-wal"); }

    fs::path dir_;
    core::db::Conn conn_;
    core::db::Conn reader_;
};

TEST_F(PullCheckpoint, CommittedBatchesReachTheDatabaseFileAndTheConnectionIsGivenBack) {
    {
        Checkpointer checkpointer(conn_);
        ASSERT_TRUE(checkpointer.running());
        // the pull connection itself no longer checkpoints after a commit
        EXPECT_EQ(conn_.scalar("PRAGMA wal_autocheckpoint").value(), 0);
        for (int i = 0; i < 5; ++i) commit_batch(&checkpointer, 2'000'000);
    }
    // the last checkpoint ran before the checkpointer ended: nothing is left to copy
    auto [pages, copied] = log_state();
    EXPECT_GT(pages, 0);
    EXPECT_EQ(copied, pages);
    EXPECT_EQ(conn_.scalar("SELECT count(*) FROM m").value(), 5);
    // and the connection checkpoints by itself again, as it did before
    EXPECT_EQ(conn_.scalar("PRAGMA wal_autocheckpoint").value(), 1000);
}

TEST_F(PullCheckpoint, EveryCommittedBatchIsOnTheDiskOnceThePullFinishes) {
    Checkpointer checkpointer(conn_);
    ASSERT_TRUE(checkpointer.running());
    // commits leave syncing the log to the checkpointer
    EXPECT_EQ(conn_.scalar("PRAGMA synchronous").value(), 1);
    for (int i = 0; i < 5; ++i) commit_batch(&checkpointer, 1'000'000);
    ASSERT_TRUE(checkpointer.finish().has_value());
    ASSERT_GT(LogWatch::writes, 0u);
    EXPECT_EQ(LogWatch::unsynced(), 0u);
    // the connection syncs its own commits again, as it did before
    EXPECT_EQ(conn_.scalar("PRAGMA synchronous").value(), 2);
    EXPECT_EQ(conn_.scalar("PRAGMA wal_autocheckpoint").value(), 1000);
    EXPECT_TRUE(checkpointer.finish().has_value());  // done already
}

// Settling hands the pull connection back at once and has the thread sync
// the log itself: once `durable()` answers, every commit is on the disk,
// also after fewer commits than one checkpoint covers (the thread's own
// connection has not read the log yet then), and the last checkpoint still
// copies everything. Slow syncs keep the last checkpoint's own sync of the
// log from covering for a missing one.
TEST_F(PullCheckpoint, SettlingMakesEveryCommitDurableOnTheThread) {
    LogWatch::AsDefault watched;  // the thread's own connection syncs through the layer too
    LogWatch::SlowSyncs slow(std::chrono::milliseconds(300));
    for (int commits : {1, 7}) {
        SCOPED_TRACE(commits);
        LogWatch::reset();
        {
            Checkpointer checkpointer(conn_);
            ASSERT_TRUE(checkpointer.running());
            for (int i = 0; i < commits; ++i) commit_batch(&checkpointer, 1'000'000);
            checkpointer.settle();
            // the pull connection has its own settings back before the sync
            EXPECT_EQ(conn_.scalar("PRAGMA synchronous").value(), 2);
            EXPECT_EQ(conn_.scalar("PRAGMA wal_autocheckpoint").value(), 1000);
            ASSERT_TRUE(checkpointer.durable().has_value());
            ASSERT_GT(LogWatch::writes, 0u);
            EXPECT_EQ(LogWatch::unsynced(), 0u);
            EXPECT_TRUE(checkpointer.durable().has_value());  // answered again
        }
        auto [pages, copied] = log_state();
        EXPECT_EQ(copied, pages);
    }
}

// The round goes on once the pull is durable: the last checkpoint may still
// run when the pull connection is closed, and is waited for when the
// checkpointer is let go.
TEST_F(PullCheckpoint, TheLastCheckpointOutlivesThePullConnection) {
    std::unique_ptr<Checkpointer> settling;
    {
        auto pull = core::db::Conn::open(dir_ / "t.db");
        ASSERT_TRUE(pull.has_value());
        settling = std::make_unique<Checkpointer>(*pull);
        ASSERT_TRUE(settling->running());
        for (int i = 0; i < 3; ++i) commit_batch(*pull, settling.get(), 1'000'000);
        ASSERT_TRUE(settling->finish().has_value());
        EXPECT_EQ(pull->scalar("PRAGMA synchronous").value(), 2);
    }
    settling.reset();
    auto [pages, copied] = log_state();
    EXPECT_GT(pages, 0);
    EXPECT_EQ(copied, pages);
    EXPECT_EQ(reader_.scalar("SELECT count(*) FROM m").value(), 3);
}

TEST_F(PullCheckpoint, TheLogStaysBoundedWhileALongPullWrites) {
    constexpr std::size_t kBatch = 3'000'000;  // about 730 pages a batch
    {
        Checkpointer checkpointer(conn_);
        for (int i = 0; i < 40; ++i) commit_batch(&checkpointer, kBatch);
    }
    // 120 MB written; the log never held much more than its limit and a batch
    const auto page = 4096 + 24;
    EXPECT_LE(log_file_size(), static_cast<std::uintmax_t>(Checkpointer::kLogBytes / 4096 + (Checkpointer::kCommitsPerCheckpoint + 2) * 750) * page);
    EXPECT_EQ(conn_.scalar("SELECT count(*) FROM m").value(), 40);
}

TEST_F(PullCheckpoint, AnInMemoryDatabaseKeepsCheckpointingItself) {
    auto mem = core::db::Conn::open(":memory:");
    ASSERT_TRUE(mem.has_value());
    Checkpointer checkpointer(*mem);
    EXPECT_FALSE(checkpointer.running());
    checkpointer.committed();  // returns at once
}

}  // namespace
}  // namespace tidepost::mail::sync
