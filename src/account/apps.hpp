// The built-in apps an organisation has switched on (server table
// `organization_app_purchases`), as far as the account shell needs them.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <expected>
#include <string>
#include <vector>

namespace tidepost::account::apps {

// The ids of the apps switched on in the active organisation (rows whose
// `enabled` is exactly true), sorted by bytes, repeats kept.
std::expected<std::vector<std::string>, api::http::ApiError> enabled_ids(const account::remote::Remote& remote);

}  // namespace tidepost::account::apps
