#include "api/remote.hpp"

#include "session.hpp"

namespace tidepost::api::remote {

std::expected<void, http::ApiError> Scope::require(bool managers_only) const {
    if (team_role == "team_admin") return {};
    if (!managers_only && team_role == "member") return {};
    return std::unexpected(http::ApiError(403, managers_only ? "只有团队管理者可以执行这个操作" : "只读权限不能执行这个操作"));
}

bool Scope::can_act() const { return team_role == "team_admin" || team_role == "member"; }

std::expected<Remote, http::ApiError> connect(const state::AppState& state) {
    if (!state.gateway) return std::unexpected(http::ApiError(502, "连不上 tidepost 服务，请检查网络后重试"));
    if (!state.server_db)
        return std::unexpected(http::ApiError(
            503, "没有配置网关：开发时在项目根目录 .env.local 写 TIDEPOST_GATEWAY_URL、TIDEPOST_GATEWAY_PROJECT"));
    if (!state.session || !state.session->current_email())
        return std::unexpected(http::ApiError(401, "请先登录").with_code("login_required"));
    // Token refresh and the scope from the account shell come with the
    // gateway client; until then a signed-in caller cannot be served.
    return std::unexpected(http::ApiError(502, "连不上 tidepost 服务，请检查网络后重试"));
}

}  // namespace tidepost::api::remote
