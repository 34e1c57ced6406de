// E-mail code sign-in and sign-out, and the one way handlers call a
// privileged gateway workflow as the signed-in user (`call_authed_reply`),
// with the mappings of failed workflow replies to local API errors.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tidepost::server::zentrel { class Zentrel; struct Reply; }

namespace tidepost::account::auth {

// The body of both sign-in routes; both members empty unless the body is a
// JSON object that carries them as texts. Neither is trimmed here.
struct CodeBody {
    std::string email;
    std::string code;
    static CodeBody read(const api::http::Req& req);
};

// "桌面版 · {platform}" and, when a user name is known ("USER", else
// "USERNAME" only when "USER" is unset), " · {user}".
std::string device_label();

// POST /api/email-login/request-code
api::http::Result request_code(const core::state::AppState& state, const api::http::Req& req);
// POST /api/email-login/verify
api::http::Result verify(const core::state::AppState& state, const api::http::Req& req);
// POST /api/cairn-sso/logout: never fails.
api::http::Result logout(const core::state::AppState& state);

// 401 "请先登录" with the code "login_required": nobody is signed in.
api::http::ApiError login_required();

// The access token, or 401 "login_required" when nobody is signed in, or 502
// when a due renewal failed (logged "[SESSION] …").
std::expected<std::string, api::http::ApiError> user_token(const core::state::AppState& state, const server::zentrel::Zentrel& gateway);

// Calls `workflow` as the signed-in user: sets "access_token", and
// "space_id" (the remembered space) unless the body has that member at all.
// Any reply comes back whatever its status, except session faults (local
// sign-out, 401 "login_required") and the gateway's other faults (502).
std::expected<server::zentrel::Reply, api::http::ApiError> call_authed_reply(const core::state::AppState& state, std::string_view workflow,
                                                                nlohmann::json body);

// A failed reply of a desktop business operation: its 4xx status with its
// "error" text, else 502 "tidepost 服务暂时不可用，请稍后再试" (logged).
api::http::ApiError business_error(std::string_view workflow, const server::zentrel::Reply& reply);

// A failed reply of a sign-in workflow, in the UI language `lang`.
api::http::ApiError workflow_error(std::string_view workflow, const server::zentrel::Reply& reply, std::string_view lang);

// Makes sure, on a thread of its own, that the user's own workspace exists;
// returns at once and only logs the outcome.
void ensure_own_workspace_later(const core::state::AppState& state);

// The accepted "redirect" of a verification answer ("/", "/inbox" answered
// as "/dashboard", "/mailboxes?welcome=1"), or none.
std::optional<std::string> accepted_redirect(const nlohmann::json& reply_body);


}  // namespace tidepost::account::auth
