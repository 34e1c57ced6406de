// Copying a pull's committed batches from the write-ahead log into the
// database file on a thread of its own, so that the thread storing the pull
// never stops to do it, and syncing the log there too. Left to itself SQLite
// checkpoints on the writing connection whenever the log passes a thousand
// pages, which during a pull is after nearly every batch; each such
// checkpoint reads the batch back, writes it to the database file and syncs
// it before the next batch can be written.
//
// While a `Checkpointer` lives, the pull connection checkpoints nothing
// itself; after every `kCommitsPerCheckpoint` commits reported by
// `committed()`, a second connection to the same file runs a passive
// checkpoint, which takes no lock that readers or the writer wait for. Fewer,
// larger checkpoints copy a page the batches keep changing (a table's last
// leaf, an index) once for several batches, and sync the files less often. A
// log that is copied while it grows is seldom wholly copied when the next
// batch begins, and only then can it start over, so once it passes
// `kLogBytes` `committed()` asks for a checkpoint at once and waits for it:
// the log stays bounded however long the pull.
//
// Durability is grouped: while the checkpointer runs, the pull connection
// commits without syncing the log (`synchronous = NORMAL`: a commit is whole
// or absent after a crash, never half there), and the thread syncs the log
// after each checkpoint, so a power cut loses at most the last
// `kCommitsPerCheckpoint` batches (fewer once the log passes its bound),
// whose cursor is lost with them: their mail is fetched again next round,
// and nothing was acknowledged for it. `finish()` is the pull's durable
// point: the log synced once the thread is between checkpoints, then the
// connection's own settings back. `settle()` gives the connection back at
// once and has the thread sync the log itself, so that the pull logs out
// and the round reports meanwhile; `durable()` waits for that, and the
// round calls it before anything of the pull reaches the server's message
// table. The thread's last checkpoint runs after the durable point, while
// the round goes on with what follows the pull, and the destructor waits
// for it; as long as its connection is open, closing the pull connection
// neither checkpoints nor removes the log. A later commit on any connection that
// syncs the log makes every batch before it durable too, since the log is
// one file written in order.
#pragma once

#include "core/db.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace tidepost::mail::sync {

class Checkpointer {
public:
    // Starts the thread on a connection of its own to `conn`'s file. When
    // that connection cannot be opened (a database in memory, say) nothing
    // changes: `conn` keeps checkpointing itself.
    explicit Checkpointer(core::db::Conn& conn);
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Size of the log past which `committed()` waits for its checkpoint.
    static constexpr std::int64_t kLogBytes = std::int64_t{64} << 20;
    // Commits covered by one checkpoint (and one sync of the log).
    static constexpr std::uint64_t kCommitsPerCheckpoint = 5;

    // A transaction was committed on the pull connection; returns at once,
    // or once its checkpoint ran when the log is past `kLogBytes`. The last
    // commit of a pull starts no checkpoint (unless the log is past its
    // bound): `finish()` would only wait for it, and the last checkpoint
    // runs after the pull is durable anyway.
    void committed(bool last = false);

    // Syncs the log through the pull connection while the thread is between
    // checkpoints, gives the connection its own settings back and lets the
    // thread run its last checkpoint and end; the error when a sync failed
    // (then a batch may not be on the disk). Called again (or by the
    // destructor) it does nothing more, and nothing touches the pull
    // connection after it: the checkpointer may outlive that connection,
    // the destructor waiting for the last checkpoint.
    core::db::Result<void> finish();

    // `finish()` without waiting: once the pull's last write is committed,
    // gives the pull connection its own settings back and lets go of it, and
    // has the thread sync the log through a connection of its own as soon as
    // it is between checkpoints, then run its last checkpoint. Returns at
    // once; `durable()` waits for the sync. Nothing touches the pull
    // connection after it.
    void settle();

    // Waits for the sync `settle()` asked for (or does `finish()` when it
    // was not asked): the error when a sync failed, as `finish()` answers.
    core::db::Result<void> durable();

    // Whether the checkpoints run on the thread (false: on the pull connection).
    bool running() const { return thread_.joinable(); }

private:
    static int on_commit(void* self, sqlite3*, const char*, int frames);
    // Gives the pull connection its own settings back and lets go of it.
    void give_back();
    // Whether the log is past `kLogBytes` (under `mu_`).
    bool past_bound() const { return frames_ > log_frames_; }
    // Whether the thread has a checkpoint to run (under `mu_`).
    bool due() const { return stop_ || asked_ >= done_ + kCommitsPerCheckpoint || (asked_ > done_ && past_bound()); }

    core::db::Conn* conn_;  // the pull connection, until `finish()` has run
    std::optional<std::int64_t> autocheckpoint_;  // the pull connection's own settings, put back at the end
    std::int64_t synchronous_ = 2;
    std::optional<core::db::Error> sync_failure_;  // the first failed sync of the log on the thread
    std::mutex mu_;
    std::condition_variable cv_;
    int frames_ = 0;               // pages in the log after the last commit
    std::int64_t log_frames_ = 0;  // `kLogBytes` in pages of this database
    std::uint64_t asked_ = 0;      // commits reported
    std::uint64_t done_ = 0;       // commits covered by a finished checkpoint
    bool stop_ = false;     // asked by `finish()`
    bool parked_ = false;   // the thread waits for the log to be synced
    bool settle_ = false;   // the log is synced: the last checkpoint may run
    bool own_sync_ = false;  // `settle()`: the thread syncs the log itself
    std::optional<core::db::Result<void>> synced_;  // the thread's answer to `settle()`
    bool ended_ = false;     // the thread has ended
    std::thread thread_;
};

}  // namespace tidepost::mail::sync
