// The workflow suggestion generator: gathers the team's context, answers
// from the shared store while nothing behind the stored suggestion has
// changed, else asks the AI workflow, cleans what it proposes, records a
// usable proposal (audit record, shared store) and builds the page's answer
// with the material for its estimate.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string_view>
#include <vector>

namespace tidepost::server::zentrel { class Zentrel; }

namespace tidepost::workflows::suggest {

// `body` is the whole request body (null when it is not JSON); `chat` the
// checked chat messages {"role", "content"}, empty without chat.
api::http::Result generate(const server::zentrel::Zentrel& gateway, const account::remote::Remote& remote,
                           std::string_view lang, const nlohmann::json& body, std::string_view label_key,
                           const std::vector<nlohmann::json>& chat);

}  // namespace tidepost::workflows::suggest
