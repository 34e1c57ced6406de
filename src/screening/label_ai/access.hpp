// The gate of the label AI routes: the caller must manage the team, and the
// organisation must have the smart-classification app switched on.
#pragma once

#include "account/remote.hpp"
#include "core/state.hpp"

#include <expected>
#include <string_view>

namespace tidepost::screening::label_ai {

inline constexpr std::string_view kAppOff = "「智能分类」还没启用。请账户管理员在「应用中心」启用后再使用。";

// `manager`, then the app switch: 403 `kAppOff` (no code) when it is off.
std::expected<account::remote::Remote, api::http::ApiError> manager_with_app(const core::state::AppState& state);

}  // namespace tidepost::screening::label_ai
