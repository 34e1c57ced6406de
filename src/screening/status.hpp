// The page's view of one e-mail's screening: where it stands (GET
// /api/emails/{id}/analyze) and sending an e-mail whose screening failed, or
// that never got an AI result, back to the queue (POST), once the team's AI
// credit allows it.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <string_view>

namespace tidepost::screening::status {

api::http::Result status(const core::state::AppState& state, std::string_view email_id);
api::http::Result reanalyze(const core::state::AppState& state, std::string_view email_id);

}  // namespace tidepost::screening::status
