// The call layer every alert settings handler shares: the body handed to a
// privileged gateway workflow (the page's members, never its token or
// space), the call itself as the signed-in user with the workflow's answer
// told apart from a failure, the answer passed straight to the page, and the
// two role guards (team administrator, organisation owner or admin).
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

namespace tidepost::integrations {

// The page's body when it is a JSON object (else an empty one) without
// "access_token" and "space_id", with "action" set to `action`.
nlohmann::json workflow_input(std::string_view body, std::string_view action);

// A workflow's own answer: the reply's HTTP status and JSON, "success" removed.
struct Answer {
    std::uint16_t status = 0;
    nlohmann::json body;
};

// Calls `workflow` as the signed-in user. A reply with a boolean "success"
// and no "code" is an answer, whatever its status; any other reply becomes
// the business error of the gateway layer. Sign-in and transport failures
// come back unchanged.
std::expected<Answer, api::http::ApiError> run(const core::state::AppState& state, std::string_view workflow,
                                               nlohmann::json body);

// `run`, then an answer of status 400 or more as an error (its "error"
// text, else "操作失败，请稍后重试"), anything else as the page's answer.
api::http::Result forward(const core::state::AppState& state, std::string_view workflow, nlohmann::json body);

// The caller's access when the team role is "team_admin"; else 403 `refusal`.
std::expected<account::remote::Remote, api::http::ApiError> manager(const core::state::AppState& state,
                                                                    std::string_view refusal);

// The caller's access when the organisation role is "owner" or "admin";
// else 403 "只有账户管理员可以接入 IM 应用".
std::expected<account::remote::Remote, api::http::ApiError> tenant_admin(const core::state::AppState& state);

// The request body as JSON; null when empty or not JSON.
nlohmann::json body_json(const api::http::Req& req);

// The error text of a failed answer: its "error" member when a text (when
// `non_empty`, only a non-empty one), else `fallback`.
std::string answer_error(const nlohmann::json& body, std::string_view fallback, bool non_empty);

// An answer's status as an HTTP status for an error: itself below 1000, else 500.
std::uint16_t error_status(std::uint16_t status);

}  // namespace tidepost::integrations
