/*
 * Finds, creates, claims and updates the server rows that match local attachments, and records the
 * outcome locally. Rows from `server_rows` go to `find_row`; `register_row` inserts one, and
 * `claim` takes over an existing one by a conditional update. The `mark_*` functions then patch
 * the state that `claim` reads on a later attempt, so their status values and its branches must
 * agree. `link`, `set_processed` and `save_text` write only the local table.
 */
#include "attachments/rows/server_rows.hpp"

#include "core/util.hpp"
#include "server/serverdb.hpp"

namespace tidepost::attachments {

namespace {

using nlohmann::json;
using server::serverdb::Query;

// A missing or non-text member equals nothing, not even an empty `want`.
bool text_equals(const json& row, const char* name, std::string_view want) {
    const auto* t = api::http::text_member(row, name);
    return t && *t == want;
}

// An absent text becomes JSON null rather than "", so the server can tell a missing value from an
// empty one.
json cut_or_null(const std::optional<std::string>& text, std::size_t max_chars) {
    return text ? json(core::util::char_prefix(*text, max_chars)) : json();
}

}  // namespace

std::expected<account::remote::Rows, api::http::ApiError> server_rows(const account::remote::Remote& remote,
                                                                      std::string_view email_id) {
    Query q;
    // Oldest first matters to `find_row`: among several rows with the same content it settles on
    // the earliest created. At most 100 rows come back.
    q.param("select", kServerColumns)
        .filter("email_message_id", "eq", email_id)
        .filter("organization_id", "eq", remote.scope.organization_id)
        .order("created_at.asc")
        .param("limit", std::uint64_t{100});
    return remote.rows("email_attachments", q);
}

// Tries the linked server id, then equal content with the same file name, then the first row with
// equal content. For a local a.pdf with hash H and server rows b.pdf/H and a.pdf/H, the second is
// returned; without it, b.pdf is. A link whose row is not in the list falls through to the hash.
// The pointer refers into `rows`, which must outlive it.
const json* find_row(const Local& local, const account::remote::Rows& rows) {
    if (local.server_id)
        for (const auto& r : rows)
            if (text_equals(r, "id", *local.server_id)) return &r;
    if (!local.content_hash) return nullptr;
    const json* first = nullptr;
    for (const auto& r : rows) {
        if (!text_equals(r, "content_hash", *local.content_hash)) continue;
        if (text_equals(r, "filename", local.filename)) return &r;
        if (!first) first = &r;
    }
    return first;
}

// Inserts the row already in "processing" with one attempt counted, so the inserting side needs no
// separate `claim`. An empty optional means no row was obtained, through a conflict or an empty
// answer, and is not an error.
std::expected<std::optional<json>, api::http::ApiError> register_row(const Work& work, const Local& local) {
    const json body = {
        {"organization_id", work.email.organization_id},
        {"team_id", work.email.team_id},
        {"mailbox_id", work.email.mailbox_id},
        {"email_message_id", work.email.id},
        {"filename", core::util::char_prefix(local.filename, 500)},
        {"content_type", core::util::char_prefix(local.content_type, 200)},
        {"content_disposition", "attachment"},
        {"content_id", cut_or_null(local.content_id, 500)},
        {"size_bytes", local.size_bytes},
        {"content_hash", local.content_hash ? json(*local.content_hash) : json()},
        {"storage_type", "database"},
        {"extraction_status", "processing"},
        {"analysis_status", "processing"},
        {"processing_attempts", 1},
    };
    auto made = work.remote.insert("email_attachments", body);
    if (!made) {
        if (made.error().is_conflict()) return std::optional<json>{};
        return std::unexpected(account::remote::db_error(std::move(made.error())));
    }
    if (made->empty()) return std::optional<json>{};
    return std::optional<json>{std::move(made->front())};
}

// Works as a compare-and-set: the status seen in `row` is repeated as a filter of the update, so
// if another desktop changed it in the meantime, nothing matches and the result is `Lost`.
// Statuses other than pending, failed and processing cannot be claimed.
std::expected<Claim, api::http::ApiError> claim(const account::remote::Remote& remote, const json& row, const Local& local,
                                                std::chrono::system_clock::time_point now) {
    if (const auto it = row.find("password_required"); it != row.end() && *it == true) return Claim::NotClaimable;
    const auto* id = api::http::text_member(row, "id");
    if (!id) return Claim::NotClaimable;
    const auto* status = api::http::text_member(row, "analysis_status");
    if (!status) return Claim::NotClaimable;

    Query q;
    q.param("select", "id").filter("id", "eq", *id);
    if (*status == "pending") {
        q.filter("analysis_status", "eq", "pending");
    } else if (*status == "failed") {
        // A failed row is retried only when the local count is 1 or 2; with 0, or with 3 and
        // above, it is left alone.
        if (local.attempts != 1 && local.attempts != 2) return Claim::NotClaimable;
        q.filter("analysis_status", "eq", "failed");
    } else if (*status == "processing") {
        // Work in progress can be taken over once its `updated_at` is older than `kTakeover`. If
        // that were 10 minutes and it is 12:00, a row updated at 11:50 is still held and one from
        // 11:49 can be taken. A missing or unparsable time does not decide here; the server's own
        // comparison in the filter does.
        const auto cutoff = now - kTakeover;
        const auto updated = row.find("updated_at");
        if (updated != row.end())
            if (auto at = parse_time(*updated); at && *at >= cutoff) return Claim::Held;
        q.filter("analysis_status", "eq", "processing").filter("updated_at", "lt", core::util::iso_millis(cutoff));
    } else {
        return Claim::NotClaimable;
    }
    // 0 when missing, not an integer or out of range; the count saturates
    const auto attempts = core::util::json_int64(api::http::member_or_null(row, "processing_attempts")).value_or(0);
    // Refreshing `updated_at` is what shuts out a second claimant of a stale row: the status stays
    // "processing", so only the new time stops its filter from matching.
    const json body = {{"analysis_status", "processing"},
                       {"processing_attempts", attempts == INT64_MAX ? attempts : attempts + 1},
                       {"updated_at", core::util::iso_millis(now)}};
    auto won = remote.update("email_attachments", q, body);
    if (!won) return std::unexpected(std::move(won.error()));
    return won->empty() ? Claim::Lost : Claim::Claimed;
}

// Ends the extraction only. `analysis_status` is left as it is, and the new `updated_at` restarts
// the takeover period that `claim` measures.
std::expected<void, api::http::ApiError> mark_extracted(const account::remote::Remote& remote, std::string_view id) {
    return Work::patch(remote, id,
                       {{"extraction_status", "completed"},
                        {"extraction_error", nullptr},
                        {"password_required", false},
                        {"updated_at", core::util::now_iso()}});
}

std::expected<void, api::http::ApiError> mark_password(const account::remote::Remote& remote, std::string_view id,
                                                       std::string_view reason) {
    // Both the flag and the "skipped" status make `claim` refuse the row, so clearing the flag
    // alone would not make it claimable again.
    return Work::patch(remote, id,
                       {{"extraction_status", "unsupported"},
                        {"analysis_status", "skipped"},
                        {"password_required", true},
                        {"extraction_error", nullptr},
                        {"analysis_reason", reason},
                        {"updated_at", core::util::now_iso()}});
}

std::expected<void, api::http::ApiError> mark_unreadable(const account::remote::Remote& remote, std::string_view id,
                                                         bool pdf) {
    // Taken once so that `processed_at` and `updated_at` are identical.
    const auto now = core::util::now_iso();
    return Work::patch(remote, id,
                       {{"extraction_status", "unsupported"},
                        {"analysis_status", "skipped"},
                        {"analysis_reason", pdf ? "没有文字层（可能是扫描件）" : "当前格式无法提取文本"},
                        {"password_required", false},
                        {"encrypted_password", nullptr},
                        {"scan_suspected", pdf},
                        {"processed_at", now},
                        {"updated_at", now}});
}

// Unlike "skipped", the "failed" status lets `claim` take the row again while the local attempt
// count allows it.
std::expected<void, api::http::ApiError> mark_failed(const account::remote::Remote& remote, std::string_view id,
                                                     std::string_view message) {
    const auto cut = core::util::char_prefix(message, 2000);
    return Work::patch(remote, id,
                       {{"extraction_status", "failed"},
                        {"analysis_status", "failed"},
                        {"extraction_error", cut},
                        {"analysis_reason", cut},
                        {"password_required", false},
                        {"updated_at", core::util::now_iso()}});
}

core::db::Result<void> link(core::db::Conn& conn, Local& local, const json& row) {
    const auto* id = api::http::text_member(row, "id");
    // An empty `server_id` compares unequal to any id, so an unlinked row goes on to the write,
    // and one already linked to this id costs none.
    if (!id || local.server_id == *id) return {};
    auto wrote = conn.execute("UPDATE email_attachments SET server_id = ?2 WHERE id = ?1", local.id, *id);
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    local.server_id = *id;
    return {};
}

core::db::Result<void> set_processed(core::db::Conn& conn, std::string_view local_id) {
    // Both columns change in one statement, so a row cannot end up processed with a `retry_at`
    // still set.
    auto wrote = conn.execute("UPDATE email_attachments SET processed = 1, retry_at = NULL WHERE id = ?1", local_id);
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    return {};
}

// Stores the text at the length given; a caller that wants a limit must cut it first.
core::db::Result<void> save_text(core::db::Conn& conn, std::string_view local_id, std::string_view text) {
    auto wrote = conn.execute("UPDATE email_attachments SET extracted_text = ?2 WHERE id = ?1", local_id, text);
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    return {};
}

}  // namespace tidepost::attachments
