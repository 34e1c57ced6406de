// The e-mail label catalogue and its visibility rules, as far as the router
// needs them: whether the caller may see one e-mail; and the reader of a
// server database function's reply.
#pragma once

#include "api/http.hpp"
#include "api/remote.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string_view>

namespace tidepost::api::labels {

// For an id that is a 36-character UUID: 404 "未找到该邮件" when the e-mail
// is hidden from the caller by its labels, or the error of reading the
// catalogue. Any other id passes without a read.
std::expected<void, http::ApiError> require_visible(const remote::Remote& remote, std::string_view id);

// Unwraps the reply of server function `function`: a one-element array gives
// its element (unwrapped again), an object with a member named after the
// function gives that member, anything else is given unchanged.
nlohmann::json rpc_result(const nlohmann::json& reply, std::string_view function);

}  // namespace tidepost::api::labels
