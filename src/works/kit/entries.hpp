// The program's calls of kit entries that need nothing of their own around
// them: the server job worker's job (runClaimedJob) and the title of a
// work's view (workTitle). Each builds the host from the application state
// and the caller's credentials and runs one kit call.
#pragma once

#include "account/remote.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tidepost::works::kit {

// "runClaimedJob" with [job row, worker id] under a copy of the remote
// access's credentials: the job's outcome object, or the kit's error text.
std::expected<nlohmann::json, std::string> run_job(const core::state::AppState& state,
                                                   const account::remote::Remote& remote, const nlohmann::json& job,
                                                   std::string_view worker_id);

// "workTitle" with [work row, UI language]: the title text, or the kit's
// error text.
std::expected<nlohmann::json, std::string> work_title(const core::state::AppState& state,
                                                      const account::remote::Credentials& credentials,
                                                      const nlohmann::json& work, std::string_view lang);

}  // namespace tidepost::works::kit
