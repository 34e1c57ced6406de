/*
 * Reads the enabled assignment rules of the remote's team and keeps those that name at least one
 * label.
 */
#include "integrations/team_assign/label_rules.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::integrations::team_assign {

std::expected<std::vector<nlohmann::json>, api::http::ApiError> label_rules(const account::remote::Remote& remote) {
    server::serverdb::Query q;
    q.param("select", "id,label_keys")
        .filter("team_id", "eq", remote.scope.team_id)
        .filter("enabled", "eq", true)
        .param("limit", std::uint64_t{200});
    auto rows = remote.rows("team_work_assign_rules", q);
    if (!rows) return std::unexpected(rows.error());
    std::vector<nlohmann::json> out;
    for (auto& row : *rows) {
        // Checked after the limit, so rules without labels use up places: 200 rows read with 50
        // lacking labels give 150.
        const auto& keys = api::http::member_or_null(row, "label_keys");
        if (keys.is_array() && !keys.empty()) out.push_back(std::move(row));
    }
    return out;
}

}  // namespace tidepost::integrations::team_assign
