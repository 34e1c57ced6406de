// One turn of the personal feedback chat (POST /api/works/feedback-chat):
// the page sends the whole conversation each time; without a user message
// the opening turn is built here without AI, otherwise the chat workflow
// answers and its reply, quick replies and proposal are read within bounds.
// Nothing is written.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"
#include "feedback/context.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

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

// 403 for a read-only member of a team space, before anything is read.
std::expected<void, Error> require_member(const account::remote::Scope& scope, std::string_view lang, Pair text);
inline constexpr Pair kReadOnlyChat{"只读权限不能和 AI 讨论这封邮件", "Read-only members cannot discuss this email with AI"};
inline constexpr Pair kReadOnlyConfirm{"只读权限不能确认这封邮件的分类", "Read-only members cannot confirm this email's categories"};

// The opening steps of the trial and the confirmation: the body, its
// e-mail id, the caller's access and the member check with `read_only`.
struct Opened {
    nlohmann::json body;
    std::string email_id;
    account::remote::Remote remote;
};
std::expected<Opened, Error> open_request(const core::state::AppState& state, const api::http::Req& req, Pair read_only);

api::http::Result chat(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::feedback
