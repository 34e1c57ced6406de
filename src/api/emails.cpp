/*
 * Answers whether a message's content is held locally, clears the content of deleted messages, and
 * reads the server's replies about the trash. Purging leaves the message row in place with
 * `purged_at` set, and that mark is what the body check and the expiry query go by. The expiry
 * collects the ids first and then purges them one by one.
 */
#include "api/emails.hpp"

#include "api/labels.hpp"
#include "util.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace tidepost::api::emails {

// ---- local copies ----

bool has_local_body(const state::AppState& state, std::string_view id) {
    auto conn = state.db.conn();
    if (!conn) return false;
    auto v = conn->scalar("SELECT purged_at IS NULL FROM email_messages WHERE id = ?1", id);
    return v && v->value_or(0) != 0;
}

// With `check` false the database is not touched at all.
bool body_reachable(const state::AppState& state, std::string_view id, bool check) {
    return !check || has_local_body(state, id);
}

// ---- trash ----

db::Result<int> purge_content(db::Conn& conn, std::string_view id) {
    // The attachment rows go with the content; they are kept only while the
    // message itself is here and not deleted, which a purge requested for a
    // row that was never marked deleted must not take away.
    auto dropped = conn.execute(
        "DELETE FROM email_attachments WHERE email_message_id = ?1 "
        "AND NOT EXISTS (SELECT 1 FROM email_messages WHERE id = ?1 AND deleted_at IS NULL)",
        id);
    // Stopping here leaves `purged_at` unset, so the next expiry run finds the message again.
    if (!dropped) return std::unexpected(dropped.error());
    // The conditions make a repeated purge change 0 rows and keep the first `purged_at`.
    return conn.execute(
        "UPDATE email_messages SET raw = NULL, body_text = NULL, body_html = NULL, body_preview = NULL, purged_at = ?2\n"
        "         WHERE id = ?1 AND deleted_at IS NOT NULL AND purged_at IS NULL",
        id, util::now_iso());
}

db::Result<int> purge_expired(db::Conn& conn, std::chrono::system_clock::time_point now) {
    const auto cutoff = util::iso_millis(now - kRetention);
    // The ids are read to the end and the statement is closed before any row is changed.
    std::vector<std::string> ids;
    {
        auto st = conn.query(
            "SELECT id FROM email_messages WHERE deleted_at IS NOT NULL AND purged_at IS NULL AND deleted_at < ?1",
            cutoff);
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            ids.push_back(st->text(0));
        }
    }
    int total = 0;
    for (const auto& id : ids) {
        auto n = purge_content(conn, id);
        // No transaction is opened here, so a failure ends the run without undoing the earlier
        // purges itself.
        if (!n) return std::unexpected(n.error());
        total += *n;
    }
    return total;
}

db::Result<int> purge_expired(db::Conn& conn) { return purge_expired(conn, std::chrono::system_clock::now()); }

std::string purge_at(std::string_view deleted_at) {
    auto t = util::parse_rfc3339(deleted_at);
    return t ? util::iso_millis(*t + kRetention) : std::string();
}

// Also unwraps a one-element array, so [{"emails":[]}] gives an empty list, while an object
// without an "emails" array gives nothing.
std::optional<nlohmann::json> deleted_rows(const nlohmann::json& reply) {
    auto v = labels::rpc_result(reply, "list_deleted_emails");
    if (v.is_object()) {
        auto it = v.find("emails");
        if (it != v.end() && it->is_array()) return *it;
        return std::nullopt;
    }
    if (v.is_array() && v.size() == 1) return deleted_rows(v[0]);
    return std::nullopt;
}

// The comparison includes the JSON type: 1 or "true" does not count.
bool rpc_true(const nlohmann::json& reply, std::string_view function) {
    return labels::rpc_result(reply, function) == nlohmann::json(true);
}

// The type check must come first, because get_ref throws on a value that is not a string.
nlohmann::json deleter_name(const remote::Remote& remote, const nlohmann::json& deleted_by) {
    if (!deleted_by.is_string()) return nullptr;
    if (deleted_by.get_ref<const std::string&>() == remote.scope.profile_id) return remote.scope.display_name;
    return "成员";
}

}  // namespace tidepost::api::emails
