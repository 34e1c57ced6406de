/*
 * Wraps SQLite connections, statements and transactions in owning types that report failures as
 * Error values, and brings a database file up to the current schema. Db holds only a path and
 * opens a new connection on each conn() call; a Conn prepares Stmts, and a Tx rolls back unless it
 * was committed. Db::open sets the file's mode, page size and journal mode, then runs the pending
 * migrations and makes sure a profile row exists. Stmt and Tx keep plain pointers to what they
 * were made from, so the connection must outlive their use.
 */
#include "core/db.hpp"

#include "core/logging.hpp"
#include "core/mail_id.hpp"
#include "core/util.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tidepost::core::db {

// Joins headline and cause with a full-width colon, and leaves the colon out when either one is
// empty.
std::string Error::text() const {
    if (cause.empty()) return message;
    if (message.empty()) return cause;
    return message + "：" + cause;
}

// Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY.
bool Error::busy() const {
    int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool Error::constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }

namespace {
// Prefers the connection's extended code and falls back to rc when the connection recorded none,
// so a failure never carries code 0 as long as rc is an error. The text is copied because SQLite
// may overwrite it on the next call.
Error sqlite_error(sqlite3* db, int rc) {
    Error e;
    e.code = db ? sqlite3_extended_errcode(db) : rc;
    if (e.code == 0) e.code = rc;
    e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return e;
}
}  // namespace

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : st_(std::exchange(o.st_, nullptr)), db_(o.db_), error_(std::move(o.error_)), bind_failed_(o.bind_failed_) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        // The statement held so far must be finalized before its pointer is replaced, or it would
        // leak and keep its connection from closing fully.
        if (st_) sqlite3_finalize(st_);
        st_ = std::exchange(o.st_, nullptr);
        db_ = o.db_;
        error_ = std::move(o.error_);
        bind_failed_ = o.bind_failed_;
    }
    return *this;
}

Stmt::~Stmt() {
    if (st_) sqlite3_finalize(st_);
}

// Binds return the statement for chaining, so a failure can't be returned on the spot. The first
// one is kept in error_ and later ones don't replace it; step() then reports it instead of running
// with a parameter unset.
#define TIDEPOST_BIND(call)                          \
    do {                                             \
        int rc_ = (call);                            \
        if (rc_ != SQLITE_OK && !bind_failed_) {     \
            bind_failed_ = true;                     \
            error_ = sqlite_error(db_, rc_);         \
        }                                            \
        return *this;                                \
    } while (0)

Stmt& Stmt::bind(int i, std::int64_t v) { TIDEPOST_BIND(sqlite3_bind_int64(st_, i, v)); }
Stmt& Stmt::bind(int i, double v) { TIDEPOST_BIND(sqlite3_bind_double(st_, i, v)); }
Stmt& Stmt::bind(int i, std::string_view v) {
    // A null data pointer would bind SQL NULL, so an empty view is given "" to stay an empty text.
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away at once.
    TIDEPOST_BIND(sqlite3_bind_text64(st_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Stmt& Stmt::bind(int i, BlobView v) {
    TIDEPOST_BIND(sqlite3_bind_blob64(st_, i, v.data ? v.data : "", v.size, SQLITE_TRANSIENT));
}
Stmt& Stmt::bind(int i, BorrowedBlob v) {
    // SQLITE_STATIC makes no copy: the caller's bytes must stay alive and unchanged until the
    // parameter is bound again, reset() clears it or the statement is finalized.
    TIDEPOST_BIND(sqlite3_bind_blob64(st_, i, v.data ? v.data : "", v.size, SQLITE_STATIC));
}
Stmt& Stmt::bind(int i, Null) { TIDEPOST_BIND(sqlite3_bind_null(st_, i)); }
#undef TIDEPOST_BIND

// True means a row is ready for the column getters, false that the statement has finished.
Result<bool> Stmt::step() {
    if (bind_failed_) return std::unexpected(error_);
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqlite_error(db_, rc));
}

// Steps to the end and drops any rows. The count is the connection's latest INSERT, UPDATE or
// DELETE, so after another kind of statement it says nothing about that statement.
Result<int> Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) break;
    }
    return sqlite3_changes(db_);
}

// Takes one step only. No row and a NULL in the first column both come back as an empty optional;
// only a failure is an error.
Result<std::optional<std::int64_t>> Stmt::first_int64() {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    return *row ? int64_opt(0) : std::optional<std::int64_t>{};
}

