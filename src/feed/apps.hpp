// The apps switchboard: the organisation's switches of the built-in apps
// ("bills", "trips", "finance", "smart-inbox") listed for the apps page and
// changed by the organisation's owner or administrator, and the catch-up
// that runs when an app which turns mail into works is switched on:
// reminders re-planned, one rule job per team for the mail of recent days,
// then the plug-ins' sample mails.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <chrono>
#include <string>

namespace tidepost::feed::apps {

// GET /api/apps/purchases: {"rows": [{"id", "enabled"}], "legacy": false, "migrationRequired": false}.
api::http::Result list(const core::state::AppState& state);
// PATCH /api/apps/purchases with {"appId", "enabled"}: {"id", "enabled"}.
api::http::Result update(const core::state::AppState& state, const api::http::Req& req);

// The rule job's parameters of `enqueue_worker_job` for one team.
nlohmann::json rule_job(const account::remote::Remote& remote, const std::string& team_id, const std::string& app_id,
                        const std::string& run_id, std::chrono::system_clock::time_point now,
                        std::chrono::system_clock::time_point since);

// The catch-up after `app_id` was switched on in the active space; its
// failure is logged, never returned.
void after_scene_enabled(const core::state::AppState& state, const account::remote::Remote& remote,
                         const std::string& app_id);

}  // namespace tidepost::feed::apps
