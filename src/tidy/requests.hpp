// The six requests of the tidy-up page: show the team's current job, start
// one after the estimate and the remote count were seen (with the checks in
// their fixed order and the AI cost confirmed), pause, resume, cancel, and
// retry the failed ones as a new job. Start, resume and retry wake the
// processing loop, whose runner then picks the job up.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tidepost::tidy::requests {

api::http::Result current(const core::state::AppState& state);
api::http::Result create(const core::state::AppState& state, std::string_view body);
api::http::Result pause(const core::state::AppState& state);
api::http::Result resume(const core::state::AppState& state);
api::http::Result cancel(const core::state::AppState& state);
api::http::Result retry_failed(const core::state::AppState& state);

// Smart classification must be enabled for the organisation, and with
// "relabel" at least one label of the catalogue must be enabled.
std::expected<void, api::http::ApiError> require_ready(const account::remote::Remote& remote,
                                                       const std::vector<std::string>& steps);

// The failed group ids that are not already among the job's failed ids.
std::vector<std::string> retry_ids(const std::vector<std::string>& failed_ids, const std::vector<std::string>& group_ids);

}  // namespace tidepost::tidy::requests
