// The team's assignment rules as other features match mail against them:
// every rule of the caller's team (disabled ones too) in the server's rule
// order. The inbox lists them as its flows; it sits below the inbox so the
// inbox can call it.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <vector>

namespace tidepost::integrations::team_assign {

// {"id", "name", "enabled", "priority", "labelKeys", "assigneeProfileId",
// "notifyVia": "auto"} per rule (at most 200), by priority then creation.
std::expected<std::vector<nlohmann::json>, api::http::ApiError> match_rules(const account::remote::Remote& remote);

}  // namespace tidepost::integrations::team_assign
