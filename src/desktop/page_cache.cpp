/*
 * Keeps page answers as rows in the local database, one per owner and path, and serves the page's
 * commands from them. The commands that touch rows check their arguments first, then for_owner
 * finds the database and the owner key and runs the work on the blocking pool while the caller
 * waits. A row carries two times: `at`, supplied by the page, decides when it expires, and
 * `used_at`, renewed on a hit or a write, decides which rows survive the size limit. With nobody
 * signed in, these commands answer null and leave the table alone.
 */
#include "desktop/page_cache.hpp"

#include "account/shell.hpp"
#include "core/util.hpp"
#include "server/session.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace tidepost::desktop::page_cache {

// Shared by the pool threads, hence atomic. Writes of different owners advance the same count.
std::atomic<std::uint64_t> WRITES{0};

nlohmann::json to_json(const Entry& e) {
    nlohmann::json j = nlohmann::json::object();
    j["path"] = e.path;
    j["group"] = e.group;
    j["status"] = e.status;
    j["contentType"] = e.content_type;
    j["body"] = e.body;
    j["at"] = e.at;
    return j;
}

std::optional<Entry> from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    // Indexing a const object with a missing key is undefined in this JSON library, so the
    // contains test has to come before the access.
    for (auto* k : {"path", "group", "contentType", "body"})
        if (!j.contains(k) || !j[k].is_string()) return std::nullopt;
    if (!j.contains("status") || !j.contains("at")) return std::nullopt;
    auto status = core::util::json_int64(j["status"]).value_or(-1);  // -1: not a whole number, no status either
    auto at = core::util::json_int64(j["at"]);
    // The range 0 to 65535 lets the cast below keep the value; 65536 would otherwise wrap to 0.
    // `at` may be any whole number.
    if (status < 0 || status > std::numeric_limits<std::uint16_t>::max() || !at) return std::nullopt;
    Entry e;
    e.path = j["path"].get<std::string>();
    e.group = j["group"].get<std::string>();
    e.status = static_cast<std::uint16_t>(status);
    e.content_type = j["contentType"].get<std::string>();
    e.body = j["body"].get<std::string>();
    e.at = *at;
    return e;
}

std::optional<std::string> owner(const core::state::AppState& s) {
    if (!s.session) return std::nullopt;
    auto email = s.session->current_email();
    if (!email) return std::nullopt;
    // The space is part of the key, so after a switch of space the same path misses until it is
    // stored again, and the earlier rows stay under their old key.
    auto space = account::shell::active_space_id(s.db).value_or("personal");
    return *email + "|" + space;
}

std::expected<Context, std::string> context(const core::state::Registry& reg) {
    auto s = reg.get();
    if (!s) return std::unexpected(std::string("正在启动，请稍候"));
    // The key is worked out once, so a command already under way keeps it when the account or
    // space changes meanwhile.
    return Context{s->db, owner(*s)};
}

core::db::Result<std::optional<Entry>> get(const core::db::Db& db, const std::string& owner, const std::string& path,
                                     std::optional<std::int64_t> now_ms) {
    auto conn = db.conn();
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->query("SELECT path, grp, status, content_type, body, at FROM page_cache WHERE owner = ?1 AND path = ?2",
                          owner, path);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Entry>{};
    Entry e;
    e.path = st->text(0);
    e.group = st->text(1);
    e.status = static_cast<std::uint16_t>(st->int64(2));
    e.content_type = st->text(3);
    e.body = st->text(4);
    e.at = st->int64(5);
    st = core::db::Stmt();  // finish the read before writing on this connection
    std::int64_t now = now_ms.value_or(core::util::now_millis());
    // An age of exactly one day is already too old: with `at` 1,000 the entry is served at
    // 86,400,999 and deleted at 86,401,000. An `at` ahead of the clock gives a negative age and
    // counts as fresh.
    if (now - e.at >= kTtlMs) {
        auto r = conn->execute("DELETE FROM page_cache WHERE owner = ?1 AND path = ?2", owner, path);
        if (!r) return std::unexpected(r.error());
        return std::optional<Entry>{};
    }
    // A hit renews `used_at` but not `at`: reading guards a row against the row limit without
    // making it live longer. If this update fails, the whole read fails, although the entry is
    // loaded.
    auto r = conn->execute("UPDATE page_cache SET used_at = ?3 WHERE owner = ?1 AND path = ?2", owner, path, now);
    if (!r) return std::unexpected(r.error());
    return std::optional<Entry>(std::move(e));
}

