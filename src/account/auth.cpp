/*
 * Handles signing in by emailed code, signing out, and calls made in the signed-in user's name.
 * The sign-in and sign-out routes talk to gateway workflows and change the shared session, cached
 * data and sync state around them. Authed calls go through call_authed_reply, which fetches a
 * token from the session, adds it to the body, and clears the local sign-in when the reply says
 * the session is no longer valid. Network trouble leaves the session in place, so being offline
 * doesn't sign the user out.
 */
#include "account/auth.hpp"

#include "account/shell.hpp"
#include "api/route.hpp"
#include "core/hooks.hpp"
#include "core/logging.hpp"
#include "core/resets.hpp"
#include "core/rt.hpp"
#include "core/unread.hpp"
#include "core/util.hpp"
#include "diagnostics/crash.hpp"
#include "server/session.hpp"
#include "server/zentrel.hpp"


#include <cstdlib>

namespace tidepost::account::auth {

namespace {

const char* const kNoGateway =
    "没有配置网关：开发时在项目根目录 .env.local 写 TIDEPOST_GATEWAY_URL、TIDEPOST_GATEWAY_PROJECT，正式包打包时编进去";
const char* const kUnreachable = "连不上 tidepost 服务，请检查网络后重试";

// Only the exact value "en" selects English; anything else, an empty value included, gets Chinese.
const char* text_of(std::string_view lang, const char* zh, const char* en) { return lang == "en" ? en : zh; }

// For a request that got no reply at all; unavailable_text is for a reply that arrived but can't
// be used.
std::string transport_text(std::string_view lang) {
    return text_of(lang, "连不上登录服务，请检查网络后重试",
                   "Can't reach the sign-in service. Check your network and try again.");
}

std::string unavailable_text(std::string_view lang) {
    return text_of(lang, "登录服务暂时不可用，请稍后再试", "Sign-in is temporarily unavailable. Please try again later.");
}

bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

std::string fault_name(const server::zentrel::GatewayFault& f) {
    if (f.session_invalid()) return "SessionInvalid";
    return fmt::format("Unavailable({})", f.code);
}

// Signing out here leaves caches, watchers and tidy-up jobs to the loops,
// which see the signed-out session.
void local_sign_out(const core::state::AppState& state) {
    if (state.session) state.session->save(std::nullopt);
    core::unread::set(0);
}

// Gives the held refresh token back to the gateway so its server session
// ends; a failure is only logged (the sign-out goes on regardless).
void close_server_session(const core::state::AppState& state) {
    // The refresh token is read from the session, so this has to run before the session is cleared
    // or overwritten. With no gateway or no token there is nothing to send.
    std::optional<std::string> refresh = state.session ? state.session->refresh_token() : std::nullopt;
    if (!state.gateway || !refresh) return;
    const std::string workflow = "desktop-session-close";
    auto reply = state.gateway->send(workflow, nlohmann::json{{"refresh_token", *refresh}});
    if (!reply) {
        core::logging::write("[LOGIN] 吊销续期令牌失败：{}", reply.error().text());
    } else if (!is_2xx(reply->status) || server::zentrel::gateway_fault(reply->body)) {
        core::logging::write("[LOGIN] {} 返回 HTTP {}：{}", workflow, reply->status, reply->error_code().value_or(""));
    }
}

constexpr const char* kSignedOutNote = "已退出登录，登录后点继续";

}  // namespace

api::http::ApiError login_required() { return api::http::ApiError(401, "请先登录").with_code("login_required"); }

// Never reports an error: a body that isn't a JSON object, or a member that isn't text, leaves the
// field at its default, and the request still goes to the workflow.
CodeBody CodeBody::read(const api::http::Req& req) {
    CodeBody b;
    auto j = req.json();
    if (!j || !j->is_object()) return b;
    if (auto e = api::http::text_member(*j, "email")) b.email = *e;
    if (auto c = api::http::text_member(*j, "code")) b.code = *c;
    return b;
}

// USER decides when it is valid UTF-8, and USERNAME is consulted only when USER is unset or not
// valid. USER=ana gives "桌面版 · Linux · ana"; an empty USER gives the label without a name.
std::string device_label() {
    std::string label = "桌面版 · Linux";
    std::optional<std::string> user;
    const char* u = std::getenv("USER");
    if (u && core::util::utf8_valid(u)) {
        if (*u) user = u;  // set but empty: no name, and no fallback
    } else if (const char* n = std::getenv("USERNAME"); n && *n && core::util::utf8_valid(n)) {
        user = n;
    }
    if (user) label += " · " + *user;
    return label;
}

// Only three targets are recognised, and "/inbox" is turned into "/dashboard". Anything else gives
// no value, which verify treats as an ordinary sign-in.
std::optional<std::string> accepted_redirect(const nlohmann::json& body) {
    auto r = api::http::text_member(body, "redirect");
    if (!r) return std::nullopt;
    auto v = core::util::trim(*r);
    if (v == "/" || v == "/mailboxes?welcome=1") return std::string(v);
    if (v == "/inbox") return std::string("/dashboard");
    return std::nullopt;
}

api::http::Result request_code(const core::state::AppState& state, const api::http::Req& req) {
    auto body = CodeBody::read(req);
    if (!state.gateway) return std::unexpected(api::http::ApiError(503, kNoGateway));
    const std::string workflow = "desktop-login-code-request";
    auto reply = state.gateway->send(workflow, nlohmann::json{{"email", body.email}, {"lang", req.lang}});
    if (!reply) {
        core::logging::write("[ZENTREL] {}", reply.error().text());
        return std::unexpected(api::http::ApiError(502, transport_text(req.lang)));
    }
    // A 2xx reply without a text `message` isn't a success either; it falls through to
    // workflow_error and ends as a 503.
    if (is_2xx(reply->status) && !server::zentrel::gateway_fault(reply->body))
        if (auto msg = api::http::text_member(reply->body, "message"))
            return api::http::Resp::json({{"message", *msg}, {"success", true}});
    return std::unexpected(workflow_error(workflow, *reply, req.lang));
}

// The new tokens are obtained before local state is touched, so a wrong code or a failed call
// leaves an earlier sign-in as it was.
api::http::Result verify(const core::state::AppState& state, const api::http::Req& req) {
    auto body = CodeBody::read(req);
    auto device = device_label();
    if (!state.gateway) return std::unexpected(api::http::ApiError(503, kNoGateway));
    const std::string workflow = "desktop-login-verify";
    auto reply = state.gateway->send(
        workflow, nlohmann::json{{"code", body.code}, {"device_name", device}, {"email", body.email}, {"lang", req.lang}});
    if (!reply) {
        core::logging::write("[ZENTREL] {}", reply.error().text());
        return std::unexpected(api::http::ApiError(502, transport_text(req.lang)));
    }
    std::optional<server::session::Issued> issued;
    if (is_2xx(reply->status) && !server::zentrel::gateway_fault(reply->body)) issued = server::session::issued_tokens(reply->body);
    if (!issued) return std::unexpected(workflow_error(workflow, *reply, req.lang));

    // A sign-in over a sign-in ends the earlier one as signing out does:
    // its sync rounds stop writing with its token, its watchers and tidy-up
    // jobs stop, and its server session is closed.
    if (state.session && state.session->is_logged_in()) {
        // Has to come before the save below, which replaces the refresh token this call sends.
        close_server_session(state);
        account::shell::sign_out_reset(state, kSignedOutNote);
    }
    // Trimmed and lowered, so the same address typed with other capitals or outer blanks is stored
    // alike.
    auto email = core::util::lower_full(core::util::trim(body.email));
    state.session->save(server::session::Tokens::make(email, issued->access_token, issued->lifetime, issued->refresh_token));
    // Nothing of an earlier user's space may survive the new sign-in.
    account::shell::clear_cache(state);
    core::resets::clear_mailboxes(state);
    // Raised only after the new tokens are saved and the old data is cleared, so the sync it wakes
    // starts from the new sign-in.
    if (state.sync_wake) state.sync_wake->raise();
    account::shell::space_entered(state);
    // crash records kept while nobody was signed in go now, not at the
    // uploader's next pass ten minutes on
    diagnostics::crash::wake_uploader();

    nlohmann::json answer = {{"success", true}};
    // An accepted redirect marks a completed sign-up. Without one this is a plain sign-in, and the
    // check for the user's own workspace runs in the background while the answer goes out.
    if (auto redirect = accepted_redirect(reply->body)) {
        answer["redirect"] = *redirect;
        core::hooks::track("signup_completed", core::hooks::landing_properties());
    } else {
        ensure_own_workspace_later(state);
        core::hooks::track("login_succeeded", nlohmann::json::object());
    }
    return api::http::Resp::json(std::move(answer));
}

// The server session is closed first, while its refresh token is still held. The answer is a
// success even when the gateway couldn't be reached.
api::http::Result logout(const core::state::AppState& state) {
    close_server_session(state);
    account::shell::sign_out_reset(state, kSignedOutNote);
    return api::http::Resp::json({{"redirect", "/login"}, {"success", true}});
}

// Separates two failures: a session that has ended gives 401 and asks for a new sign-in, while any
// other token failure is logged and gives 502.
std::expected<std::string, api::http::ApiError> user_token(const core::state::AppState& state, const server::zentrel::Zentrel& gateway) {
    if (!state.session) return std::unexpected(login_required());
    auto token = state.session->access_token(gateway);
    if (token) return std::move(*token);
    if (token.error().signed_out) return std::unexpected(login_required());
    core::logging::write("[SESSION] {}", token.error().text);
    return std::unexpected(api::http::ApiError(502, kUnreachable));
}

// A value returned from here means only that a reply arrived and the session held. Its HTTP status
// may still be 4xx or 5xx, so callers must check it, for example through business_error.
std::expected<server::zentrel::Reply, api::http::ApiError> call_authed_reply(const core::state::AppState& state, std::string_view workflow,
                                                                nlohmann::json body) {
    if (!state.gateway) return std::unexpected(api::http::ApiError(502, kUnreachable));
    auto token = user_token(state, *state.gateway);
    if (!token) return std::unexpected(std::move(token.error()));
    // Setting a member by key throws on an array or a scalar, so a body of another type is
    // replaced by an empty object.
    if (!body.is_object()) body = nlohmann::json::object();
    body["access_token"] = *token;
    // A `space_id` set by the caller wins over the active space; with neither, the member is left
    // out.
    if (!body.contains("space_id"))
        if (auto space = account::shell::active_space_id(state.db)) body["space_id"] = *space;
    auto reply = state.gateway->send(workflow, body, *token);
    if (!reply) {
        core::logging::write("[ZENTREL] {}", reply.error().text());
        return std::unexpected(api::http::ApiError(502, kUnreachable));
    }
    // The workflow can reject the session itself, apart from the gateway's own refusal below. Both
    // ways clear the local sign-in and give the same 401.
    if (reply->error_code() == "SESSION_INVALID") {
        local_sign_out(state);
        return std::unexpected(login_required());
    }
    if (auto fault = server::zentrel::gateway_fault(reply->body)) {
        // A fault that isn't about the session keeps the user signed in and is reported as
        // unreachable.
        if (!fault->session_invalid()) {
            core::logging::write("[GATEWAY] {} 被网关拦下：{}", workflow, fault->code);
            return std::unexpected(api::http::ApiError(502, kUnreachable));
        }
        core::logging::write("[GATEWAY] {} 不认访问令牌（{}），清本机登录", workflow,
                       core::util::json_text(reply->body.at("code")));
        local_sign_out(state);
        return std::unexpected(login_required());
    }
    return std::move(*reply);
}

// Passes a workflow's text on only for a 4xx reply with a non-empty `error`. A 409 with such text
// stays a 409 with that text; a 500 with the same text is logged and becomes the general 502.
api::http::ApiError business_error(std::string_view workflow, const server::zentrel::Reply& reply) {
    if (auto e = api::http::text_member(reply.body, "error"); e && !e->empty() && reply.status >= 400 && reply.status <= 499)
        return api::http::ApiError(reply.status, *e);
    core::logging::write("[ZENTREL] {} 返回 HTTP {}：{}", workflow, reply.status, reply.error_code().value_or(""));
    return api::http::ApiError(502, "tidepost 服务暂时不可用，请稍后再试");
}

// Stricter than business_error in needing a `code` beside the `error`, wider in letting 5xx
// through. A 422 with both keeps its status and text; a 422 with `error` alone becomes 503.
api::http::ApiError workflow_error(std::string_view workflow, const server::zentrel::Reply& reply, std::string_view lang) {
    auto e = api::http::text_member(reply.body, "error");
    if (e && !e->empty() && api::http::text_member(reply.body, "code") && reply.status >= 400)
        return api::http::ApiError(reply.status >= 1000 ? 500 : reply.status, *e);
    if (auto fault = server::zentrel::gateway_fault(reply.body))
        core::logging::write("[LOGIN] {} 被网关拦下：{}", workflow, fault_name(*fault));
    else
        core::logging::write("[LOGIN] {} 返回 HTTP {}：{}", workflow, reply.status, reply.error_code().value_or(""));
    return api::http::ApiError(503, unavailable_text(lang));
}

void ensure_own_workspace_later(const core::state::AppState& state) {
    // The task may outlive the request, so it holds its own clone of the state and not a
    // reference.
    core::rt::spawn_named("own-workspace", [s = state.clone()] {
        const std::string workflow = "desktop-own-workspace";
        auto reply = call_authed_reply(s, workflow, nlohmann::json::object());
        if (!reply) {
            core::logging::write("[SIGNUP] 登录后建自己的账户失败：{}", reply.error().message);
            return;
        }
        const auto& b = reply->body;
        // Success is judged by the body alone, whatever the HTTP status. The object test protects
        // value(), which throws on other types.
        if (b.is_object() && b.value("success", nlohmann::json()) == true) {
            // A log line is written only when something was created; success without `created`
            // ends silently.
            if (b.value("created", nlohmann::json()) == true) core::logging::write("[SIGNUP] 已补建自己的账户");
            return;
        }
        // The log prefers `code` and falls back to `error`; with neither it shows an empty reason.
        std::string code;
        if (auto c = api::http::text_member(b, "code")) code = *c;
        else if (auto e = api::http::text_member(b, "error")) code = *e;
        core::logging::write("[SIGNUP] {} 没有成功：{}", workflow, code);
    });
}


}  // namespace tidepost::account::auth
