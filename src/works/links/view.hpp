// The view of one work as the works pages show it, asked for by the inbox's
// view of one e-mail. The works subsystem sits above the inbox, so it hands
// its reader over at start-up; until one is installed there is no work view
// and the answer is none.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

namespace tidepost::works::links {

// The work view of `work_id` in the UI language `lang` ("en" or "zh"); none
// when the work does not exist; a failed read is its failure.
using ViewOf = std::function<std::expected<std::optional<nlohmann::json>, api::http::ApiError>(
    const core::state::AppState& state, const account::remote::Remote& remote, std::string_view work_id,
    std::string_view lang)>;

void install_view_of(ViewOf reader);

std::expected<std::optional<nlohmann::json>, api::http::ApiError> view_of(const core::state::AppState& state,
                                                                          const account::remote::Remote& remote,
                                                                          std::string_view work_id,
                                                                          std::string_view lang);

}  // namespace tidepost::works::links
