// GET /api/works/summary, the workbench at the top of the works screen:
// the open works split by due range and app, the mail still waiting for
// triage, the space's mailboxes, the plug-ins switched on, one summary line
// per custom plug-in from the script kit, and the open bill and trip works
// with the space's time zone for the page to draw.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace date { class time_zone; }

namespace tidepost::works {

// The due range of an open work at `now`: "overdue", "dueSoon", "upcoming" or "anytime".
std::string_view due_bucket(const nlohmann::json& due_at, std::int64_t now);

// The app items of the open works: counts per app, apps by count, then by
// id, the no-app group last.
nlohmann::json summarize(const std::vector<nlohmann::json>& works, std::int64_t now);

// The plug-ins to list: in the personal space the enabled built-in ones
// ("bills", "trips"), then the custom plug-ins switched on. Never fails.
nlohmann::json plugins(const account::remote::Remote& remote, const std::vector<std::string>& enabled_app_ids);

// The space's time zone (its workflow settings, else Asia/Shanghai).
std::expected<const date::time_zone*, api::http::ApiError> space_time_zone(const account::remote::Remote& remote);

api::http::Result summary(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::works
