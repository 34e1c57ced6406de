/*
 * Turns local SQLite attachment rows into `Local` values, decodes the stored message's attachments
 * and fences local writes made while working on an e-mail. `local_rows` passes its result rows
 * through `read_local`, and `load_parts` then completes such a vector with fingerprints, matching
 * rows to decoded contents by `part_index`. Failures travel as `std::expected`: the row readers
 * return database errors, while `load_parts` and `write_local` convert them to API errors.
 * `write_local` opens its own connection; the row functions use the one they are given.
 */
#include "attachments/rows/context.hpp"

#include "core/util.hpp"
#include "mail/wire/parse.hpp"
#include "server/serverdb.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace tidepost::attachments {

namespace {

using nlohmann::json;

core::db::Error column_error(const core::db::Stmt& row, int col) {
    return core::db::Error{fmt::format("附件记录的列 {} 类型不对", row.column_name(col)), {}, 0};
}

core::db::Result<std::string> text_at(const core::db::Stmt& row, int col) {
    // SQLite types each value, not the column, and its accessors convert silently, so the stored
    // type is checked before the value is fetched. A NULL fails here too, which is why nullable
    // columns go through `optional_text_at`.
    if (sqlite3_column_type(row.raw(), col) != SQLITE_TEXT) return std::unexpected(column_error(row, col));
    return row.text(col);
}

core::db::Result<std::optional<std::string>> optional_text_at(const core::db::Stmt& row, int col) {
    if (row.is_null(col)) return std::optional<std::string>{};
    auto t = text_at(row, col);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<std::string>{std::move(*t)};
}

core::db::Result<std::int64_t> int_at(const core::db::Stmt& row, int col) {
    if (sqlite3_column_type(row.raw(), col) != SQLITE_INTEGER) return std::unexpected(column_error(row, col));
    return row.int64(col);
}

}  // namespace

core::db::Result<Local> read_local(const core::db::Stmt& row) {
    Local l;
    core::db::Error failed;
    bool bad = false;
    // Keeps the first error only. The later column reads still run, since they are arguments, but
    // their results are dropped once `bad` is set.
    auto take = [&](auto result, auto& into) {
        if (bad) return;
        if (!result) {
            failed = std::move(result.error());
            bad = true;
            return;
        }
        into = std::move(*result);
    };
    // Read as a signed 64-bit value first, because `part_index` is unsigned and could not show
    // that the stored number was negative.
    std::int64_t part = 0;
    take(text_at(row, 0), l.id);
    take(text_at(row, 1), l.email_message_id);
    take(int_at(row, 2), part);
    take(text_at(row, 3), l.filename);
    take(text_at(row, 4), l.content_type);
    take(optional_text_at(row, 5), l.content_id);
    take(int_at(row, 6), l.size_bytes);
    take(optional_text_at(row, 7), l.server_id);
    take(optional_text_at(row, 8), l.content_hash);
    take(optional_text_at(row, 9), l.extracted_text);
    take(int_at(row, 10), l.attempts);
    take(text_at(row, 11), l.created_at);
    if (bad) return std::unexpected(std::move(failed));
    // Casting a negative number directly would give a huge index: -1 would become the largest
    // `size_t`. Clamped, -1 reads as 0 and 3 stays 3.
    l.part_index = part > 0 ? static_cast<std::size_t>(part) : 0;
    return l;
}

core::db::Result<std::vector<Local>> local_rows(core::db::Conn& conn, std::string_view email_id) {
    // The alias `a` is required, as the names in `kLocalColumns` are prefixed with it. Only that
    // constant is formatted into the SQL; the e-mail id is bound as a parameter.
    auto st = conn.query(fmt::format("SELECT {} FROM email_attachments a WHERE a.email_message_id = ?1 AND a.is_inline = 0 "
                                     "ORDER BY a.part_index",
                                     kLocalColumns),
                         email_id);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<Local> out;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto row = read_local(*st);
        // One unreadable row fails the whole list, so a caller never works on a partial set of
        // attachments.
        if (!row) return std::unexpected(std::move(row.error()));
        out.push_back(std::move(*row));
    }
    return out;
}

Email Email::from_row(const json& row) {
    auto text = [&](const char* name) {
        const auto* t = api::http::text_member(row, name);
        return t ? *t : std::string();
    };
    // The values follow the declaration order of `Email`. All six are strings, so a swapped pair
    // would still compile.
    return Email{text("id"), text("organization_id"), text("team_id"), text("mailbox_id"), text("subject"),
                 text("sender_address")};
}

std::expected<void, api::http::ApiError> Work::patch(const account::remote::Remote& remote, std::string_view id,
                                                     const json& body) {
    server::serverdb::Query q;
    q.param("select", "id").filter("id", "eq", id);
    auto written = remote.update("email_attachments", q, body);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

api::http::ApiError Work::stale() { return api::http::ApiError(409, std::string(mail::sync::kStale)); }

std::expected<void, api::http::ApiError> Work::write_local(
    const std::function<core::db::Result<void>(core::db::Conn&)>& write) const {
    std::expected<void, api::http::ApiError> out;
    // `run` returns nothing, so its outcome is left in `out`, which starts as success. A false
    // result from `if_current` is reported as the stale error instead of `out`.
    const auto run = [&] {
        auto conn = state.db.conn();
        if (!conn) {
            out = std::unexpected(api::http::ApiError::from_db(conn.error()));
            return;
        }
        if (auto done = write(*conn); !done) out = std::unexpected(api::http::ApiError::from_db(done.error()));
    };
    if (!bound) run();
    else if (!mail::sync::if_current(*bound, run)) return std::unexpected(stale());
    return out;
}

std::string fingerprint(std::string_view bytes) {
    return core::util::sha256_hex(bytes);
}

std::expected<std::vector<std::string>, api::http::ApiError> load_parts(core::db::Conn& conn, std::string_view email_id,
                                                                         std::vector<Local>& rows, bool force) {
    using Out = std::vector<std::string>;
    if (!force) {
        // An empty `rows` also counts as complete, so without `force` it returns before the
        // message is read.
        bool all = true;
        for (const auto& r : rows) all = all && r.content_hash.has_value();
        if (all) return Out{};
    }
    std::string raw;
    {
        // the read ends before the fingerprints are written: a write from
        // within a read that another connection's commit overtook fails at once
        auto st = conn.query("SELECT raw FROM email_messages WHERE id = ?1", email_id);
        if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
        auto found = st->step();
        if (!found) return std::unexpected(api::http::ApiError::from_db(found.error()));
        if (!*found || st->is_null(0)) return Out{};
        raw = st->bytes(0);
    }
    auto parts = mail::wire::parse::attachment_contents(raw);
    for (auto& r : rows) {
        // `part_index` is used directly as the position in `parts`. With two decoded parts, a row
        // at index 1 gets its hash, while a row at index 2 is skipped and stays without one. An
        // existing fingerprint is kept even under `force`.
        if (r.content_hash || r.part_index >= parts.size()) continue;
        auto hash = fingerprint(parts[r.part_index]);
        auto wrote = conn.execute("UPDATE email_attachments SET content_hash = ?2 WHERE id = ?1", r.id, hash);
        if (!wrote) return std::unexpected(api::http::ApiError::from_db(wrote.error()));
        // Set only after the UPDATE succeeded, so the row in memory does not show a fingerprint
        // whose write failed.
        r.content_hash = std::move(hash);
    }
    return parts;
}

std::optional<std::chrono::system_clock::time_point> parse_time(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return core::util::parse_rfc3339(value.get_ref<const std::string&>());
}

}  // namespace tidepost::attachments
