// The people a workflow (or an assignment rule) may hand mail to: the
// team's active members and the organisation's active owners and admins,
// with name, e-mail, role, Cairn binding and IM accounts; and the check that
// one profile is an active member of the caller's team.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string_view>
#include <vector>

namespace tidepost::workflows {

// Member records {"id", "name", "email", "role", "cairnBound", "accounts"}
// in the order the profiles arrive. `im_apps` are the organisation's IM app
// rows (they decide which accounts are shown); an empty list is allowed.
std::expected<std::vector<nlohmann::json>, api::http::ApiError> load_members(const account::remote::Remote& remote,
                                                                           const std::vector<nlohmann::json>& im_apps);

// Whether `profile_id` has an active `team_members` row in the caller's team.
// Owners and admins of the organisation outside the team are not members.
std::expected<bool, api::http::ApiError> is_active_member(const account::remote::Remote& remote,
                                                          std::string_view profile_id);

}  // namespace tidepost::workflows