// sqlite3_reset alone keeps the old bindings, so they are cleared separately; this also lets go of
// borrowed blobs. Its result repeats the error of the last step, which step() has already
// returned, and is ignored.
void Stmt::reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    bind_failed_ = false;
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(st_, col); }

std::string Stmt::text(int col) const {
    // The text pointer is asked for before the length: sqlite3_column_text may convert the value,
    // and the byte count must be that of the converted UTF-8. Using the count also keeps embedded
    // NULs.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}

std::optional<std::string> Stmt::text_opt(int col) const {
    // The type is checked before text() reads the value, since SQLite leaves the reported type
    // undefined after a conversion.
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::optional<std::int64_t> Stmt::int64_opt(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}

Blob Stmt::blob(int col) const {
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(st_, col));
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back
    // empty; is_null() tells them apart.
    if (!p) return {};
    return Blob(p, p + n);
}

std::string Stmt::bytes(int col) const {
    auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(st_, col));
    if (!p) return {};
    return std::string(p, n);
}

int Stmt::columns() const { return sqlite3_column_count(st_); }
std::string Stmt::column_name(int col) const {
    auto* n = sqlite3_column_name(st_, col);
    return n ? n : "";
}

// ---- Conn ----

Result<Conn> Conn::open(const std::filesystem::path& path) {
    const std::string& native = path.native();
    auto fail = [&](std::string cause, int code) {
        Error e;
        e.message = "打开本地数据库失败：" + path.string();
        e.cause = std::move(cause);
        e.code = code;
        return std::unexpected(e);
    };
    // c_str() would end at the NUL, and SQLite would open a different, shorter path.
    if (native.find('\0') != std::string::npos) return fail("path holds a NUL character", SQLITE_MISUSE);
    Conn c;
    // NOMUTEX leaves out SQLite's own locking of the connection, so one Conn must not be used by
    // two threads at the same time. URI lets a path that starts with "file:" carry parameters.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(native.c_str(), &c.db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still leaves a handle that holds the reason. The text is copied
        // here, and the destructor of c closes the handle.
        std::string cause = c.db_ ? sqlite3_errmsg(c.db_) : sqlite3_errstr(rc);
        return fail(cause, rc);
    }
    sqlite3_extended_result_codes(c.db_, 1);
    // Waits up to 10 seconds for another connection's lock before a call fails as busy.
    rc = sqlite3_busy_timeout(c.db_, 10000);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(c.db_, rc));
    // SQLite keeps this setting per connection, not in the file, so it has to be made on every
    // open.
    if (auto r = c.exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(r.error());
    return c;
}

Conn::Conn(Conn&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
Conn& Conn::operator=(Conn&& o) noexcept {
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}
Conn::~Conn() {
    // The v2 close puts off the real closing until the last statement is finalized, so a Stmt may
    // be destroyed after its Conn.
    if (db_) sqlite3_close_v2(db_);
}

// Runs every statement in the text, which lets a migration be a whole script, and stops at the
// first failure. The copy supplies the ending NUL that sqlite3_exec needs.
Result<void> Conn::exec(std::string_view sql) {
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        Error e;
        e.code = sqlite3_extended_errcode(db_);
        e.message = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return std::unexpected(e);
    }
    return {};
}

// Reads a slice of one stored value without loading the rest. An offset at or past the end gives
// an empty string, not an error.
Result<std::string> Conn::read_blob(std::string_view table, std::string_view column, std::int64_t rowid, std::size_t offset,
                                    std::size_t max) {
    sqlite3_blob* blob = nullptr;
    const std::string t(table), c(column);
    std::string out;
    int rc = sqlite3_blob_open(db_, "main", t.c_str(), c.c_str(), rowid, 0, &blob);
    if (rc == SQLITE_OK) {
        const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
        if (offset < size) {
            // Cut to what is there, since SQLite refuses a read past the end: size 10, offset 8
            // and max 5 read 2 bytes.
            out.resize(std::min(max, size - offset));
            rc = sqlite3_blob_read(blob, out.data(), static_cast<int>(out.size()), static_cast<int>(offset));
        }
    }
    std::optional<Error> failed;
    // Taken before the blob is closed, because closing may replace the connection's error state.
    if (rc != SQLITE_OK) failed = sqlite_error(db_, rc);
    sqlite3_blob_close(blob);  // also a handle left by a failed open
    if (failed) return std::unexpected(*failed);
    return out;
}

