// Whether the organisation has the smart-classification app switched on:
// it gates the intake of screening and every label AI feature. The answer
// is kept for 60 seconds in the table API client's read memo, which every
// write of this process empties.
#pragma once

#include "account/remote.hpp"

#include <chrono>
#include <expected>
#include <string_view>

namespace tidepost::screening::app_switch {

inline constexpr std::string_view kAppId = "smart-inbox";
inline constexpr std::chrono::seconds kMemo{60};

// True only when the server function says JSON true; a failed read is the
// caller's to handle.
std::expected<bool, api::http::ApiError> app_enabled(const account::remote::Remote& remote);

}  // namespace tidepost::screening::app_switch
