// A team's four alert levels (P0 most urgent to P3), each with a name and
// one of seven colours, and its nudge window (the daily span of minutes, in
// the team's time zone, in which nudges may go out): GET /api/alert-levels
// shows them with whether the caller may change them and whether overdue
// escalation to a group is set up; PUT /api/alert-levels lets a team
// administrator store them, with an audit record.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

namespace tidepost::labels::alert_levels {

// {"P0".."P3": {"name", "color"}} from any stored or sent value: names
// trimmed as the page trims and cut to 8 UTF-16 units, colours one of the
// seven exactly; anything missing or unusable takes the level's default.
nlohmann::json normalize(const nlohmann::json& value);

// GET: {"canEdit", "groupChannelConfigured", "groupEscalationConfigured",
// "labels", "nudge": {"endMinute", "startMinute", "timeZone"}} with the
// defaults for what the team has not stored.
api::http::Result get(const core::state::AppState& state);

// PUT with {"labels", "nudge"?}: 403 "只有团队管理者可以修改" for anyone but a
// team administrator; 400 "四个档位的名称不能重复", "催办时间窗口不正确" or
// "催办时区不正确"; else {"labels", "nudge"?, "success": true} as stored.
api::http::Result update(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::labels::alert_levels
