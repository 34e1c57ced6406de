/*
 * Builds the home page's answer about the open works. `summary` reads the open works, two counts
 * and the plugin list in parallel, then sorts the works into due buckets, for the whole space and
 * per app, and adds data for custom plugins and for bills and trips. One `now` serves all of it,
 * so the totals and the per-app numbers agree. A failed read of the works or counts fails the
 * answer; a failed plugin catalog or plugin summary is logged and leaves its part short or empty.
 */
#include "works/summary.hpp"

#include "account/shell.hpp"
#include "api/timing.hpp"
#include "core/logging.hpp"
#include "core/time_zone.hpp"
#include "core/util.hpp"
#include "scenes/catalog/catalog.hpp"
#include "works/kit/call.hpp"
#include "works/present.hpp"
#include "works/record.hpp"

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::works {

using nlohmann::json;
using server::serverdb::Query;

namespace {

// The order is the index into `Group::buckets` and `totals`, and the names serve both as results
// of `due_bucket` and as keys of the answer, so a new bucket also means changing the array sizes
// and loops of 4.
constexpr const char* kBuckets[] = {"overdue", "dueSoon", "upcoming", "anytime"};

std::size_t bucket_index(std::string_view b) {
    for (std::size_t i = 0; i < 4; ++i)
        if (b == kBuckets[i]) return i;
    return 3;
}

struct Group {
    json app_id;  // text or null
    std::int64_t todo = 0;
    std::int64_t buckets[4] = {0, 0, 0, 0};
};

const date::time_zone* shanghai() { return core::time_zone::exact_time_zone("Asia/Shanghai"); }

std::string zone_name_or_default(const account::remote::Remote& remote) {
    auto zone = space_time_zone(remote);
    if (zone && *zone) return std::string((*zone)->name());
    return "Asia/Shanghai";
}

}  // namespace

// With a horizon of H, a work due exactly at `now` or at `now + H` is dueSoon, one millisecond
// before `now` is overdue, and one millisecond after `now + H` is upcoming. A due date that gives
// no instant counts as anytime.
std::string_view due_bucket(const json& due_at, std::int64_t now) {
    auto at = instant_ms(due_at);
    if (!at) return "anytime";
    if (*at < now) return "overdue";
    if (*at <= now + kDueHorizonMs) return "dueSoon";
    return "upcoming";
}

// Works whose app id is not text share one null group. With 5 works for trips, 2 for bills and 9
// without an app, the result is trips, bills, then the null group, which goes last whatever its
// size; equal counts are ordered by id.
json summarize(const std::vector<json>& works, std::int64_t now) {
    std::vector<Group> groups;
    for (const auto& w : works) {
        const auto& app = api::http::member_or_null(w, "app_id");
        json key = app.is_string() ? app : json(nullptr);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.app_id == key; });
        if (it == groups.end()) {
            groups.push_back(Group{key});
            it = groups.end() - 1;
        }
        ++it->todo;
        ++it->buckets[bucket_index(due_bucket(api::http::member_or_null(w, "due_at"), now))];
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        if (a.app_id.is_null() != b.app_id.is_null()) return b.app_id.is_null();
        if (a.todo != b.todo) return a.todo > b.todo;
        // `get_ref` throws on a null value, so the comparison of ids must not be reached for the
        // null group.
        if (a.app_id.is_null()) return false;
        return a.app_id.get_ref<const std::string&>() < b.app_id.get_ref<const std::string&>();
    });
    json out = json::array();
    for (const auto& g : groups) {
        json item{{"appId", g.app_id}, {"appName", g.app_id}, {"todo", g.todo}};
        for (std::size_t i = 0; i < 4; ++i) item[kBuckets[i]] = g.buckets[i];
        out.push_back(std::move(item));
    }
    return out;
}

// Bills and trips are listed in a personal space only, and just when enabled. When the catalog of
// custom plugins can't be read, the list ends with those two at most and no error is returned, so
// `summary` still answers.
json plugins(const account::remote::Remote& remote, const std::vector<std::string>& enabled_app_ids) {
    json out = json::array();
    if (remote.scope.personal)
        for (const char* id : {"bills", "trips"})
            if (std::find(enabled_app_ids.begin(), enabled_app_ids.end(), id) != enabled_app_ids.end())
                out.push_back({{"appId", id}, {"appName", id}});
    auto on = scenes::catalog::enabled(remote);
    if (!on) {
        core::logging::write("[WORKS] 读启用的自定义插件失败：" + on.error().message);
        return out;
    }
    for (const auto& [id, name] : *on) out.push_back({{"appId", id}, {"appName", name}});
    return out;
}

// Only a failed read is an error: a space without a settings row, without a zone text or with a
// name that does not parse gets Asia/Shanghai.
std::expected<const date::time_zone*, api::http::ApiError> space_time_zone(const account::remote::Remote& remote) {
    Query q;
    q.param("select", "time_zone").filter("team_id", "eq", remote.scope.team_id).param("limit", std::uint64_t{1});
    auto row = remote.row("mail_workflow_settings", q);
    if (!row) return std::unexpected(row.error());
    std::string name = "Asia/Shanghai";
    if (*row)
        if (const auto* text = api::http::text_member(**row, "time_zone")) name = *text;
    if (const auto* zone = core::time_zone::parse_time_zone(name)) return zone;
    return shanghai();
}

