// The signed-in person's own display name: read with the e-mail address for
// "My info", cleaned and saved to the person's `profiles` row, and written
// into the cached account shell so the page shows it without a new fetch.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tidepost::feed::profile {

inline constexpr std::size_t kMaxNameLength = 60;  // UTF-16 code units

// Control characters and U+007F become blanks; runs of white space shrink
// to one blank and none is left at either end.
std::string clean_name(std::string_view name);

// The caller's row as {"display_name", "email"}; {"display_name": "", "email": null} without one.
std::expected<nlohmann::json, api::http::ApiError> own_profile(const account::remote::Remote& remote);

// GET /api/me/profile: {"displayName", "email", "maxLength"}.
api::http::Result get(const core::state::AppState& state);
// PUT /api/me/profile with {"displayName"}: {"success", "displayName", "maxLength"}.
api::http::Result update(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::feed::profile
