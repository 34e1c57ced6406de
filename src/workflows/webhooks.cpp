/*
 * Keeps the webhook channels chosen for a workflow in step with what the user requests.
 * save_webhooks has check_webhooks load the present selection and judge the requested ids, then
 * passes both lists to replace_targets, which writes only the difference. Reads and writes are
 * limited to the caller's team through the remote's scope. Failures of the data store travel up as
 * ApiError, while a refused choice is an ordinary Judgement that tests false.
 */
#include "workflows/webhooks.hpp"

#include "integrations/readers/readers.hpp"
#include "workflows/records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::workflows {

using nlohmann::json;
using api::http::member_or_null;
using server::serverdb::Query;

namespace {
bool holds(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}
}  // namespace

// Only generic channels that no rule owns can be chosen; a channel with an "owner_rule_id" is left
// out and so counts as unknown in usable_channel.
std::expected<std::vector<json>, api::http::ApiError> generic_channels(const account::remote::Remote& remote) {
    auto rows = integrations::readers::list_channels(remote);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<json> out;
    for (auto& row : *rows)
        if (member_or_null(row, "provider") == json("generic") && member_or_null(row, "owner_rule_id").is_null())
            out.push_back(std::move(row));
    return out;
}

// Groups the rows by workflow, with each list in order of creation. A workflow without targets has
// no entry at all, so callers must look it up with find and take a miss as an empty list.
std::expected<Selections, api::http::ApiError> webhook_selections(const account::remote::Remote& remote) {
    Query q;
    q.param("select", "workflow_id,channel_id")
        .filter("team_id", "eq", remote.scope.team_id)
        .order("created_at.asc")
        .param("limit", std::uint64_t{1000});
    auto rows = remote.rows("mail_workflow_webhook_targets", q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    Selections out;
    for (const auto& row : *rows) {
        const auto* workflow = api::http::text_member(row, "workflow_id");
        const auto* channel = api::http::text_member(row, "channel_id");
        if (workflow && channel) out[*workflow].push_back(*channel);
    }
    return out;
}

// A disabled channel may stay on a workflow that already uses it, so saving other changes does not
// force the user to drop it, but it cannot be newly added. An id that is not in the channel list
// is refused even if it was kept before.
bool usable_channel(const std::vector<json>& channels, const std::string& id, const std::vector<std::string>& kept) {
    for (const auto& c : channels) {
        const auto* cid = api::http::text_member(c, "id");
        if (cid && *cid == id) return member_or_null(c, "enabled") == json(true) || holds(kept, id);
    }
    return false;
}

// Without a workflow id, nothing counts as already selected, so every requested channel must be
// enabled. One unusable id refuses the whole request. On success the Judgement carries the current
// selection, which may be empty and still tests true.
std::expected<Judgement, api::http::ApiError> check_webhooks(const account::remote::Remote& remote,
                                                             const std::optional<std::string>& workflow_id,
                                                             const std::vector<std::string>& requested) {
    std::vector<std::string> current;
    if (workflow_id) {
        auto selections = webhook_selections(remote);
        if (!selections) return std::unexpected(std::move(selections.error()));
        if (auto it = selections->find(*workflow_id); it != selections->end()) current = std::move(it->second);
    }
    auto channels = generic_channels(remote);
    if (!channels) return std::unexpected(std::move(channels.error()));
    for (const auto& id : requested)
        if (!usable_channel(*channels, id, current)) return Judgement{};
    return Judgement{std::move(current)};
}

// Writes only the difference: with current {a, b} and wanted {b, c} it inserts c, removes a and
// leaves the row of b as it was. The table and owner column are parameters, so nothing here is
// tied to workflows. The current list must come from the same table and owner, or the difference
// is wrong.
std::expected<void, api::http::ApiError> replace_targets(const account::remote::Remote& remote, std::string_view table,
                                                         std::string_view owner_column, std::string_view owner_id,
                                                         const std::vector<std::string>& current,
                                                         const std::vector<std::string>& wanted, bool with_creator) {
    const auto& scope = remote.scope;
    json missing = json::array();
    for (const auto& id : wanted)
        if (!holds(current, id)) {
            json row = {{std::string(owner_column), owner_id},
                        {"channel_id", id},
                        {"organization_id", scope.organization_id},
                        {"team_id", scope.team_id}};
            if (with_creator) row["created_by"] = scope.profile_id;
            missing.push_back(std::move(row));
        }
    // New rows go in before old ones are removed. If the insert fails the function returns with
    // the old targets still in place; if the removal fails, both old and new remain.
    if (!missing.empty()) {
        auto written = remote.insert(table, missing);
        if (!written) return std::unexpected(account::remote::db_error(std::move(written.error())));
    }
    std::vector<std::string> unwanted;
    // The second test keeps an id that occurs twice in current from being listed twice in the
    // filter.
    for (const auto& id : current)
        if (!holds(wanted, id) && !holds(unwanted, id)) unwanted.push_back(id);
    if (!unwanted.empty()) {
        Query q;
        // The owner and team filters keep the removal from touching the same channels on other
        // workflows or in other teams.
        q.filter(owner_column, "eq", owner_id).filter("team_id", "eq", scope.team_id).is_in("channel_id", unwanted);
        auto removed = remote.remove(table, q);
        if (!removed) return std::unexpected(std::move(removed.error()));
    }
    return {};
}

std::expected<void, api::http::ApiError> save_webhooks(const account::remote::Remote& remote, std::string_view lang,
                                                       std::string_view workflow_id,
                                                       const std::vector<std::string>& requested) {
    auto judged = check_webhooks(remote, std::string(workflow_id), requested);
    if (!judged) return std::unexpected(std::move(judged.error()));
    if (!*judged) return std::unexpected(fail(lang, 400, kBadWebhooks));
    const auto& current = **judged;
    // Order does not matter: current {a, b} and requested {b, a} count as the same, and nothing is
    // written. The sizes are compared as well, since otherwise a request that only adds channels
    // would look unchanged.
    bool same = current.size() == requested.size() &&
                std::all_of(current.begin(), current.end(), [&](const auto& id) { return holds(requested, id); });
    if (same) return {};
    return replace_targets(remote, "mail_workflow_webhook_targets", "workflow_id", workflow_id, current, requested, true);
}

}  // namespace tidepost::workflows
