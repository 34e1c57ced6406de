// The pure readers of the personal feedback chat's turns: what a chat
// request asks (checked before any server access), the opening turn built
// without AI, and the turn read out of the chat workflow's answer within
// bounds (a reply of 400 characters, at most 4 quick replies of 16, the
// proposal read again against the context). No server access, so they
// build alone (the fuzz build takes them).
#pragma once

#include "feedback/context_data.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::feedback {

inline constexpr std::size_t kReplyChars = 400;
inline constexpr std::size_t kQuickReplies = 4;
inline constexpr std::size_t kQuickReplyChars = 16;
inline constexpr std::size_t kMessageChars = 500;
inline constexpr std::size_t kMaxUserMessages = 8;
inline constexpr std::size_t kMaxMessages = 18;

// What a chat request asks, checked before any server access.
struct ChatRequest {
    std::string email_id;
    std::optional<std::string> issue;  // "handling", "label" or none
    nlohmann::json messages = nlohmann::json::array();
    bool from_user = false;  // at least one message is the user's
};
std::expected<ChatRequest, Error> read_chat_request(const nlohmann::json& body, std::string_view lang);

// The opening turn for `issue` (no AI).
nlohmann::json opening_turn(const Context& context, const std::optional<std::string>& issue);
// The turn the workflow's `result` makes, or the fallback turn.
nlohmann::json read_turn(const nlohmann::json& result, const Context& context);

}  // namespace tidepost::feedback
