#include "works/owner.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "diagnostics/analytics.hpp"
#include "works/present.hpp"
#include "works/record.hpp"
#include "works/reminders.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::works {

namespace {

using api::http::ApiError;
using nlohmann::json;
using server::serverdb::Query;

}  // namespace

std::expected<bool, ApiError> is_active_member(const account::remote::Remote& remote, std::string_view profile_id) {
    Query q;
    q.param("select", "profile_id")
        .filter("team_id", "eq", remote.scope.team_id)
        .filter("profile_id", "eq", profile_id)
        .filter("status", "eq", "active")
        .param("limit", std::uint64_t{1});
    auto row = remote.row("team_members", q);
    if (!row) return std::unexpected(std::move(row.error()));
    return row->has_value();
}

api::http::Result set_owner(const core::state::AppState& state, std::string_view id, const api::http::Req& req) {
    if (id.size() != 36 || !core::util::is_uuid(id)) return std::unexpected(ApiError(404, "工作不存在"));
    const json body = req.json().value_or(json::object());
    const auto* given = api::http::text_member(body, "ownerId");
    const auto trimmed = given ? core::util::trim(*given) : std::string_view();
    if (trimmed.empty()) return std::unexpected(ApiError(400, "请选择负责人"));
    if (trimmed.size() != 36 || !core::util::is_uuid(trimmed)) return std::unexpected(ApiError(400, "负责人不对"));
    const auto owner = core::util::ascii_lower(trimmed);
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (remote->scope.personal) return std::unexpected(ApiError(400, "个人空间的工作不用指派负责人"));
    if (auto allowed = remote->scope.require(false); !allowed) return std::unexpected(std::move(allowed.error()));
    const bool manager = remote->scope.team_role == "team_admin";
    const bool self = core::util::ascii_iequal(owner, remote->scope.profile_id);
    if (!manager && !self) return std::unexpected(ApiError(403, "只有团队管理者可以把工作指派给别人"));
    auto found = get_work(*remote, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(ApiError(404, "工作不存在"));
    const json& work = **found;
    if (api::http::member_or_null(work, "status") != "todo")
        return std::unexpected(ApiError(409, "这项工作已经关闭，要先重新打开"));
    const auto* previous = api::http::text_member(work, "owner_profile_id");
    if (previous && !manager) return std::unexpected(ApiError(409, "这项工作已经有人认领了，请刷新后再看"));
    if (previous && core::util::ascii_iequal(*previous, owner))
        return api::http::Resp::json({{"success", true},
                                      {"unchanged", true},
                                      {"work", view_named(state, *remote, work, req.lang, core::util::now_millis())}});
    auto member = is_active_member(*remote, owner);
    if (!member) return std::unexpected(std::move(member.error()));
    if (!*member) return std::unexpected(ApiError(400, "只能指派给团队里的在职成员"));
    const auto stamp = core::util::now_iso();
    Query q = remote->in_team();
    q.filter("id", "eq", id).filter("status", "eq", "todo");
    if (previous) q.filter("owner_profile_id", "eq", *previous);
    else q.filter("owner_profile_id", "is", "null");
    auto updated = remote->update("works", q, {{"owner_profile_id", owner}, {"updated_at", stamp}, {"user_touched_at", stamp}});
    if (!updated) return std::unexpected(std::move(updated.error()));
    if (updated->empty())
        return std::unexpected(ApiError(409, previous ? "这项工作刚刚被改过，请刷新后再试" : "已经被别人认领了"));
    const json changed = updated->front();
    json event = json::array({{{"work_id", id},
                               {"organization_id", remote->scope.organization_id},
                               {"team_id", remote->scope.team_id},
                               {"kind", "assigned"},
                               {"detail", {{"from", previous ? json(*previous) : json()}, {"to", owner}, {"by", remote->scope.profile_id}}},
                               {"actor_type", "user"},
                               {"actor_id", remote->scope.profile_id}}});
    if (auto added = remote->insert("work_events", event); !added)
        return std::unexpected(account::remote::db_error(std::move(added.error())));
    const auto now = core::util::now_millis();
    ReminderDays days;
    if (auto planned = sync_reminders(state, *remote, changed, now, days); !planned)
        core::logging::write("[WORKS] 工作 {} 换负责人后重排提醒失败：{}", id, planned.error().message);
    if (!self) notify_assigned(*remote, changed, owner);
    diagnostics::analytics::track_json("work_assigned", {{"work_id", id},
                                                         {"app_id", api::http::member_or_null(work, "app_id")},
                                                         {"self", self},
                                                         {"from_unassigned", previous == nullptr}});
    return api::http::Resp::json(
        {{"success", true}, {"unchanged", false}, {"work", view_named(state, *remote, changed, req.lang, now)}});
}

}  // namespace tidepost::works
