// The team confirmation (POST /api/ai-guidance/feedback-chat/confirm): the
// checked request is applied in a fixed order (the e-mail's labels, the
// team's assignment rule, the guidance example), after every check that can
// refuse the whole confirmation has passed, and each item reports its own
// outcome; one message of short notes tells the page what was done.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "feedback/team_request.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace tidepost::feedback::team_feedback {

inline constexpr Pair kSaveFailed{"没保存成，请再试一次", "Could not save. Try again."};

// Applies a checked request: the answer (200, or the 409 of a draft that
// changed under a single-item confirmation) or the error.
api::http::Result run_confirm(const account::remote::Remote& remote, const nlohmann::json& body, const ConfirmRequest& request,
                              std::string_view lang);

api::http::Result confirm(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::feedback::team_feedback
