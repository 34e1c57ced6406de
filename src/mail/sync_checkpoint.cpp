#include "mail/sync_checkpoint.hpp"

#include "core/logging.hpp"
#include "core/rt.hpp"

#include <sqlite3.h>

#include <exception>
#include <string>

namespace tidepost::mail::sync {

namespace {

// Syncs the write-ahead log of `conn`'s database to the disk (the file
// itself: any connection's handle will do). Nothing to do while the
// connection has no log open.
core::db::Result<void> sync_log(core::db::Conn& conn) {
    sqlite3_file* log = nullptr;
    int rc = sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
    if (rc == SQLITE_OK && log && log->pMethods) rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    if (rc == SQLITE_OK || rc == SQLITE_NOTFOUND) return {};
    return std::unexpected(core::db::Error{"把新存的邮件写到磁盘上失败", sqlite3_errstr(rc), rc});
}

}  // namespace

int Checkpointer::on_commit(void* self, sqlite3*, const char*, int frames) {
    auto* c = static_cast<Checkpointer*>(self);
    std::lock_guard lock(c->mu_);
    c->frames_ = frames;
    return SQLITE_OK;
}

Checkpointer::Checkpointer(core::db::Conn& conn) : conn_(&conn) {
    const char* file = conn.raw() ? sqlite3_db_filename(conn.raw(), "main") : nullptr;
    if (!file || !*file) return;
    auto own = core::db::Conn::open(file);
    if (!own || !own->exec("PRAGMA synchronous = FULL")) return;
    auto before = conn.scalar("PRAGMA wal_autocheckpoint");
    auto level = conn.scalar("PRAGMA synchronous");
    auto page = conn.scalar("PRAGMA page_size");
    if (!before || !*before || !level || !*level || !page || !*page || **page <= 0) return;
    log_frames_ = kLogBytes / **page;
    // the log is synced on the thread and at the end, not at every commit
    if (**level > 1 && !conn.exec("PRAGMA synchronous = NORMAL")) return;
    autocheckpoint_ = **before;
    synchronous_ = **level;
    // replaces SQLite's own checkpoint after commits on this connection
    sqlite3_wal_hook(conn.raw(), &Checkpointer::on_commit, this);
    thread_ = std::thread([this, c = std::move(*own)]() mutable {
        core::rt::set_thread_name("pull-checkpoint");
        try {
            for (;;) {
                std::uint64_t upto = 0;
                bool last = false;
                {
                    std::unique_lock lock(mu_);
                    cv_.wait(lock, [&] { return due(); });
                    upto = asked_;
                    last = stop_;  // asked after the last commit, so this checkpoint covers it
                    if (last && !own_sync_) {
                        // nothing syncs here while `finish()` syncs the log:
                        // a failed sync is reported once, to one of them
                        parked_ = true;
                        cv_.notify_all();
                        cv_.wait(lock, [&] { return settle_; });
                    }
                }
                if (last && own_sync_) {
                    // The pull's durable point first, its last checkpoint
                    // after. A read opens the log on this connection, which
                    // may not have touched it yet.
                    core::db::Result<void> synced;
                    if (auto read = c.scalar("PRAGMA schema_version"); !read) synced = std::unexpected(read.error());
                    else synced = sync_log(c);
                    std::lock_guard lock(mu_);
                    if (sync_failure_) synced = std::unexpected(*sync_failure_);
                    synced_ = synced;
                    cv_.notify_all();
                }
                // A checkpoint that cannot finish (a reader holds old pages)
                // copies what it can; the next one carries on.
                if (auto r = c.exec("PRAGMA wal_checkpoint(PASSIVE)"); !r)
                    core::logging::write("[SYNC] 把新存的邮件写进数据库文件时出错：{}", r.error().text());
                // whatever the checkpoint copied, what was committed up to
                // here is now on the disk
                auto synced = sync_log(c);
                if (!synced) core::logging::write("[SYNC] {}", synced.error().text());
                {
                    std::lock_guard lock(mu_);
                    if (!synced && !sync_failure_) sync_failure_ = synced.error();
                    done_ = upto;
                    cv_.notify_all();
                }
                if (last) break;
            }
        } catch (const std::exception& e) {
            core::rt::report_escape(e.what());
        } catch (...) {
            core::rt::report_escape("未知异常");
        }
        // never leave the pull waiting for a thread that has ended
        std::lock_guard lock(mu_);
        done_ = ~std::uint64_t{0};
        parked_ = true;
        ended_ = true;
        cv_.notify_all();
    });
}

void Checkpointer::committed(bool last) {
    if (!running()) return;
    std::unique_lock lock(mu_);
    const auto mine = ++asked_;
    if (!due()) return;  // the thread sleeps on until a checkpoint is due
    if (last && !past_bound()) return;  // `finish()` comes first, its checkpoint after
    cv_.notify_all();
    if (past_bound()) cv_.wait(lock, [&] { return done_ >= mine; });
}

void Checkpointer::give_back() {
    // puts SQLite's own checkpoint after commits back in place of the hook,
    // and the connection's own syncing of its commits
    (void)conn_->exec("PRAGMA wal_autocheckpoint = " + std::to_string(*autocheckpoint_));
    (void)conn_->exec("PRAGMA synchronous = " + std::to_string(synchronous_));
    conn_ = nullptr;
}

core::db::Result<void> Checkpointer::finish() {
    if (!running() || !conn_) return {};
    std::optional<core::db::Error> failed;
    {
        std::unique_lock lock(mu_);
        stop_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return parked_; });
        failed = sync_failure_;
    }
    auto synced = sync_log(*conn_);
    give_back();
    {
        std::lock_guard lock(mu_);
        settle_ = true;
        cv_.notify_all();
    }
    // a sync that failed once may have lost pages a later one reports fine
    if (failed) return std::unexpected(*failed);
    return synced;
}

void Checkpointer::settle() {
    if (!running() || !conn_) return;
    give_back();
    std::lock_guard lock(mu_);
    own_sync_ = true;
    stop_ = true;
    cv_.notify_all();
}

core::db::Result<void> Checkpointer::durable() {
    {
        std::unique_lock lock(mu_);
        if (own_sync_) {
            cv_.wait(lock, [&] { return synced_ || ended_; });
            if (synced_) return *synced_;
            return std::unexpected(core::db::Error{"把新存的邮件写到磁盘上失败", "写盘的线程提前结束了"});
        }
    }
    return finish();
}

Checkpointer::~Checkpointer() {
    if (auto r = durable(); !r) core::logging::write("[SYNC] {}", r.error().text());
    if (thread_.joinable()) thread_.join();
}

}  // namespace tidepost::mail::sync
