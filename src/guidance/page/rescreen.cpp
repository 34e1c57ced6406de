/*
 * Counts the e-mails whose triage the AI settled and puts them back into the screening queue to be
 * judged with chosen published items. Both handlers get their mail from rescreen_candidates, so
 * the number shown before confirming and the set that is queued come from the same filters. The
 * POST handler checks the body first, then the caller's role, the app switch, the active version
 * and the chosen keys, and touches the queue only when all of these hold. The audit entry follows
 * a successful requeue.
 */
#include "guidance/page/rescreen.hpp"

#include "api/http.hpp"
#include "guidance/content/content.hpp"
#include "guidance/page/overview.hpp"
#include "guidance/versions/versions.hpp"
#include "screening/queue.hpp"
#include "screening/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace tidepost::guidance::page {

using nlohmann::json;
using api::http::member_or_null;

namespace {


// Each call builds a new query because the count and the row read add different parameters to it.
// Keeping the filters here makes both describe the same mail.
server::serverdb::Query candidate_query(const account::remote::Remote& remote) {
    auto q = remote.in_team();
    q.filter("handling_state", "eq", "triaging")
        .filter("state_actor_type", "eq", "ai")
        .filter("processing_status", "eq", "completed")
        .filter("deleted_at", "is", "null");
    return q;
}

}  // namespace

// The alerted ids go into a set first, then the candidates are walked in their own order, so
// newest-first order survives. Rows without a text id are skipped on both sides. Candidates a, b,
// c with an alert for b give a, c.
std::vector<std::string> without_alerted(const std::vector<json>& candidates, const std::vector<json>& alerts) {
    std::set<std::string, std::less<>> alerted;
    for (const auto& a : alerts)
        if (const json id = member_or_null(a, "email_message_id"); id.is_string()) alerted.insert(id.get<std::string>());
    std::vector<std::string> ids;
    for (const auto& c : candidates)
        if (const json id = member_or_null(c, "id"); id.is_string() && !alerted.contains(id.get_ref<const std::string&>()))
            ids.push_back(id.get<std::string>());
    return ids;
}

// Order and duplicates are kept: ["a", "", 5, "a"] gives two keys, and both count towards the
// limit in rescreen. A "keys" value that is no array gives none, which rescreen refuses.
std::vector<std::string> chosen_keys(const json& body) {
    std::vector<std::string> keys;
    const json list = member_or_null(body, "keys");
    if (!list.is_array()) return keys;
    for (const auto& k : list)
        if (k.is_string() && !k.get_ref<const std::string&>().empty()) keys.push_back(k.get<std::string>());
    return keys;
}

std::expected<Candidates, api::http::ApiError> rescreen_candidates(const account::remote::Remote& remote, bool on) {
    Candidates out;
    if (!on) return out;
    auto cq = candidate_query(remote);
    cq.param("select", "id");
    auto total = remote.db->count(remote.token, "email_messages", cq);
    if (!total) return std::unexpected(account::remote::db_error(std::move(total.error())));
    // The total is taken before the row limit and the alert check, so it can exceed the ids. With
    // 350 matching e-mails, 200 are read, and if 12 of those have alerts, total is 350 and 188 ids
    // remain.
    out.total = *total;
    auto rq = candidate_query(remote);
    rq.param("select", "id,received_at").order("received_at.desc").param("limit", std::uint64_t{kRescreenLimit});
    auto rows = remote.rows("email_messages", rq);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::string> ids;
    for (const auto& r : *rows)
        if (const json id = member_or_null(r, "id"); id.is_string()) ids.push_back(id.get<std::string>());
    server::serverdb::Query aq;
    aq.param("select", "email_message_id").filter("organization_id", "eq", remote.scope.organization_id).param("limit", std::uint64_t{100});
    auto alerts = remote.rows_in("mail_alerts", "email_message_id", ids, aq);
    if (!alerts) return std::unexpected(std::move(alerts.error()));
    out.ids = without_alerted(*rows, *alerts);
    return out;
}