Result<Stmt> Conn::prepare(std::string_view sql) {
    Stmt st;
    st.db_ = db_;
    // Only the first statement in the text is compiled; with no tail pointer, whatever follows it
    // is ignored.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st.st_, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    // Blank or comment-only SQL compiles successfully to no statement at all, which is turned into
    // an error here so that a returned Stmt always has a handle.
    if (!st.st_) {
        Error e;
        e.message = "empty statement";
        e.code = SQLITE_MISUSE;
        return std::unexpected(e);
    }
    return st;
}

std::int64_t Conn::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Conn::changes() const { return sqlite3_changes(db_); }
bool Conn::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
Error Conn::last_error(std::string message) const {
    Error e = sqlite_error(db_, sqlite3_errcode(db_));
    // The caller's message becomes the headline and SQLite's own text moves to the cause.
    if (!message.empty()) {
        e.cause = std::move(e.message);
        e.message = std::move(message);
    }
    return e;
}

// ---- StmtCache ----

Result<Stmt*> StmtCache::get(std::string_view sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        auto st = conn_->prepare(sql);
        if (!st) return std::unexpected(st.error());
        it = statements_.emplace(std::string(sql), std::move(*st)).first;
    }
    // A cached statement may still hold rows and bindings from its last use. Asking for the same
    // SQL again resets the very statement handed out before, so its rows must have been read by
    // then.
    it->second.reset();
    return &it->second;
}

// ---- Tx ----

Result<Tx> Tx::begin(Conn& conn, Mode mode) {
    // Immediate takes the write lock now, so waiting for another writer happens here; Deferred
    // takes locks only when a statement needs them.
    auto r = conn.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    if (!r) return std::unexpected(r.error());
    return Tx(&conn);
}

Tx::Tx(Tx&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}

Tx::~Tx() { rollback(); }

Result<void> Tx::commit() {
    if (!conn_) return {};
    auto r = conn_->exec("COMMIT");
    if (!r) {
        // A failed COMMIT, for example a busy one, can leave the transaction open, so it is ended
        // here; r already holds the reason.
        rollback();
        return r;
    }
    conn_ = nullptr;
    return {};
}

void Tx::rollback() {
    if (!conn_) return;
    // SQLite ends the transaction by itself after some errors, such as a full disk, and a ROLLBACK
    // would then fail.
    if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
    conn_ = nullptr;
}

// ---- Db ----

Db Db::at(const std::filesystem::path& path) {
    // Touches no file: creating, migrating and checking are left to open().
    Db d;
    d.path_ = std::make_shared<const std::filesystem::path>(path);
    return d;
}

Result<Conn> Db::conn() const { return Conn::open(*path_); }

Result<Db> Db::open(const std::filesystem::path& path) {
    // The database holds mail: only its owner may read it. SQLite gives its
    // journal and WAL files the mode of the database file. SQLite's
    // in-memory name is no file to make.
    if (int fd = path == ":memory:" ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
        (void)::fchmod(fd, 0600);
        ::close(fd);
    }
    Db d = at(path);
    auto conn = d.conn();
    if (!conn) return std::unexpected(conn.error());

    // A new file takes larger pages than SQLite's 4 KiB: a stored message
    // spans its pages, and each page is a write of its own to the log and
    // again to the file. An existing file keeps the size it was made with
    // (the pragma changes nothing once the file has content).
    if (auto r = conn->exec("PRAGMA page_size = " + std::to_string(kNewPageSize)); !r) return std::unexpected(r.error());
    {
        auto st = conn->prepare("PRAGMA journal_mode = WAL");
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        std::string mode = *row ? st->text(0) : std::string();
        if (core::util::ascii_lower(mode) != "wal") core::logging::write("[DB] journal_mode 没能切到 WAL：" + mode);
    }

    if (auto r = migrate(*conn); !r) return std::unexpected(r.error());
    if (auto r = ensure_profile(*conn); !r) return std::unexpected(r.error());
    return d;
}

Result<void> migrate(Conn& conn, const std::vector<Migration>& list) {
    if (auto r = conn.exec("PRAGMA foreign_keys = OFF"); !r) return r;
    auto migrated = run_migrations(conn, list);
    // The runner has rolled back a failed migration already: inside an open
    // transaction this pragma would be silently ignored and the connection
    // would go on without foreign keys.
    if (auto r = conn.exec("PRAGMA foreign_keys = ON"); !r) return r;
    return migrated;
}

