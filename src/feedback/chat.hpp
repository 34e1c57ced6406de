// One turn of the personal feedback chat (POST /api/works/feedback-chat):
// the page sends the whole conversation each time; without a user message
// the opening turn is answered without AI, otherwise the chat workflow
// answers and its turn is read (feedback/turn.hpp). Nothing is written.
// Also the opening steps the trial and the confirmation share.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"
#include "feedback/context.hpp"
#include "feedback/turn.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace tidepost::feedback {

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
