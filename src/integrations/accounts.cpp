/*
 * Binds, matches and removes members' IM accounts. Each handler first asks `manager` for access
 * and stops with its error; binding and matching then hand the body to the workflow
 * `desktop-alert-account` with an operation name, while removal checks the provider and the
 * membership itself and deletes the stored rows directly.
 */
#include "integrations/accounts.hpp"

#include "core/util.hpp"
#include "integrations/calls.hpp"
#include "integrations/im_apps.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::integrations {

using nlohmann::json;
using server::serverdb::Query;

namespace {
constexpr std::string_view kBindRefusal = "只有团队管理者可以绑定成员账号";
constexpr std::string_view kUnbindRefusal = "只有团队管理者可以解绑成员账号";
constexpr std::string_view kNotInTeam = "成员不在当前团队";
}  // namespace

api::http::Result account_bind(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = manager(state, kBindRefusal);
    // The access serves only as a gate here; the workflow call takes `state`.
    if (!remote) return std::unexpected(std::move(remote.error()));
    return forward(state, "desktop-alert-account", workflow_input(req.body, "bind"));
}

api::http::Result account_post(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = manager(state, kBindRefusal);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // A missing `action` reads as null, which differs from the text and is refused too.
    if (api::http::member_or_null(body_json(req), "action") != json("autoMatch"))
        return std::unexpected(api::http::ApiError(400, "不支持的操作"));
    return forward(state, "desktop-alert-account", workflow_input(req.body, "autoMatch"));
}

api::http::Result account_unbind(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = manager(state, kUnbindRefusal);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto provider = req.query("provider");
    if (!provider || !is_im_provider(json(*provider)))
        return std::unexpected(api::http::ApiError(400, "请选择飞书、钉钉或企业微信"));
    // A missing `profileId` becomes empty text, which fails the UUID test and gets the same
    // refusal as a profile outside the team.
    const auto profile = core::util::to_lower(req.query("profileId").value_or(""));
    if (!core::util::is_uuid(profile)) return std::unexpected(api::http::ApiError(400, std::string(kNotInTeam)));

    // The deletion below has no team filter, so this lookup is what limits a manager to active
    // members of their own team.
    Query member;
    member.param("select", "profile_id")
        .filter("team_id", "eq", remote->scope.team_id)
        .filter("profile_id", "eq", profile)
        .filter("status", "eq", "active");
    auto found = remote->row("team_members", member);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(api::http::ApiError(400, std::string(kNotInTeam)));

    // organisation-wide: the account belongs to the person, not to this team
    Query q;
    q.filter("organization_id", "eq", remote->scope.organization_id)
        .filter("profile_id", "eq", profile)
        .filter("provider", "eq", *provider);
    // Only an error is looked at, so with no matching account the answer is still success.
    auto removed = remote->remove("mail_alert_member_accounts", q);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return api::http::Resp::json({{"success", true}});
}

}  // namespace tidepost::integrations