namespace {

Result<void> recompute_mail_ids(Conn& conn) {
    auto sel = conn.prepare("SELECT id, raw, received_at FROM email_messages WHERE mail_id IS NULL AND raw IS NOT NULL");
    if (!sel) return std::unexpected(sel.error());
    auto upd = conn.prepare("UPDATE email_messages SET mail_id = ?2 WHERE id = ?1");
    if (!upd) return std::unexpected(upd.error());
    for (;;) {
        auto row = sel->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        std::string id = sel->text(0);
        std::string raw = sel->bytes(1);
        std::string received = sel->text(2);
        std::string arrival;
        // An arrival time that doesn't parse leaves arrival empty, and the id is still computed
        // from the raw message.
        if (auto t = core::util::parse_rfc3339(received)) arrival = core::mail_id::internal_date(*t);
        upd->reset();
        upd->bind(1, id).bind(2, core::mail_id::compute(raw, arrival));
        if (auto r = upd->run(); !r) return std::unexpected(r.error());
    }
    return {};
}

// A failure of any step of one migration, named after the migration.
Error failed_migration(const Migration& m, const Error& cause) {
    Error e;
    e.message = "执行迁移 " + std::to_string(m.version) + " 失败";
    e.cause = cause.text();
    e.code = cause.code;
    return e;
}

Result<void> apply_steps(Conn& conn, const Migration& m);

Result<void> apply(Conn& conn, const Migration& m) {
    auto r = apply_steps(conn, m);
    // The foreign key report below already names its migration and passes unchanged. Other errors
    // are wrapped: a failure in version 7 reads "执行迁移 7 失败：" and then the cause.
    if (!r) return std::unexpected(r.error().message.starts_with("迁移 ") ? r.error() : failed_migration(m, r.error()));
    return r;
}

// Every early return destroys tx and so rolls back the script, its version row and the follow-up
// work together. The script itself must not begin or commit a transaction.
Result<void> apply_steps(Conn& conn, const Migration& m) {
    auto tx = Tx::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = conn.exec(m.sql); !r) return std::unexpected(Error{r.error().message, {}, r.error().code});
    if (auto r = conn.execute("INSERT INTO schema_migrations (version, applied_at) VALUES (?1, ?2)", m.version,
                              core::util::now_iso());
        !r)
        return std::unexpected(r.error());
    if (m.version == 10) {
        // Migration 10 rebuilds a table that others reference; count the
        // rows that no longer match rather than leave them dangling, and say
        // where they are so the user (or we) can repair the file.
        auto st = conn.prepare("SELECT \"table\", count(*) FROM pragma_foreign_key_check GROUP BY \"table\" ORDER BY \"table\"");
        if (!st) return std::unexpected(st.error());
        std::int64_t total = 0;
        std::string where;
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            // With 3 bad rows in table a and 2 in b, total is 5 and where is "a 3 行，b 2 行".
            total += st->int64(1);
            if (!where.empty()) where += "，";
            where += st->text(0) + " " + std::to_string(st->int64(1)) + " 行";
        }
        if (total != 0) {
            Error e;
            e.message = "迁移 " + std::to_string(m.version) + " 后有 " + std::to_string(total) + " 行外键对不上";
            e.cause = where;
            return std::unexpected(e);
        }
    }
    if (m.version == 9) {
        if (auto r = recompute_mail_ids(conn); !r) return r;
    }
    return tx->commit();
}

}  // namespace

// Goes through the list in the order given and skips recorded versions. Each migration commits on
// its own, so after a failure the earlier ones stay and the next run resumes at the failed one.
Result<void> run_migrations(Conn& conn, const std::vector<Migration>& list) {
    if (auto r = conn.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
        !r)
        return r;
    for (const auto& m : list) {
        auto exists = conn.scalar("SELECT EXISTS (SELECT 1 FROM schema_migrations WHERE version = ?1)", m.version);
        if (!exists) return std::unexpected(exists.error());
        if (exists->value_or(0) != 0) continue;
        if (auto r = apply(conn, m); !r) return r;
    }
    return {};
}

// Adds a profile only when the table is empty, so opening again never replaces an existing one.
Result<void> ensure_profile(Conn& conn) {
    auto exists = conn.scalar("SELECT EXISTS (SELECT 1 FROM profile)");
    if (!exists) return std::unexpected(exists.error());
    if (exists->value_or(0) != 0) return {};
    std::string name = "我";
    // A name that isn't valid UTF-8 is passed over: USER first, then USERNAME, and otherwise the
    // default above stays.
    if (const char* u = std::getenv("USER"); u && core::util::utf8_valid(u)) name = u;
    else if (const char* n = std::getenv("USERNAME"); n && core::util::utf8_valid(n)) name = n;
    auto r = conn.execute("INSERT INTO profile (id, display_name, email, created_at) VALUES (?1, ?2, NULL, ?3)",
                          core::util::new_id(), name, core::util::now_iso());
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace tidepost::core::db