core::db::Result<void> put(const core::db::Db& db, const std::string& owner, const Entry& e, std::optional<std::int64_t> now_ms) {
    auto conn = db.conn();
    if (!conn) return std::unexpected(conn.error());
    std::int64_t now = now_ms.value_or(core::util::now_millis());
    // The conflict clause needs a unique key on (owner, path). The last writer wins, even if its
    // `at` is older than the stored one.
    auto r = conn->execute(
        "INSERT INTO page_cache (owner, path, grp, status, content_type, body, at, used_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT (owner, path) DO UPDATE SET grp = excluded.grp, status = excluded.status, content_type = excluded.content_type, "
        "body = excluded.body, at = excluded.at, used_at = excluded.used_at",
        owner, e.path, e.group, static_cast<std::int64_t>(e.status), e.content_type, e.body, e.at, now);
    if (!r) return std::unexpected(r.error());
    // fetch_add answers the count before adding, so 0, 50 and 100 prune, which are the 1st, 51st
    // and 101st writes. A failed write has returned above and is not counted.
    if (WRITES.fetch_add(1) % kPruneEvery != 0) return {};
    std::int64_t later = now_ms.value_or(core::util::now_millis());
    // Expired rows of all owners go first, so they take no places in the limit below. An error
    // from either delete is reported as a failed put, though the entry's own statement succeeded.
    if (auto p = conn->execute("DELETE FROM page_cache WHERE at < ?1", later - kTtlMs); !p)
        return std::unexpected(p.error());
    // The limit covers the whole table, not each owner: a busy owner can push out rows that
    // another has not used lately.
    if (auto p = conn->execute(
            "DELETE FROM page_cache WHERE rowid NOT IN (SELECT rowid FROM page_cache ORDER BY used_at DESC LIMIT ?1)",
            kKeepRows);
        !p)
        return std::unexpected(p.error());
    return {};
}

core::db::Result<void> remove(const core::db::Db& db, const std::string& owner, const std::string& path) {
    auto conn = db.conn();
    if (!conn) return std::unexpected(conn.error());
    // Deleting a row that is not there succeeds too.
    auto r = conn->execute("DELETE FROM page_cache WHERE owner = ?1 AND path = ?2", owner, path);
    if (!r) return std::unexpected(r.error());
    return {};
}

namespace {

// Runs `f(db, owner)` on the blocking pool for the signed-in owner; null
// when nobody is signed in.
template <class F>
CommandResult for_owner(const core::state::Registry& reg, F&& f) {
    auto ctx = context(reg);
    if (!ctx) return std::unexpected(ctx.error());
    if (!ctx->owner) return nlohmann::json(nullptr);
    // The job borrows `ctx` and `f` by reference, which holds only because get() blocks until it
    // has finished. Returning earlier would leave it with dangling references.
    return core::rt::spawn_blocking([&]() -> CommandResult { return f(ctx->db, *ctx->owner); }).get();
}

std::optional<std::string> string_arg(const nlohmann::json& args, const char* name) {
    if (!args.is_object() || !args.contains(name) || !args[name].is_string()) return std::nullopt;
    return args[name].get<std::string>();
}

}  // namespace

CommandResult cmd_owner(const core::state::Registry& reg) {
    auto s = reg.get();
    if (!s) return std::unexpected(std::string("正在启动，请稍候"));
    // Answered on the calling thread, since the key itself is the result and no cache row is read.
    auto o = owner(*s);
    return o ? nlohmann::json(*o) : nlohmann::json(nullptr);
}

CommandResult cmd_get(const core::state::Registry& reg, const nlohmann::json& args) {
    auto path = string_arg(args, "path");
    if (!path) return std::unexpected(std::string("invalid args `path` for command `page_cache_get`"));
    return for_owner(reg, [&](const core::db::Db& db, const std::string& owner) -> CommandResult {
        auto r = get(db, owner, *path);
        if (!r) return std::unexpected(r.error().text());
        // The outer result is the database's success, the inner optional the hit. A miss and an
        // expired entry both reach the page as null.
        return *r ? to_json(**r) : nlohmann::json(nullptr);
    });
}

CommandResult cmd_put(const core::state::Registry& reg, const nlohmann::json& args) {
    std::optional<Entry> entry;
    // A missing "entry" and one that from_json turns down both leave `entry` empty and share one
    // message, given before the state is looked at.
    if (args.is_object() && args.contains("entry")) entry = from_json(args["entry"]);
    if (!entry) return std::unexpected(std::string("invalid args `entry` for command `page_cache_put`"));
    return for_owner(reg, [&](const core::db::Db& db, const std::string& owner) -> CommandResult {
        auto r = put(db, owner, *entry);
        if (!r) return std::unexpected(r.error().text());
        return nlohmann::json(nullptr);
    });
}

CommandResult cmd_remove(const core::state::Registry& reg, const nlohmann::json& args) {
    auto path = string_arg(args, "path");
    if (!path) return std::unexpected(std::string("invalid args `path` for command `page_cache_remove`"));
    return for_owner(reg, [&](const core::db::Db& db, const std::string& owner) -> CommandResult {
        auto r = remove(db, owner, *path);
        if (!r) return std::unexpected(r.error().text());
        return nlohmann::json(nullptr);
    });
}

}  // namespace tidepost::desktop::page_cache
