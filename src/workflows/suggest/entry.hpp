// POST /api/mail-workflows/suggest: a team administrator asks the AI to
// draft the mail workflow for one label, optionally refining it in a short
// chat. Checks the request and the chat, runs the generator and turns its
// failures into the answer the page shows.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::workflows::suggest {

// The chat messages of a body as the generator gets them (none without
// "messages"), or nothing when "messages" is not a valid chat: at most 18
// messages of role "user" or "assistant" with non-blank text (trimmed, cut
// to 500 UTF-16 units), at most 8 from the user, the last from the user.
std::optional<std::vector<nlohmann::json>> read_chat(const nlohmann::json& body);

// What the page is told of a failed generation: a failure with an error
// code in the AI error table's words for the language; any other is logged
// and answered 502 with its own text when that is 1 to 200 UTF-16 units
// long, else with the fixed text.
api::http::ApiError failure_answer(std::string_view lang, api::http::ApiError failure);

api::http::Result suggest(const core::state::AppState& state, const api::http::Req& req,
                          const account::remote::Remote* as = nullptr);

}  // namespace tidepost::workflows::suggest