api::http::Result rescreen_count(const core::state::AppState& state) {
    auto remote = manager(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto active = versions::load_version(*remote, "active");
    if (!active) return std::unexpected(std::move(active.error()));
    // Without an active version this answers zero counts and a null version number instead of an
    // error, while rescreen answers 409 in that case.
    auto candidates = rescreen_candidates(*remote, active->has_value());
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    return api::http::Resp::json({{"total", candidates->total},
                                  {"count", candidates->ids.size()},
                                  {"alreadyCurrent", 0},
                                  {"limit", kRescreenLimit},
                                  {"activeVersionNo", *active ? member_or_null(**active, "version_no") : json()}});
}

api::http::Result rescreen(const core::state::AppState& state, const api::http::Req& req) {
    json body = req.json().value_or(json::object());
    // Only the JSON boolean true confirms; the text "true" or the number 1 does not. A request
    // without a usable JSON body becomes an empty object and ends here too.
    if (member_or_null(body, "confirm") != json(true)) return std::unexpected(api::http::ApiError(400, "请先看一下要重判的数量，再确认执行"));
    const auto keys = chosen_keys(body);
    if (keys.empty()) return std::unexpected(api::http::ApiError(400, "请先勾选已发布的资料"));
    // Every key is copied into the handling event of each re-queued e-mail:
    // a list longer than any guidance can hold is refused before it costs
    // anything.
    if (keys.size() > content::kExamplesLimit)
        return std::unexpected(
            api::http::ApiError(400, fmt::format("一次最多勾选 {} 条资料，请少选一些", content::kExamplesLimit)));
    auto remote = manager(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto enabled = screening::records::app_enabled(*remote);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    if (!*enabled)
        return std::unexpected(api::http::ApiError(403, "「智能分类」还没启用。请账户管理员在「应用中心」启用后再使用。"));
    auto active = versions::load_version(*remote, "active");
    if (!active) return std::unexpected(std::move(active.error()));
    if (!*active) return std::unexpected(api::http::ApiError(409, "还没有发布过，不需要重新判断"));
    // The keys are compared with the version active now, since the page may have been loaded
    // before an item was dropped. One unknown key refuses the whole request, so nothing is queued
    // with part of the choice.
    const auto published = content::example_keys(content::read_content(member_or_null(**active, "content")).examples);
    for (const auto& k : keys)
        if (std::find(published.begin(), published.end(), k) == published.end())
            return std::unexpected(api::http::ApiError(409, "有的资料已经停用，请刷新后再选"));
    auto candidates = rescreen_candidates(*remote, true);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    // Finding nothing to queue counts as success, but leaves neither a queue change nor an audit
    // entry.
    if (candidates->ids.empty())
        return api::http::Resp::json({{"success", true},
                                      {"queued", 0},
                                      {"total", candidates->total},
                                      {"alreadyCurrent", 0},
                                      {"message", "没有需要重新判断的邮件"}});
    const auto reason = fmt::format("按勾选的 {} 条规则重新判定", keys.size());
    auto queued = screening::queue::requeue(state, *remote, candidates->ids, "按勾选的规则重新交给 AI 判断", reason, keys);
    if (!queued) return std::unexpected(std::move(queued.error()));
    // The audit and the answer report the number requeue returned, not the number of ids handed to
    // it.
    remote->audit("ai_guidance.rescreen", "team", remote->scope.team_id,
                  {{"team_id", remote->scope.team_id},
                   {"queued", *queued},
                   {"total", candidates->total},
                   {"limit", kRescreenLimit},
                   {"version_id", member_or_null(**active, "id")},
                   {"version_no", member_or_null(**active, "version_no")}});
    return api::http::Resp::json(
        {{"success", true}, {"queued", *queued}, {"total", candidates->total}, {"alreadyCurrent", 0}});
}

}  // namespace tidepost::guidance::page
