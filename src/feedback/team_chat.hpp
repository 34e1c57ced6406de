// One turn of the team feedback chat (POST /api/ai-guidance/feedback-chat):
// the page sends the whole conversation about one team e-mail; the turn is
// checked, the e-mail's context loaded, the chat workflow run, and its reply,
// quick replies or proposal answered with the team's enabled rules and the
// caller's two permission flags. Nothing is written.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"
#include "feedback/context.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tidepost::feedback::team_feedback {

inline constexpr std::size_t kMessageUnits = 500;
inline constexpr std::size_t kMaxUserTurns = 8;
inline constexpr std::size_t kMaxMessages = 18;

inline constexpr Pair kChatFailed{"这次没接上，请再发一次", "Could not continue this conversation. Send the message again."};
inline constexpr Pair kEmailNotFound{"没找到这封邮件", "Email not found"};

// A checked chat body: the e-mail id and the normalised messages.
struct ChatTurn {
    std::string email_id;
    nlohmann::json messages = nlohmann::json::array();
};
// The body checks of a chat turn, in order (400 with the route's texts).
std::expected<ChatTurn, api::http::ApiError> read_chat_turn(const nlohmann::json& body, std::string_view lang);

// The e-mail id of a team body: the trimmed text, 36 bytes, a UUID.
std::optional<std::string> team_email_id(const nlohmann::json& body);

api::http::Result chat(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::feedback::team_feedback
