/*
 * Turns a tidy-up request into checked steps and a store::Range, and a Range into server queries
 * or a list of local mailboxes. query_body rewrites a query string into the JSON shape read_range
 * takes, so both kinds of request can meet the same checks. The Range then feeds in_range, which
 * analyze_targets narrows, and fetch_mailboxes. Refusals come back as ApiError values, and nothing
 * is kept between calls.
 */
#include "tidy/scope.hpp"

#include "core/util.hpp"
#include "mail/sync.hpp"

#include <algorithm>
#include <chrono>

namespace tidepost::tidy::scope {

namespace {

using nlohmann::json;
using server::serverdb::Query;

api::http::ApiError bad(std::string_view text) { return api::http::ApiError(400, std::string(text)); }

}  // namespace

std::expected<account::remote::Remote, api::http::ApiError> manager(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    // The role is read from the connection's scope, so a caller who cannot connect gets that error
    // and not the 403.
    if (remote->scope.team_role != "team_admin")
        return std::unexpected(api::http::ApiError(403, "只有团队管理者可以整理邮件"));
    return remote;
}

std::expected<std::vector<std::string>, api::http::ApiError> read_steps(const json& steps) {
    std::vector<std::string> out;
    // Walking the known names and not the request settles order, duplicates and unknown names at
    // once: ["group", "x", "relabel", "group"] gives relabel, group. Anything but an array leaves
    // each name unasked and ends in the 400.
    for (auto step : store::kSteps) {
        bool asked = false;
        if (steps.is_array())
            for (const auto& s : steps) asked = asked || (s.is_string() && s.get<std::string>() == step);
        if (asked) out.emplace_back(step);
    }
    if (out.empty()) return std::unexpected(bad("请至少勾选一项整理内容"));
    return out;
}

std::expected<store::Range, api::http::ApiError> read_range(const json& body) {
    store::Range range;
    const json& ids = api::http::member_or_null(body, "mailboxIds");
    // A missing list, or one without any text in it, leaves mailbox_ids empty, and that means
    // every mailbox.
    if (ids.is_array()) {
        for (const auto& v : ids) {
            if (!v.is_string()) continue;
            std::string id(core::util::trim(v.get<std::string>()));
            // One malformed id refuses the whole request, while a member that is not text is
            // merely skipped.
            if (id.size() != 36 || !core::util::is_uuid(id)) return std::unexpected(bad("邮箱编号不对"));
            if (std::find(range.mailbox_ids.begin(), range.mailbox_ids.end(), id) == range.mailbox_ids.end())
                range.mailbox_ids.push_back(std::move(id));
        }
    }
    const json& days = api::http::member_or_null(body, "days");
    if (!days.is_null() && !(days.is_string() && days.get<std::string>() == "all")) {
        // Only a JSON integer counts: the text "30" and the fraction 30.0 leave n empty and are
        // refused just as 7 is.
        auto n = days.is_number_integer() ? core::util::json_int64(days) : std::nullopt;
        if (!n || (*n != 30 && *n != 90))
            return std::unexpected(bad("时间范围只能选最近 30 天、最近 90 天或全部"));
        // The day count becomes a fixed instant here, so a stored range keeps its lower bound
        // however long the job runs. For 30 days that is 30 * 86,400 = 2,592,000 seconds back from
        // now.
        range.since = core::util::iso_millis(std::chrono::system_clock::now() - std::chrono::seconds(*n * 86'400));
    }
    const json& untagged = api::http::member_or_null(body, "untaggedOnly");
    range.untagged_only = untagged.is_boolean() && untagged.get<bool>();
    return range;
}

json split_list(const api::http::Req& req, std::string_view name) {
    json out = json::array();
    auto value = req.query(name);
    if (!value) return out;
    std::string_view rest = *value;
    for (;;) {
        auto comma = rest.find(',');
        auto piece = core::util::trim(rest.substr(0, comma));
        if (!piece.empty()) out.push_back(std::string(piece));
        // This must leave before the prefix is cut: npos + 1 wraps to 0, nothing would be removed
        // and the loop would never end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

json query_body(const api::http::Req& req) {
    json body = json::object();
    // An empty "days" is sent, not absent: it reads as no number (0).
    auto sent = req.query_params.find("days");
    const auto days = sent == req.query_params.end() ? std::optional<std::string_view>()
                                                     : std::optional(core::util::trim(sent->second));
    // "30" becomes 30, while "abc" or an empty value becomes 0, which read_range refuses. Falling
    // back to "all" instead would silently widen the range.
    if (!days || *days == "all") body["days"] = "all";
    else body["days"] = core::util::parse_signed(*days).value_or(0);
    body["mailboxIds"] = split_list(req, "mailboxIds");
    auto untagged = req.query("untaggedOnly");
    body["untaggedOnly"] = untagged && (*untagged == "1" || *untagged == "true");
    return body;
}

Query in_range(const account::remote::Remote& remote, const store::Range& range) {
    Query q;
    q.filter("organization_id", "eq", std::string_view(remote.scope.organization_id))
        .filter("team_id", "eq", std::string_view(remote.scope.team_id))
        .filter("deleted_at", "is", "null");
    if (range.since) q.filter("received_at", "gte", std::string_view(*range.since));
    // An empty list means every mailbox, so the filter is left out and not sent without ids.
    if (!range.mailbox_ids.empty()) q.is_in("mailbox_id", range.mailbox_ids);
    return q;
}

Query analyze_targets(const account::remote::Remote& remote, const store::Range& range) {
    auto q = in_range(remote, range);
    // Both conditions must hold: no AI processing time, and one of these three statuses. With
    // untagged_only, mail whose labels were ever edited also stays out, even if the edit left the
    // list empty.
    q.filter("ai_processed_at", "is", "null").is_in("processing_status", {"failed", "ignored", "pending"});
    if (range.untagged_only) q.filter("ai_labels", "eq", "[]").filter("labels_edited_at", "is", "null");
    return q;
}

// An empty result means no mailbox is usable, or there is no cache. In a Range an empty list means
// every mailbox, so the two must not be swapped without a check.
std::vector<std::string> available_mailboxes(const core::state::AppState& state) {
    std::vector<std::string> ids;
    if (!state.mailboxes) return ids;
    for (auto& m : mail::sync::usable(state.mailboxes->all(), false)) ids.push_back(std::move(m.id));
    return ids;
}

std::vector<mail::MailboxAccess> fetch_mailboxes(const mail::MailboxCache* cache, const store::Range& range) {
    std::vector<mail::MailboxAccess> out;
    if (!cache) return out;
    for (auto& m : mail::sync::usable(cache->all(), false)) {
        if (!range.mailbox_ids.empty() && !store::contains(range.mailbox_ids, m.id)) continue;
        out.push_back(std::move(m));
    }
    // Id order does not depend on the cache's order, so the same mailboxes are listed alike on
    // each call.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
}

std::uint64_t screened_fetch(const std::vector<std::string>& steps, std::uint64_t first, std::uint64_t second) {
    // The conditional applies to the whole "or": with counts 40 and 5, the steps {"group"} give 45
    // and {"relabel"} alone gives 0.
    return store::contains(steps, "analyze") || store::contains(steps, "group") ? first + second : 0;
}

}  // namespace tidepost::tidy::scope
