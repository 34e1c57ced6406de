// A file system layer over SQLite's own for tests that ask how far the
// write-ahead logs have reached the disk: connections opened through it
// (by "vfs=" in a database URI, or all new ones while it is the default)
// count the writes to their logs and the ones a later sync covered. Syncs
// of a log can be made slow, as on a busy disk.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tidepost::testsupport {

// A file system layer over SQLite's own that watches the write-ahead logs
// opened through it: how far their writes have been synced.
struct LogWatch {
    static inline std::mutex mu;
    static inline std::uint64_t writes = 0;  // writes to a log so far
    static inline std::uint64_t synced = 0;  // of them, the ones a later sync covered

    static inline std::chrono::milliseconds sync_delay{0};  // before each sync of a log

    static void slow_syncs(std::chrono::milliseconds delay) {
        std::lock_guard lock(mu);
        sync_delay = delay;
    }
    // Syncs of a log wait `delay` while one lives.
    struct SlowSyncs {
        explicit SlowSyncs(std::chrono::milliseconds delay) { slow_syncs(delay); }
        ~SlowSyncs() { slow_syncs(std::chrono::milliseconds{0}); }
        SlowSyncs(const SlowSyncs&) = delete;
        SlowSyncs& operator=(const SlowSyncs&) = delete;
    };
    static void reset() {
        std::lock_guard lock(mu);
        writes = synced = 0;
    }
    static std::uint64_t unsynced() {
        std::lock_guard lock(mu);
        return writes - synced;
    }

    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        bool log;
    };
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
    static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), p, n, at); }
    static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
        int rc = real(f)->pMethods->xWrite(real(f), p, n, at);
        if (reinterpret_cast<File*>(f)->log) {
            std::lock_guard lock(mu);
            ++writes;
        }
        return rc;
    }
    static int truncate(sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); }
    static int sync(sqlite3_file* f, int flags) {
        if (reinterpret_cast<File*>(f)->log) {
            std::chrono::milliseconds delay;
            {
                std::lock_guard lock(mu);
                delay = sync_delay;
            }
            std::this_thread::sleep_for(delay);
        }
        std::uint64_t before = 0;
        {
            std::lock_guard lock(mu);
            before = writes;
        }
        int rc = real(f)->pMethods->xSync(real(f), flags);
        if (rc == SQLITE_OK && reinterpret_cast<File*>(f)->log) {
            std::lock_guard lock(mu);
            synced = std::max(synced, before);
        }
        return rc;
    }
    static int size(sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); }
    static int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
    static int unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
    static int reserved(sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); }
    static int control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
    static int sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
    static int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
    static int shm_map(sqlite3_file* f, int i, int n, int w, void volatile** p) { return real(f)->pMethods->xShmMap(real(f), i, n, w, p); }
    static int shm_lock(sqlite3_file* f, int at, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), at, n, flags); }
    static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
    static int shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
    static int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** p) { return real(f)->pMethods->xFetch(real(f), at, n, p); }
    static int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); }

    static constexpr sqlite3_io_methods kMethods = {3, close, read, write, truncate, sync, size, lock, unlock, reserved,
                                                    control, sector, device, shm_map, shm_lock, shm_barrier, shm_unmap,
                                                    fetch, unfetch};

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out) {
        auto* w = reinterpret_cast<File*>(f);
        w->real = reinterpret_cast<sqlite3_file*>(w + 1);
        w->log = (flags & SQLITE_OPEN_WAL) != 0;
        auto* under = static_cast<sqlite3_vfs*>(vfs->pAppData);
        int rc = under->xOpen(under, name, w->real, flags, out);
        w->base.pMethods = rc == SQLITE_OK && w->real->pMethods ? &kMethods : nullptr;
        return rc;
    }

    // The layer's name for a "vfs=" in a database URI, registered once.
    static const char* name() { return layer() ? layer()->zName : ""; }

    // While one lives, connections opened without naming a layer open
    // through this one; the default before comes back when it ends.
    class AsDefault {
    public:
        AsDefault() : before_(sqlite3_vfs_find(nullptr)) {
            if (layer()) sqlite3_vfs_register(layer(), 1);
        }
        ~AsDefault() {
            if (before_) sqlite3_vfs_register(before_, 1);
        }
        AsDefault(const AsDefault&) = delete;
        AsDefault& operator=(const AsDefault&) = delete;

    private:
        sqlite3_vfs* before_;
    };

private:
    static sqlite3_vfs* layer() {
        static sqlite3_vfs vfs = [] {
            sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
            sqlite3_vfs v = *under;
            v.zName = "tidepost-log-watch";
            v.szOsFile = static_cast<int>(sizeof(File)) + under->szOsFile;
            v.pAppData = under;
            v.xOpen = open;
            v.pNext = nullptr;
            return v;
        }();
        static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
        return registered ? &vfs : nullptr;
    }
};

}  // namespace tidepost::testsupport
