/*
 * Supplies two independent blocks, one from the remote feed and one from the local database. The
 * focus lookup tests the text's shape before it spends a request; the health check walks local
 * mailbox rows and keeps those with a reason to report. In both, a failed read travels as the
 * error value, while a focus that matches nothing is a success holding null.
 */
#include "inbox/health.hpp"

#include "core/util.hpp"
#include "inbox/filters.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace tidepost::inbox::health {

namespace {

using nlohmann::json;

// Length and alphabet only: dashes may stand anywhere, so 36 dashes pass too.
bool focus_shaped(std::string_view text) {
    if (text.size() != 36) return false;
    for (char c : text)
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

std::expected<json, api::http::ApiError> resolve_focus(const account::remote::Remote& remote, std::string_view focus) {
    if (!focus_shaped(focus)) return json(nullptr);
    auto q = remote.in_team();
    q.param("select", "email_id,run_id").filter("email_id", "eq", focus);
    auto row = remote.row(filters::kFeed, q);
    if (!row) return std::unexpected(row.error());
    // Two layers: the outer value tells a failed request, the inner one a request that matched no
    // row.
    if (!*row) return json(nullptr);
    return json{{"emailId", api::http::member_or_null(**row, "email_id")},
                {"runId", api::http::member_or_null(**row, "run_id")}};
}

core::db::Result<json> sync_health(core::db::Conn& conn, const account::remote::Scope& scope) {
    return sync_health(conn, scope, std::chrono::system_clock::now());
}

// `now` feeds only the staleness test, so a caller can fix the moment against which mailboxes are
// judged.
core::db::Result<json> sync_health(core::db::Conn& conn, const account::remote::Scope& scope,
                                   std::chrono::system_clock::time_point now) {
    const std::string sql = "SELECT id, email, status, last_synced_at, created_at FROM mailbox_connections\n"
                            "WHERE status NOT IN ('paused', 'pending') AND " +
                            std::string(kSpaceClause) + " ORDER BY email";
    auto st = conn.query(sql, scope.team_id, scope.personal);
    if (!st) return std::unexpected(st.error());
    auto problems = json::array();
    std::size_t count = 0;
    for (;;) {
        auto step = st->step();
        if (!step) return std::unexpected(step.error());
        if (!*step) break;
        auto id = st->text_opt(0), email = st->text_opt(1), status = st->text_opt(2), created = st->text_opt(4);
        if (!id || !email || !status || !created) return std::unexpected(core::db::Error{"本机邮箱记录缺少必填的列", "", 0});
        auto synced = st->text_opt(3);
        // Counts healthy mailboxes too, so it can exceed the number of problems.
        ++count;
        // A mailbox that never synced is measured from its creation: connected one hour ago it is
        // fine, three hours ago it is stale.
        const auto at = core::util::parse_rfc3339(synced ? *synced : *created);
        // A time that cannot be parsed counts as stale. The limit itself still passes: 7200
        // seconds is fine, 7201 is not.
        const bool stale = !at || now - *at > std::chrono::seconds(7200);
        // The first match wins, so each mailbox gets one reason, and status outranks age: an
        // "error" mailbox synced a minute ago is still reported.
        const char* reason = *status == "error"     ? "同步出错"
                             : *status == "revoked" ? "邮箱授权已失效，需要重新连接"
                             : stale                ? "超过 2 小时没有同步成功"
                                                    : nullptr;
        if (!reason) continue;
        problems.push_back({{"mailboxId", *id}, {"email", *email}, {"lastSyncedAt", synced ? json(*synced) : json()}, {"reason", reason}});
    }
    const bool ok = problems.empty();
    return json{{"ok", ok}, {"mailboxCount", count}, {"problems", std::move(problems)}, {"checkedAt", core::util::now_iso()}};
}

}  // namespace tidepost::inbox::health
