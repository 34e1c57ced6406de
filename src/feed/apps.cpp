/*
 * Reads and writes one organisation's rows of "organization_app_purchases" and queues work on past
 * mail when a switch goes from off to on. Both request handlers first connect a `Remote`, whose
 * scope supplies the organisation, team and profile for the filters, new rows and jobs. `update`
 * checks the request, reads the old state, writes the row and only then starts the catch-up, which
 * gathers teams, queues their jobs and hands the same run ids to the sample step. Errors up to the
 * write reach the caller; a catch-up error ends in the log, since the switch is already stored.
 */
#include "feed/apps.hpp"

#include "account/apps.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "scenes/catch_up.hpp"
#include "server/zentrel.hpp"
#include "works/reminders.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace tidepost::feed::apps {

using account::remote::Remote;
using api::http::ApiError;
using api::http::member_or_null;
using nlohmann::json;
using server::serverdb::Query;

namespace {

// The ids `update` accepts. An id starting with "us:" passes `catches_up` but gets 400 there, so
// its catch-up needs a direct call of `after_scene_enabled`.
constexpr std::array<std::string_view, 4> kSwitchable = {"bills", "trips", "finance", "smart-inbox"};
// 30 days of 86'400 seconds, used when no gateway supplies a number of days.
constexpr std::int64_t kDefaultWindowSeconds = 2'592'000;

// "finance" and "smart-inbox" give false: switching them on stores the row and queues nothing.
bool catches_up(std::string_view app_id) { return app_id == "bills" || app_id == "trips" || app_id.starts_with("us:"); }

// Both filters are needed: without the one on the app, the update in `switch_row` would address
// the organisation's other apps too.
Query of_app(const Remote& remote, const std::string& app_id) {
    Query q;
    q.filter("organization_id", "eq", remote.scope.organization_id).filter("app_id", "eq", app_id);
    return q;
}

// The teams whose mail the catch-up goes over.
std::expected<std::vector<std::string>, ApiError> teams_of(const Remote& remote) {
    // Outside a personal space the active team is enough and no request is made; in one, the ids
    // of the organisation's personal teams are read.
    if (!remote.scope.personal) return std::vector<std::string>{remote.scope.team_id};
    Query q;
    q.param("select", "id").filter("organization_id", "eq", remote.scope.organization_id).filter("space_kind", "eq", "personal");
    auto rows = remote.rows("teams", q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::string> ids;
    // Rows without a text id are skipped, so the list may be empty; then no rule job is queued and
    // `queue_samples` gets no runs.
    for (const auto& r : *rows)
        if (const auto* id = api::http::text_member(r, "id")) ids.push_back(*id);
    return ids;
}

std::expected<void, ApiError> queue_rule_jobs(const core::state::AppState& state, const Remote& remote,
                                              const std::string& app_id) {
    // The days are widened to 64 bits before the multiplication; 7 days give 7 * 86'400 = 604'800
    // seconds.
    const std::int64_t window =
        state.gateway ? std::int64_t{state.gateway->works_backfill_days()} * 86'400 : kDefaultWindowSeconds;
    // Taken once before the loop, so that the jobs of one catch-up share the same start time and
    // window.
    const auto now = std::chrono::system_clock::now();
    const auto since = now - std::chrono::seconds(window);
    auto teams = teams_of(remote);
    if (!teams) return std::unexpected(std::move(teams.error()));
    scenes::catch_up::Runs runs;
    // The first failure ends the loop: jobs queued for earlier teams stay queued, and the sample
    // mails are not queued.
    for (const auto& team : *teams) {
        // The id goes into the job before it is moved into `runs`, which ties a team's samples to
        // the run of its rule job.
        auto run_id = core::util::new_id();
        auto queued = remote.rpc("enqueue_worker_job", rule_job(remote, team, app_id, run_id, now, since));
        if (!queued) return std::unexpected(std::move(queued.error()));
        runs.emplace_back(team, std::move(run_id));
    }
    return scenes::catch_up::queue_samples(remote, app_id, runs);
}

}  // namespace

json rule_job(const Remote& remote, const std::string& team_id, const std::string& app_id, const std::string& run_id,
              std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point since) {
    // The dedupe key rests on the run id: run "r1" gives "work-rule:scene:r1:0". As
    // `queue_rule_jobs` makes a new id per team and call, switching an app off and on again queues
    // new jobs.
    return {{"p_job_type", "work_rule"},
            {"p_dedupe_key", "work-rule:scene:" + run_id + ":0"},
            {"p_organization_id", remote.scope.organization_id},
            {"p_team_id", team_id},
            {"p_mailbox_id", nullptr},
            {"p_email_message_id", nullptr},
            {"p_related_id", nullptr},
            {"p_priority", 0},
            {"p_available_at", core::util::iso_millis(now)},
            {"p_max_attempts", 3},
            {"p_payload",
             {{"kind", "scene"},
              {"step", "seed"},
              {"app_id", app_id},
              {"run_id", run_id},
              {"since", core::util::iso_millis(since)},
              {"page", 0},
              {"cursor", nullptr}}}};
}

void after_scene_enabled(const core::state::AppState& state, const Remote& remote, const std::string& app_id) {
    if (!catches_up(app_id)) return;
    if (remote.scope.personal) works::resync_reminders(state, remote, app_id);
    if (auto done = queue_rule_jobs(state, remote, app_id); !done)
        core::logging::write("[APPS] 启用 {} 后排补处理失败：{}", app_id, done.error().message);
}

api::http::Result list(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto rows = account::apps::rows(*remote);
    if (!rows) return std::unexpected(std::move(rows.error()));
    json out = json::array();
    for (const auto& r : *rows) {
        const auto& enabled = member_or_null(r, "enabled");
        // The type test comes first because `get<bool>` throws on other types; a missing, null or
        // non-boolean value is listed as off.
        out.push_back({{"id", member_or_null(r, "app_id")}, {"enabled", enabled.is_boolean() && enabled.get<bool>()}});
    }
    return api::http::Resp::json({{"rows", std::move(out)}, {"legacy", false}, {"migrationRequired", false}});
}

api::http::Result update(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // Rights are checked before the body is looked at, so a caller without them gets 403 whatever
    // was sent.
    if (!remote->scope.can_manage_tenant()) return std::unexpected(ApiError(403, "只有账户管理员可以启用或停用应用"));
    const json body = req.json().value_or(json());
    // Points into `body`, which must therefore stay alive and unchanged until the answer is built.
    const auto* app_id = api::http::text_member(body, "appId");
    const auto& enabled_v = member_or_null(body, "enabled");
    if (!app_id || app_id->empty() || !enabled_v.is_boolean())
        return std::unexpected(ApiError(400, "请说明要启用还是停用哪个应用"));
    if (std::find(kSwitchable.begin(), kSwitchable.end(), *app_id) == kSwitchable.end())
        return std::unexpected(ApiError(400, "这个应用还不能启用"));
    const bool enabled = enabled_v.get<bool>();

    // The old state has to be read before the write, both to choose between update and insert and
    // to tell a real switch-on from a repeated one.
    auto rows = account::apps::rows(*remote);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const json* row = nullptr;
    for (const auto& r : *rows)
        if (member_or_null(r, "app_id") == *app_id) {
            row = &r;
            break;
        }
    // No row, or a value other than the boolean true, counts as off.
    const bool was_on = row && member_or_null(*row, "enabled") == true;

    // The server filters an update by the caller's rights: a row it kept
    // from this caller comes back as no row at all, which is a refusal.
    auto switch_row = [&](bool on) -> std::expected<void, ApiError> {
        auto done = remote->update("organization_app_purchases", of_app(*remote, *app_id), {{"enabled", on}});
        if (!done) return std::unexpected(std::move(done.error()));
        if (done->empty()) return std::unexpected(ApiError(403, "没有权限访问这些数据，请重新登录后再试"));
        return {};
    };
    // An existing row is updated in either direction and a missing one is inserted when switching
    // on. Switching off an app without a row writes nothing and still answers "enabled": false.
    if (row) {
        if (auto done = switch_row(enabled); !done) return std::unexpected(std::move(done.error()));
    } else if (enabled) {
        auto done = remote->insert("organization_app_purchases", {{"organization_id", remote->scope.organization_id},
                                                                  {"app_id", *app_id},
                                                                  {"enabled", true},
                                                                  {"purchased_by", remote->scope.profile_id}});
        if (!done) {
            // A conflict means that the row came into being after the rows were read, so it is
            // switched on by an update instead; other insert errors go back to the caller.
            if (!done.error().is_conflict()) return std::unexpected(account::remote::db_error(std::move(done.error())));
            if (auto patched = switch_row(true); !patched) return std::unexpected(std::move(patched.error()));
        }
    }

    // Reached once the write has succeeded. Sending "enabled": true for an app that was already on
    // queues no second catch-up.
    if (enabled && !was_on) after_scene_enabled(state, *remote, *app_id);
    return api::http::Resp::json({{"id", *app_id}, {"enabled", enabled}});
}

}  // namespace tidepost::feed::apps
