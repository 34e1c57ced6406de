// The built-in apps an organisation has switched on (server table
// `organization_app_purchases`), as far as the account shell needs them.
#pragma once

#include "api/http.hpp"
#include "api/remote.hpp"

#include <expected>
#include <string>
#include <vector>

namespace tidepost::api::apps {

// The ids of the apps switched on in the active organisation (rows whose
// `enabled` is exactly true), sorted by bytes, repeats kept.
std::expected<std::vector<std::string>, http::ApiError> enabled_ids(const remote::Remote& remote);

}  // namespace tidepost::api::apps
