// One turn of the team feedback chat (POST /api/ai-guidance/feedback-chat):
// the page sends the whole conversation about one team e-mail; the turn is
// checked, the e-mail's context loaded, the chat workflow run, and its reply,
// quick replies or proposal answered with the team's enabled rules and the
// caller's two permission flags. Nothing is written.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"
#include "feedback/context.hpp"
#include "feedback/team_request.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tidepost::feedback::team_feedback {

inline constexpr Pair kChatFailed{"这次没接上，请再发一次", "Could not continue this conversation. Send the message again."};
inline constexpr Pair kEmailNotFound{"没找到这封邮件", "Email not found"};

api::http::Result chat(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::feedback::team_feedback
