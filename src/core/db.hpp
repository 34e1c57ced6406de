// The local database "quillhub.db": a thin RAII layer over SQLite
// (Conn, Stmt, Tx), the handle `Db` whose `conn` opens a fresh connection for
// every unit of work, and the migration runner that brings the file to the
// current schema at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tidepost::core::db {

// A database failure: `message` is our own text (or SQLite's when there is
// none of ours), `cause` SQLite's message behind it, `code` SQLite's
// extended result code (0 when the failure is ours).
struct Error {
    std::string message;
    std::string cause;
    int code = 0;

    // "message：cause" (or just the message).
    std::string text() const;
    bool busy() const;        // database is locked / busy
    bool constraint() const;  // a constraint failed
};

template <class T>
using Result = std::expected<T, Error>;

using Blob = std::vector<std::uint8_t>;
struct BlobView {
    const void* data;
    std::size_t size;
};
// Bytes bound without a copy: they must stay unchanged and alive until the
// statement has been stepped and is reset or bound again.
struct BorrowedBlob {
    const void* data;
    std::size_t size;
};
struct Null {};

class Stmt {
public:
    Stmt() = default;
    Stmt(Stmt&&) noexcept;
    Stmt& operator=(Stmt&&) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // Parameters are 1-based, as in SQLite.
    Stmt& bind(int i, std::int64_t v);
    Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
    Stmt& bind(int i, unsigned v) { return bind(i, static_cast<std::int64_t>(v)); }
    Stmt& bind(int i, long long v) { return bind(i, static_cast<std::int64_t>(v)); }
    Stmt& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
    Stmt& bind(int i, double v);
    Stmt& bind(int i, std::string_view v);
    Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, BlobView v);
    Stmt& bind(int i, const Blob& v) { return bind(i, BlobView{v.data(), v.size()}); }
    Stmt& bind(int i, BorrowedBlob v);
    Stmt& bind(int i, Null);
    Stmt& bind(int i, std::nullptr_t) { return bind(i, Null{}); }
    template <class T>
    Stmt& bind(int i, const std::optional<T>& v) {
        return v ? bind(i, *v) : bind(i, Null{});
    }

    template <class... A>
    Stmt& bind_all(A&&... a) {
        int i = 0;
        (bind(++i, std::forward<A>(a)), ...);
        return *this;
    }

    // Runs one step: true when a row is ready, false when done.
    Result<bool> step();
    // Steps to the end; the number of rows changed.
    Result<int> run();
    // Steps once: the first column of the first row as an integer (nullopt:
    // no row or NULL).
    Result<std::optional<std::int64_t>> first_int64();
    void reset();

    bool is_null(int col) const;
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;  // NULL reads as ""
    std::optional<std::string> text_opt(int col) const;
    std::optional<std::int64_t> int64_opt(int col) const;
    Blob blob(int col) const;  // bytes of a BLOB or TEXT column
    std::string bytes(int col) const;
    int columns() const;
    std::string column_name(int col) const;

    sqlite3_stmt* raw() const { return st_; }

private:
    friend class Conn;
    sqlite3_stmt* st_ = nullptr;
    sqlite3* db_ = nullptr;
    Error error_{};
    bool bind_failed_ = false;
};

class Conn {
public:
    // Opens `path` read-write (created if missing, URIs allowed, no mutex),
    // with a 10-second busy time-out and foreign keys on.
    static Result<Conn> open(const std::filesystem::path& path);

    Conn() = default;
    Conn(Conn&&) noexcept;
    Conn& operator=(Conn&&) noexcept;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    // Runs a batch of statements (no parameters).
    Result<void> exec(std::string_view sql);
    Result<Stmt> prepare(std::string_view sql);

    // Prepares, binds and runs a statement; the number of rows changed.
    template <class... A>
    Result<int> execute(std::string_view sql, A&&... a) {
        auto st = prepare(sql);
        if (!st) return std::unexpected(st.error());
        st->bind_all(std::forward<A>(a)...);
        return st->run();
    }

    // Prepares and binds a query; step it to read rows.
    template <class... A>
    Result<Stmt> query(std::string_view sql, A&&... a) {
        auto st = prepare(sql);
        if (st) st->bind_all(std::forward<A>(a)...);
        return st;
    }

