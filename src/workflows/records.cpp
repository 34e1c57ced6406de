/*
 * Holds the gate that handlers pass before touching workflow data, and the small reads and error
 * builders they use afterwards. The connection returned by `context` carries the scope from which
 * both reads take their team filter, so a handler has to call it first and pass its result on.
 */
#include "workflows/records.hpp"

#include "core/page_text.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::workflows {

using nlohmann::json;

namespace {
// A single text, not a `Pair`, so this refusal reads the same whatever language the request names.
constexpr std::string_view kGateOff = "「邮件工作流」还没启用。请账户管理员在「应用中心」启用后再使用。";
constexpr Pair kExpired{"登录已失效或账户不存在", "Your session has expired or the organization no longer exists"};
constexpr Pair kAdminsOnly{"只有管理员能修改工作流", "Only admins can modify workflows"};
constexpr Pair kDuplicate{"同名工作流已存在", "A workflow with this name already exists"};
}  // namespace

std::string text(std::string_view lang, Pair pair) { return core::page_text::text(lang, pair.zh, pair.en); }

api::http::ApiError fail(std::string_view lang, long status, Pair pair) {
    return api::http::ApiError(status, text(lang, pair));
}

// The order of checks decides which refusal is seen: connection, then app switch, then role. A
// member who is no admin gets the switched-off message while the app is off, even for an
// admin-only action.
std::expected<account::remote::Remote, api::http::ApiError> context(const core::state::AppState& state,
                                                                    const api::http::Req& req, bool admin_only,
                                                                    const account::remote::Remote* as) {
    auto remote = account::remote::connect_or(state, as);
    if (!remote) {
        auto e = std::move(remote.error());
        // Only the message of a 401 is replaced; its status stays, and other connection errors
        // pass through unchanged.
        if (e.status == 401) e.message = text(req.lang, kExpired);
        return std::unexpected(std::move(e));
    }
    constexpr std::string_view kFunction = "organization_app_enabled";
    auto reply = remote->db->rpc(remote->token, kFunction,
                                 json{{"p_organization_id", remote->scope.organization_id}, {"p_app_id", "workflow"}});
    // A call that failed is reported as a database error, so an outage is not mistaken for a
    // switched-off app. Past this point anything but a JSON `true` counts as off.
    if (!reply) return std::unexpected(account::remote::db_error(std::move(reply.error())));
    if (server::serverdb::rpc_result(*reply, kFunction) != json(true))
        return std::unexpected(api::http::ApiError(403, std::string(kGateOff)));
    if (admin_only && remote->scope.team_role != "team_admin") return std::unexpected(fail(req.lang, 403, kAdminsOnly));
    return std::move(*remote);
}

// The team filter makes another team's workflow look exactly like one that does not exist.
std::expected<std::optional<json>, api::http::ApiError> get_workflow(const account::remote::Remote& remote,
                                                                   std::string_view id) {
    server::serverdb::Query q;
    q.param("select", kWorkflowColumns).filter("id", "eq", id).filter("team_id", "eq", remote.scope.team_id);
    return remote.row("mail_workflows", q);
}

// Lower priority numbers come first: 5 is listed before 10, and two at 10 are listed oldest first.
std::expected<std::vector<json>, api::http::ApiError> list_workflows(const account::remote::Remote& remote) {
    server::serverdb::Query q;
    q.param("select", kWorkflowColumns)
        .filter("team_id", "eq", remote.scope.team_id)
        .order("priority.asc,created_at.asc")
        .param("limit", std::uint64_t{200});
    return remote.rows("mail_workflows", q);
}

api::http::ApiError duplicate_or(std::string_view lang, server::serverdb::DbError e) {
    if (e.is_conflict()) return fail(lang, 409, kDuplicate);
    return account::remote::db_error(std::move(e));
}

// Never reports a bad body; callers see missing members instead and have to validate what they
// need.
json body_object(const api::http::Req& req) {
    auto body = req.json();
    if (body && body->is_object()) return std::move(*body);
    return json::object();
}

}  // namespace tidepost::workflows
