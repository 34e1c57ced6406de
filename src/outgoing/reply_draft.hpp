// The AI's proposal for a reply, a reply to all or a forward of a received
// e-mail: the stored message, the user's draft and instruction and short
// summaries of the attachments go to the reply-draft workflow; the answer
// carries only the proposed text (nothing is stored or sent here).
#pragma once

#include "api/http.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::core::state { struct AppState; }
namespace tidepost::account::remote { struct Remote; }

namespace tidepost::outgoing::reply_draft {

// POST /api/emails/{id}/reply-draft with {"mode", "draft", "instruction"}.
api::http::Result draft(const core::state::AppState& state, std::string_view email_id, const api::http::Req& req);

// The text trimmed, then its first `n` characters.
std::string clip(std::string_view text, std::size_t n);

// {"filename", "summary"} per attachment with a name, the summaries sharing
// a budget of 4000 characters, at most 1500 each.
std::vector<nlohmann::json> summarize_attachments(const std::vector<nlohmann::json>& texts);

// The attachment inputs of an e-mail; never fails.
std::vector<nlohmann::json> attachment_inputs(const core::state::AppState& state, const account::remote::Remote& remote,
                                              std::string_view email_id);

}  // namespace tidepost::outgoing::reply_draft
