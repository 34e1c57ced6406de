// Work-reminder preferences of the signed-in person: one set for the
// personal space (`work_notify_prefs`) and one for team spaces
// (`team_work_notify_prefs`), each a row per organisation and profile. The
// view tells the page the effective values and which outside channels can
// be chosen right now; saving validates, writes the whole row and, after an
// hour change, has the space's reminders re-planned in the background (the
// answer does not wait for it).
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tidepost::feed::work_notify {

inline constexpr std::string_view kPersonalTable = "work_notify_prefs";
inline constexpr std::string_view kTeamTable = "team_work_notify_prefs";

struct Prefs {
    bool in_app = true;
    std::string notify_via = "auto";
    int remind_hour = 9;
    bool exists = false;
};

// The filter of the caller's own row: organisation and profile.
server::serverdb::Query mine(const account::remote::Remote& remote);

// The effective preferences of the caller's row in `table` (defaults for a
// missing row or an unusable value).
std::expected<Prefs, api::http::ApiError> read_prefs(const account::remote::Remote& remote, std::string_view table);

// Effective values read from one stored row (null: no row).
Prefs prefs_of(const nlohmann::json& row);

// The preference view of a scope, or the first server read that failed.
std::expected<nlohmann::json, api::http::ApiError> load_view(const account::remote::Remote& remote,
                                                           std::string_view table, bool team);

// Whether `channel` may be chosen with the channel states of `view`.
bool via_allowed(std::string_view channel, const nlohmann::json& view);

// GET /api/me/work-notify[?scope=personal|team].
api::http::Result get(const core::state::AppState& state, const api::http::Req& req);
// PATCH /api/me/work-notify[?scope=...] with any of inApp, notifyVia, remindHour.
api::http::Result update(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::feed::work_notify
