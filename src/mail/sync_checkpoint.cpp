#include "mail/sync_checkpoint.hpp"

#include "core/logging.hpp"
#include "core/rt.hpp"

#include <sqlite3.h>

#include <exception>
#include <string>

namespace tidepost::mail::sync {

int Checkpointer::on_commit(void* self, sqlite3*, const char*, int frames) {
    auto* c = static_cast<Checkpointer*>(self);
    std::lock_guard lock(c->mu_);
    c->frames_ = frames;
    return SQLITE_OK;
}

Checkpointer::Checkpointer(core::db::Conn& conn) : conn_(conn) {
    const char* file = conn.raw() ? sqlite3_db_filename(conn.raw(), "main") : nullptr;
    if (!file || !*file) return;
    auto own = core::db::Conn::open(file);
    if (!own || !own->exec("PRAGMA synchronous = FULL")) return;
    auto before = conn_.scalar("PRAGMA wal_autocheckpoint");
    if (!before || !*before) return;
    autocheckpoint_ = **before;
    // replaces SQLite's own checkpoint after commits on this connection
    sqlite3_wal_hook(conn_.raw(), &Checkpointer::on_commit, this);
    thread_ = std::thread([this, c = std::move(*own)]() mutable {
        core::rt::set_thread_name("pull-checkpoint");
        try {
            for (;;) {
                std::uint64_t upto = 0;
                bool last = false;
                {
                    std::unique_lock lock(mu_);
                    cv_.wait(lock, [&] { return stop_ || asked_ > done_; });
                    upto = asked_;
                    last = stop_;  // asked after the last commit, so this checkpoint covers it
                }
                // A checkpoint that cannot finish (a reader holds old pages)
                // copies what it can; the next one carries on.
                if (auto r = c.exec("PRAGMA wal_checkpoint(PASSIVE)"); !r)
                    core::logging::write("[SYNC] 把新存的邮件写进数据库文件时出错：{}", r.error().text());
                {
                    std::lock_guard lock(mu_);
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
        cv_.notify_all();
    });
}

void Checkpointer::committed() {
    if (!running()) return;
    std::unique_lock lock(mu_);
    const auto mine = ++asked_;
    cv_.notify_all();
    if (frames_ > kLogFrames) cv_.wait(lock, [&] { return done_ >= mine; });
}

Checkpointer::~Checkpointer() {
    if (!running()) return;
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        cv_.notify_all();
    }
    thread_.join();
    // puts SQLite's own checkpoint after commits back in place of the hook
    (void)conn_.exec("PRAGMA wal_autocheckpoint = " + std::to_string(*autocheckpoint_));
}

}  // namespace tidepost::mail::sync
