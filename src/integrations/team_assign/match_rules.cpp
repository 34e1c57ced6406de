/*
 * Reads the team's assignment rules and renames their columns to the member names other features
 * use. Nothing is filtered by state, so a caller that wants only active rules must check "enabled"
 * itself.
 */
#include "integrations/team_assign/match_rules.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::integrations::team_assign {

std::expected<std::vector<nlohmann::json>, api::http::ApiError> match_rules(const account::remote::Remote& remote) {
    server::serverdb::Query q;
    q.param("select", "id,name,enabled,priority,app_ids,label_keys,assignee_profile_id,created_at,updated_at")
        .filter("team_id", "eq", remote.scope.team_id)
        .order("priority.asc,created_at.asc")
        .param("limit", std::uint64_t{200});
    auto rows = remote.rows("team_work_assign_rules", q);
    if (!rows) return std::unexpected(rows.error());
    std::vector<nlohmann::json> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        using api::http::member_or_null;
        out.push_back({{"id", member_or_null(row, "id")},
                       {"name", member_or_null(row, "name")},
                       {"enabled", member_or_null(row, "enabled")},
                       {"priority", member_or_null(row, "priority")},
                       {"labelKeys", member_or_null(row, "label_keys")},
                       {"assigneeProfileId", member_or_null(row, "assignee_profile_id")},
                       {"notifyVia", "auto"}});
    }
    return out;
}

}  // namespace tidepost::integrations::team_assign