api::http::Result summary(const core::state::AppState& state, const api::http::Req& req) {
    auto owner = parse_owner(req);
    if (!owner) return std::unexpected(owner.error());
    api::timing::Steps steps("工作汇总");
    const auto enabled_apps = account::shell::enabled_app_ids(state);
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    steps.mark("连接");
    const auto now = core::util::now_millis();
    const auto& r = *remote;

    // The results are read below by the position their task is pushed at: 0 works, 1 triaging
    // e-mails, 2 mailboxes, 3 plugins. A task added in between shifts these numbers. The tasks
    // hold locals by reference, so they have to finish before this function returns.
    std::vector<account::remote::Task<json>> tasks;
    tasks.push_back([&]() -> std::expected<json, api::http::ApiError> {
        return steps.time("待处理", [&]() -> std::expected<json, api::http::ApiError> {
            Query q = with_owner(r.in_team(), r, *owner);
            q.param("select", "id,app_id,due_at,fields").filter("status", "eq", "todo").order("id.asc");
            q.param("limit", std::uint64_t{1000});
            auto rows = r.rows("works", q);
            if (!rows) return std::unexpected(rows.error());
            return json(std::move(*rows));
        });
    });
    tasks.push_back([&]() -> std::expected<json, api::http::ApiError> {
        return steps.time("待判定邮件", [&]() -> std::expected<json, api::http::ApiError> {
            Query q = r.in_team();
            q.filter("handling_state", "eq", "triaging").filter("deleted_at", "is", "null");
            auto n = r.db->count(r.token, "email_messages", q);
            if (!n) return std::unexpected(account::remote::db_error(n.error()));
            return json(*n);
        });
    });
    tasks.push_back([&]() -> std::expected<json, api::http::ApiError> {
        return steps.time("邮箱数", [&]() -> std::expected<json, api::http::ApiError> {
            Query q = r.in_team();
            q.is_in("status", {"syncing", "connected", "error", "paused"});
            auto n = r.db->count(r.token, "mailbox_connections", q);
            if (!n) return std::unexpected(account::remote::db_error(n.error()));
            return json(*n);
        });
    });
    tasks.push_back([&]() -> std::expected<json, api::http::ApiError> {
        return steps.time("启用的插件", [&]() -> std::expected<json, api::http::ApiError> { return plugins(r, enabled_apps); });
    });
    std::expected<std::vector<json>, api::http::ApiError> values = std::vector<json>{};
    // An exception out of the parallel run becomes a 500 here instead of leaving the handler.
    try {
        values = account::remote::parallel(std::move(tasks));
    } catch (...) {
        return std::unexpected(api::http::ApiError(500, "并发请求崩溃了"));
    }
    if (!values) return std::unexpected(values.error());
    std::vector<json> open;
    if ((*values)[0].is_array())
        for (auto& w : (*values)[0]) open.push_back(std::move(w));
    steps.mark(fmt::format("并发（待处理 {} 项）", open.size()));

    std::int64_t totals[4] = {0, 0, 0, 0};
    for (const auto& w : open) ++totals[bucket_index(due_bucket(api::http::member_or_null(w, "due_at"), now))];
    json apps = summarize(open, now);
    std::vector<json> app_views(apps.begin(), apps.end());
    name_user_scenes(r, app_views);
    json answer{{"todo", open.size()}, {"apps", app_views}};
    for (std::size_t i = 0; i < 4; ++i) answer[kBuckets[i]] = totals[i];
    steps.mark("插件名");
    answer["plugins"] = (*values)[3];
    answer["triagingEmails"] = (*values)[1];
    answer["mailboxes"] = (*values)[2];

    json plugin_works = json::array();
    for (const auto& w : open)
        if (const auto* app = api::http::text_member(w, "app_id"); app && app->size() > 2 && app->starts_with("us:"))
            plugin_works.push_back(w);
    // Set first, so that the key holds an empty list when there is nothing to summarize, the call
    // fails or it returns something other than an array.
    answer["sceneSummaries"] = json::array();
    if (!plugin_works.empty()) {
        const json team = r.scope.personal ? json(nullptr) : json(r.scope.team_id);
        auto lines = kit::call(kit::Host(state, r.credentials(), kit::program_services()), "userSceneSummaries",
                               {json(r.scope.organization_id), std::move(plugin_works), json(req.lang), json(now),
                                json(zone_name_or_default(r)), team});
        if (!lines) core::logging::write("[WORKS] 拼自定义插件的首页汇总失败：" + lines.error());
        else if (!lines->is_array()) core::logging::write("[WORKS] 拼自定义插件的首页汇总回了 " + core::util::json_text(*lines));
        else answer["sceneSummaries"] = std::move(*lines);
    }
    steps.mark("插件首页汇总");

    // Holds the open works of bills and trips, each only while its app is enabled. With none of
    // them, `timeZone` and `sceneWorks` are left out of the answer, which also spares the read of
    // the zone.
    json scene_works = json::array();
    for (const auto& w : open)
        if (const auto* app = api::http::text_member(w, "app_id"); app && (*app == "bills" || *app == "trips") &&
                                                                   std::find(enabled_apps.begin(), enabled_apps.end(), *app) != enabled_apps.end())
            scene_works.push_back({{"appId", *app},
                                   {"dueAt", api::http::member_or_null(w, "due_at")},
                                   {"fields", api::http::member_or_null(w, "fields")}});
    if (!scene_works.empty()) {
        answer["timeZone"] = zone_name_or_default(r);
        answer["sceneWorks"] = std::move(scene_works);
    }
    return api::http::Resp::json(std::move(answer));
}

}  // namespace tidepost::works
