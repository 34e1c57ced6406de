/*
 * Shapes the body of a gateway workflow call, makes it as the signed-in user and sorts the reply
 * into an answer or an error. A handler passes manager or tenant_admin first, then gives its body
 * to run, or to forward when the page should get the answer unaltered. No state is kept here
 * between calls.
 */
#include "integrations/calls.hpp"

#include "account/auth.hpp"
#include "server/zentrel.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::integrations {

using nlohmann::json;

namespace {
constexpr std::string_view kTenantRefusal = "只有账户管理员可以接入 IM 应用";
}

json body_json(const api::http::Req& req) {
    auto parsed = req.json();
    return parsed ? std::move(*parsed) : json();
}

// The action is written last, so one sent by the page cannot win: {"action":"x","id":"1"} with
// action "test" leaves as {"id":"1","action":"test"}.
json workflow_input(std::string_view body, std::string_view action) {
    json out = json::object();
    if (auto parsed = api::http::read_json(body); parsed && parsed->is_object()) out = std::move(*parsed);
    out.erase("access_token");
    out.erase("space_id");
    out["action"] = std::string(action);
    return out;
}

std::expected<Answer, api::http::ApiError> run(const core::state::AppState& state, std::string_view workflow, json body) {
    auto reply = account::auth::call_authed_reply(state, workflow, std::move(body));
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto& success = api::http::member_or_null(reply->body, "success");
    // A null "code" counts like an absent one. A 400 reply {"success":false,"error":"e"} is
    // therefore still an answer, and its caller must look at the status; the same reply with a
    // "code" of 7 becomes a business error.
    if (!success.is_boolean() || !api::http::member_or_null(reply->body, "code").is_null())
        return std::unexpected(account::auth::business_error(workflow, *reply));
    Answer out{reply->status, std::move(reply->body)};
    out.body.erase("success");
    return out;
}

std::string answer_error(const json& body, std::string_view fallback, bool non_empty) {
    const auto* text = api::http::text_member(body, "error");
    if (text && (!non_empty || !text->empty())) return *text;
    return std::string(fallback);
}

std::uint16_t error_status(std::uint16_t status) { return status < 1000 ? status : 500; }

api::http::Result forward(const core::state::AppState& state, std::string_view workflow, json body) {
    auto answer = run(state, workflow, std::move(body));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status >= 400)
        return std::unexpected(
            api::http::ApiError(error_status(answer->status), answer_error(answer->body, "操作失败，请稍后重试", true)));
    // A value below 100 is not an HTTP status, so 0, the default of Answer, goes out as 200, while
    // 201 stays 201.
    return api::http::Resp::json(std::move(answer->body), answer->status < 100 ? 200 : answer->status);
}

std::expected<account::remote::Remote, api::http::ApiError> manager(const core::state::AppState& state,
                                                                    std::string_view refusal) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // The connection opened for the role check is returned, so the handler goes on with the same
    // scope that was checked.
    if (remote->scope.team_role != "team_admin") return std::unexpected(api::http::ApiError(403, std::string(refusal)));
    return remote;
}

std::expected<account::remote::Remote, api::http::ApiError> tenant_admin(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (!remote->scope.can_manage_tenant()) return std::unexpected(api::http::ApiError(403, std::string(kTenantRefusal)));
    return remote;
}

}  // namespace tidepost::integrations
