// The structure chat about a team's label catalogue: one turn of a
// conversation the page keeps, sent with the catalogue (saved, or a
// candidate from the first proposal), recent mail and perhaps one e-mail in
// focus to an AI workflow, answered with its reply, quick replies and the
// proposed catalogue operations, cleaned. Only an audit record is written.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>

namespace tidepost::guidance::label_design {

inline constexpr std::size_t kChatSamples = 40;
inline constexpr const char* kFocusMissing = "当前邮件不存在或你看不到";
inline constexpr const char* kBadEmailId = "当前邮件参数无效";

// The conversation cleaned ({"role", "content"} with the content trimmed
// and cut to 500 characters), or none when it breaks a rule: 1 to 18
// messages, roles "user" or "assistant", no empty content, at most 8 from
// the user, the last from the user.
std::optional<nlohmann::json> read_messages(const nlohmann::json& messages);

// An e-mail id the page sent: none for a missing or blank one, the trimmed
// id for a 36-character UUID, else the 400 `kBadEmailId`.
std::expected<std::optional<std::string>, api::http::ApiError> read_email_id(const nlohmann::json& value);

// POST /api/email-labels/adjust.
api::http::Result adjust(const api::http::Req& req, const core::state::AppState& state);

}  // namespace tidepost::guidance::label_design
