// The team's enabled assignment rules that name labels, as the label usage
// counts read them: each row with only "id" and "label_keys".
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <vector>

namespace tidepost::integrations::team_assign {

// Rows {"id", "label_keys"} whose `label_keys` is a non-empty list (at most
// 200 read), in the order received.
std::expected<std::vector<nlohmann::json>, api::http::ApiError> label_rules(const account::remote::Remote& remote);

}  // namespace tidepost::integrations::team_assign