    // The first column of the first row as an integer (nullopt: no row or NULL).
    template <class... A>
    Result<std::optional<std::int64_t>> scalar(std::string_view sql, A&&... a) {
        auto st = query(sql, std::forward<A>(a)...);
        if (!st) return std::unexpected(st.error());
        return st->first_int64();
    }

    // Up to `max` bytes of one BLOB or TEXT value from `offset` on (fewer
    // at its end), read in place: only the pages holding them are read, not
    // the whole value as a query would. The value is `column` of the row
    // `rowid` of `table`; no such row is an error.
    Result<std::string> read_blob(std::string_view table, std::string_view column, std::int64_t rowid, std::size_t offset,
                                  std::size_t max);

    std::int64_t last_insert_rowid() const;
    int changes() const;
    bool in_transaction() const;
    sqlite3* raw() const { return db_; }

    Error last_error(std::string message = {}) const;

private:
    sqlite3* db_ = nullptr;
};

// Statements prepared once on one connection and run again and again with
// fresh parameters, for work that repeats a few statements per row. Keyed by
// their text; the connection must outlive the cache.
class StmtCache {
public:
    explicit StmtCache(Conn& conn) : conn_(&conn) {}
    Conn& conn() const { return *conn_; }

    // The statement for `sql`, prepared on first use, reset and unbound.
    Result<Stmt*> get(std::string_view sql);

    // As Conn::execute, with the statement kept for the next call.
    template <class... A>
    Result<int> execute(std::string_view sql, A&&... a) {
        auto st = get(sql);
        if (!st) return std::unexpected(st.error());
        (*st)->bind_all(std::forward<A>(a)...);
        return (*st)->run();
    }

    // As Conn::query, with the statement kept for the next call; the next
    // use of the same text resets it, rows read or not.
    template <class... A>
    Result<Stmt*> query(std::string_view sql, A&&... a) {
        auto st = get(sql);
        if (st) (*st)->bind_all(std::forward<A>(a)...);
        return st;
    }

    // As Conn::scalar, with the statement kept for the next call.
    template <class... A>
    Result<std::optional<std::int64_t>> scalar(std::string_view sql, A&&... a) {
        auto st = get(sql);
        if (!st) return std::unexpected(st.error());
        return (*st)->bind_all(std::forward<A>(a)...).first_int64();
    }

private:
    Conn* conn_;
    std::map<std::string, Stmt, std::less<>> statements_;
};

// A transaction that rolls back unless committed.
class Tx {
public:
    enum class Mode { Deferred, Immediate };
    static Result<Tx> begin(Conn& conn, Mode mode = Mode::Deferred);
    Tx(Tx&&) noexcept;
    Tx& operator=(Tx&&) = delete;
    ~Tx();
    Result<void> commit();
    void rollback();

private:
    explicit Tx(Conn* c) : conn_(c) {}
    Conn* conn_ = nullptr;
};

struct Migration {
    std::int64_t version;
    std::string_view sql;
};

// The fixed, ordered list of migrations compiled into the program.
const std::vector<Migration>& migrations();

// The page size `Db::open` gives a file it creates (existing files keep
// theirs).
inline constexpr int kNewPageSize = 32768;

// The handle of the local database: only the shared path of the file.
class Db {
public:
    // Creates/opens the file (a new one with `kNewPageSize` pages), switches
    // to WAL, migrates, ensures the profile row.
    static Result<Db> open(const std::filesystem::path& path);
    // A handle without opening anything (tests, tools).
    static Db at(const std::filesystem::path& path);

    Result<Conn> conn() const;
    const std::filesystem::path& path() const { return *path_; }

private:
    std::shared_ptr<const std::filesystem::path> path_;
};

// Applies the pending migrations of `list` on `conn` (foreign keys must be
// off), each with its record in one transaction. The first failure stops the
// run after its transaction was rolled back: "执行迁移 N 失败" for a
// migration's own SQL, "迁移 10 后有 N 行外键对不上" (the cause naming the
// tables) when migration 10 leaves rows without their parent, SQLite's error
// otherwise.
Result<void> run_migrations(Conn& conn, const std::vector<Migration>& list = migrations());

// What `Db::open` does around the runner: foreign keys off, the runner, and
// foreign keys on again whatever the runner returned. The runner's error, or
// the error of switching foreign keys back on, which takes precedence.
Result<void> migrate(Conn& conn, const std::vector<Migration>& list = migrations());

// Inserts the one local profile row when the table is empty.
Result<void> ensure_profile(Conn& conn);

}  // namespace tidepost::core::db
