// The built-in apps an organisation has switched on (server table
// `organization_app_purchases`): the one reader of its rows, and the ids of
// the apps that are on, as the account shell needs them.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <expected>
#include <string>
#include <vector>

namespace tidepost::account::apps {

// The organisation's switch rows ("app_id,enabled", at most 50, in the
// server's order).
std::expected<remote::Rows, api::http::ApiError> rows(const account::remote::Remote& remote);

// The ids of the apps switched on in the active organisation (rows whose
// `enabled` is exactly true), sorted by bytes, repeats kept.
std::expected<std::vector<std::string>, api::http::ApiError> enabled_ids(const account::remote::Remote& remote);

}  // namespace tidepost::account::apps
