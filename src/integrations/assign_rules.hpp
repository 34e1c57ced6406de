// The local API of team assignment rules: the rule editor for every member
// of a team (read only unless a manager), and creating, changing and
// deleting rules with their webhook channels.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "integrations/assign_checks.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::integrations::team_assign {

// GET, POST /api/team-assign-rules; PATCH, DELETE /api/team-assign-rules/{id}.
api::http::Result list(const core::state::AppState& state);
api::http::Result create(const core::state::AppState& state, const api::http::Req& req);
api::http::Result update(const core::state::AppState& state, std::string_view id, const api::http::Req& req);
api::http::Result remove(const core::state::AppState& state, std::string_view id);

// The one write of a new rule row, for the rule editor and the feedback
// confirmation alike: `row` as given with its assignee in lower case (stored
// owners are compared with member ids as text). The inserted rows, or the
// raw failure so that a unique-key clash can be told apart.
std::expected<std::vector<nlohmann::json>, server::serverdb::DbError> insert_rule(const account::remote::Remote& remote,
                                                                                 nlohmann::json row);

// The page's view of one rule row with its channels.
nlohmann::json present(const nlohmann::json& row, const Selections& selections);

// Makes the rule's webhook targets `wanted`, given those it has now.
std::expected<void, api::http::ApiError> save_webhooks(const account::remote::Remote& remote, std::string_view rule_id,
                                                       const std::vector<std::string>& current,
                                                       const std::vector<std::string>& wanted);

}  // namespace tidepost::integrations::team_assign
