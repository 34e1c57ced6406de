// The team's mail alert settings as the desktop shows them: the view (read
// only for everyone but the team administrator, every default filled in,
// the platform's offer and the members with their Cairn names and IM
// accounts), the save that may only bind Cairn nicknames, the automatic
// matching, the alert flow list and the Cairn directory search.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string_view>
#include <vector>

namespace tidepost::integrations {

// The configuration object from the team's configuration row (none: null),
// its type, the organisation's IM app rows and its organisation row (or null).
nlohmann::json public_configuration(const nlohmann::json* row, std::string_view team_type,
                                    const std::vector<nlohmann::json>& im_apps, const nlohmann::json& organization);

// The manager's whole view: {"readOnly": false, "teamType", "configuration",
// "members", "health": null}. No role check of its own.
std::expected<nlohmann::json, api::http::ApiError> manager_config(const account::remote::Remote& remote);

// Equal as JSON values of the same kind: objects member by member, lists
// element by element, numbers only in the same form (570 is not 570.0).
bool same_json(const nlohmann::json& a, const nlohmann::json& b);

// GET, PUT and POST /api/alerts/config; GET /api/alerts/rules and /api/alerts/directory.
api::http::Result config(const core::state::AppState& state);
api::http::Result config_save(const core::state::AppState& state, const api::http::Req& req);
api::http::Result config_action(const core::state::AppState& state, const api::http::Req& req);
api::http::Result rules(const core::state::AppState& state);
api::http::Result directory(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::integrations
