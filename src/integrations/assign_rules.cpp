/*
 * Serves the rule list and the create, change and delete of team assignment rules. A write passes
 * `manage`, then `parse` where there is a body, then the checks against stored data, and only then
 * touches the database, so a refused request changes nothing. A rule spans two tables, its own row
 * and one target row per webhook channel, which is why the rule row is written first and
 * `save_webhooks` follows with its id. Create and change end in `answer`, which reads the targets
 * back.
 */
#include "integrations/assign_rules.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "workflows/fields.hpp"
#include "workflows/members.hpp"
#include "workflows/records.hpp"
#include "workflows/webhooks.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::integrations::team_assign {

using nlohmann::json;
using api::http::member_or_null;
using server::serverdb::Query;

namespace {

constexpr const char* kRuleColumns = "id,name,enabled,priority,app_ids,label_keys,assignee_profile_id,created_at,updated_at";
constexpr const char* kTable = "team_work_assign_rules";
constexpr const char* kTargets = "team_work_rule_webhook_targets";
constexpr std::string_view kNotFound = "规则不存在";
constexpr std::string_view kDuplicate = "同名规则已存在";
constexpr std::string_view kInactive = "负责人必须是在职成员";

api::http::ApiError fail(long status, std::string_view text) { return api::http::ApiError(status, std::string(text)); }

// Entries that are not strings are dropped and a null column gives an empty list, so an odd stored
// value does not make a change fail.
std::vector<std::string> texts_of(const json& list) {
    std::vector<std::string> out;
    if (list.is_array())
        for (const auto& e : list)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// The size the list will have after the change: a sent list replaces the stored one and is not
// added to it.
std::size_t count_or(const std::optional<std::vector<std::string>>& given, const json& stored) {
    if (given) return given->size();
    return stored.is_array() ? stored.size() : 0;
}

// Ten after the team's highest integer priority, at most the cap; 10 for none.
std::expected<std::int64_t, api::http::ApiError> next_priority(const account::remote::Remote& remote) {
    Query q;
    q.param("select", "priority").filter("team_id", "eq", remote.scope.team_id).param("limit", std::uint64_t{200});
    auto rows = remote.rows(kTable, q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return workflows::priority_after(*rows);
}

std::expected<bool, api::http::ApiError> active(const account::remote::Remote& remote, const std::string& profile) {
    return workflows::is_active_member(remote, profile);
}

api::http::Result answer(const account::remote::Remote& remote, const json& row) {
    // Read after the write, so the answer shows the targets as stored, not as requested.
    auto selections = rule_selections(remote);
    if (!selections) return std::unexpected(std::move(selections.error()));
    return api::http::Resp::json({{"rule", present(row, *selections)}});
}

}  // namespace

// Returns the raw `DbError` so that `create` can tell a conflict from other failures before
// mapping it. The assignee is brought to lower case here whatever built the row; a missing or
// non-text value is left as it is.
std::expected<std::vector<json>, server::serverdb::DbError> insert_rule(const account::remote::Remote& remote, json row) {
    if (auto it = row.find("assignee_profile_id"); it != row.end() && it->is_string())
        *it = core::util::ascii_lower(it->get_ref<const std::string&>());
    return remote.insert(kTable, row);
}

// A column missing from `row` shows as null. A rule without an entry in `selections` gets an empty
// array instead, so the member is a list in both cases.
json present(const json& row, const Selections& selections) {
    const auto id = api::http::text_or_empty(row, "id");
    auto it = selections.find(id);
    return {{"id", member_or_null(row, "id")},
            {"name", member_or_null(row, "name")},
            {"enabled", member_or_null(row, "enabled")},
            {"priority", member_or_null(row, "priority")},
            {"appIds", member_or_null(row, "app_ids")},
            {"labelKeys", member_or_null(row, "label_keys")},
            {"assigneeProfileId", member_or_null(row, "assignee_profile_id")},
            {"webhookChannelIds", it != selections.end() ? json(it->second) : json::array()},
            {"createdAt", member_or_null(row, "created_at")},
            {"updatedAt", member_or_null(row, "updated_at")}};
}

std::expected<void, api::http::ApiError> save_webhooks(const account::remote::Remote& remote, std::string_view rule_id,
                                                       const std::vector<std::string>& current,
                                                       const std::vector<std::string>& wanted) {
    // the missing targets are added before the unwanted go, so a failed
    // write leaves the rule with the targets it had
    return workflows::replace_targets(remote, kTargets, "rule_id", rule_id, current, wanted, false);
}

api::http::Result list(const core::state::AppState& state) {
    // Plain `connect` and not `manage`: no role is tested for reading, and `canManage` tells the
    // page whether the caller is an administrator.
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // The same members as the team answer, all empty, so the page needs no special case; for the
    // writes the personal space is an error.
    if (remote->scope.personal)
        return api::http::Resp::json({{"rules", json::array()},
                                      {"apps", json::array()},
                                      {"labels", json::array()},
                                      {"webhookOptions", json::array()},
                                      {"members", json::array()},
                                      {"canManage", false}});
    Query q;
    q.param("select", kRuleColumns)
        .filter("team_id", "eq", remote->scope.team_id)
        .order("priority.asc,created_at.asc")
        .param("limit", std::uint64_t{200});
    auto rows = remote->rows(kTable, q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // One read fetches the targets of all the team's rules, and `present` looks them up per rule,
    // which saves a read for each.
    auto selections = rule_selections(*remote);
    if (!selections) return std::unexpected(std::move(selections.error()));
    auto channels = workflows::generic_channels(*remote);
    if (!channels) return std::unexpected(std::move(channels.error()));
    auto people = workflows::load_members(*remote, {});
    if (!people) return std::unexpected(std::move(people.error()));

    json members = json::array();
    for (const auto& m : *people)
        members.push_back({{"id", member_or_null(m, "id")},
                           {"name", member_or_null(m, "name")},
                           {"email", member_or_null(m, "email")},
                           {"role", member_or_null(m, "role")}});
    json hooks = json::array();
    for (const auto& c : *channels)
        hooks.push_back({{"id", member_or_null(c, "id")},
                         {"name", member_or_null(c, "name")},
                         {"hint", api::http::text_or_empty(c, "webhook_hint")},
                         {"enabled", member_or_null(c, "enabled")}});
    json rules = json::array();
    for (const auto& r : *rows) rules.push_back(present(r, *selections));

    auto apps = app_options(*remote);
    if (!apps) return std::unexpected(std::move(apps.error()));
    auto labels = label_options(*remote);
    if (!labels) return std::unexpected(std::move(labels.error()));
    return api::http::Resp::json({{"rules", std::move(rules)},
                                  {"apps", std::move(*apps)},
                                  {"labels", std::move(*labels)},
                                  {"webhookOptions", std::move(hooks)},
                                  {"members", std::move(members)},
                                  {"canManage", remote->scope.team_role == "team_admin"}});
}

api::http::Result create(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = manage(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto fields = parse(workflows::body_object(req), false);
    if (!fields) return std::unexpected(std::move(fields.error()));
    if (auto ok = check_conditions(*remote, *fields, {}); !ok) return std::unexpected(std::move(ok.error()));
    const auto channels = fields->webhook_channel_ids.value_or(std::vector<std::string>{});
    if (auto ok = check_webhooks(*remote, channels, {}); !ok) return std::unexpected(std::move(ok.error()));
    // The dereferences here and below rely on the full parse, which refuses a body without an
    // assignee or a name.
    auto is_active = active(*remote, *fields->assignee_profile_id);
    if (!is_active) return std::unexpected(std::move(is_active.error()));
    if (!*is_active) return std::unexpected(fail(400, kInactive));
    // Two creates at once can both pass this check, which is why a conflict reported by the insert
    // gets the same answer below.
    auto taken = name_taken(*remote, *fields->name);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return std::unexpected(fail(409, kDuplicate));

    // A sent 0 is a real priority and is kept; only an absent member asks for a computed one. With
    // 30 as the team's highest, the new rule gets 40.
    std::int64_t priority = 0;
    if (fields->priority) {
        priority = *fields->priority;
    } else {
        auto next = next_priority(*remote);
        if (!next) return std::unexpected(std::move(next.error()));
        priority = *next;
    }
    const auto& scope = remote->scope;
    // `enabled` defaults to true, and a list absent from the body is stored as [] and not as null.
    json row = {{"organization_id", scope.organization_id},
                {"team_id", scope.team_id},
                {"name", *fields->name},
                {"enabled", fields->enabled.value_or(true)},
                {"priority", priority},
                {"app_ids", fields->app_ids.value_or(std::vector<std::string>{})},
                {"label_keys", fields->label_keys.value_or(std::vector<std::string>{})},
                {"assignee_profile_id", *fields->assignee_profile_id},
                {"created_by", scope.profile_id},
                {"updated_by", scope.profile_id}};
    auto written = insert_rule(*remote, std::move(row));
    if (!written) {
        if (written.error().is_conflict()) return std::unexpected(fail(409, kDuplicate));
        return std::unexpected(account::remote::db_error(std::move(written.error())));
    }
    if (written->empty()) return std::unexpected(fail(500, "创建失败"));
    const auto& inserted = written->front();
    const auto id = api::http::text_or_empty(inserted, "id");
    if (auto saved = save_webhooks(*remote, id, {}, channels); !saved) {
        // The rule goes again, so that a retry does not meet its own name.
        Query q;
        q.filter("id", "eq", id).filter("team_id", "eq", scope.team_id);
        // The undo is best effort: its own failure is only logged, and the caller gets the error
        // of the targets in either case.
        if (auto undone = remote->remove(kTable, q); !undone)
            core::logging::write("[SERVER] 新指派规则 {} 的 Webhook 没存上，规则也没删掉：{}", id, undone.error().message);
        return std::unexpected(std::move(saved.error()));
    }
    return answer(*remote, inserted);
}

api::http::Result update(const core::state::AppState& state, std::string_view path_id, const api::http::Req& req) {
    // A malformed id cannot name a rule, so it gets the same 404 as an unknown one, before any
    // remote call.
    if (!core::util::is_uuid(path_id)) return std::unexpected(fail(404, kNotFound));
    // stored ids are lower case; every use below takes this form
    const std::string id = core::util::ascii_lower(path_id);
    auto remote = manage(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto fields = parse(workflows::body_object(req), true);
    if (!fields) return std::unexpected(std::move(fields.error()));

    Query read;
    // The team filter makes a rule of another team look like one that does not exist.
    read.param("select", kRuleColumns).filter("id", "eq", id).filter("team_id", "eq", remote->scope.team_id);
    auto stored = remote->row(kTable, read);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(fail(404, kNotFound));
    // Refers into `stored`, which must stay alive and unchanged while `rule` is in use.
    const json& rule = **stored;

    json change = json::object();
    if (fields->name) {
        // Passing `id` excludes the rule itself, so sending its present name again, or with other
        // capitals, is no duplicate. The ids are compared as exact text, hence the lower-case
        // form.
        auto taken = name_taken(*remote, *fields->name, id);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (*taken) return std::unexpected(fail(409, kDuplicate));
        change["name"] = *fields->name;
    }
    if (fields->enabled) change["enabled"] = *fields->enabled;
    if (auto ok = check_conditions(*remote, *fields, texts_of(member_or_null(rule, "app_ids"))); !ok)
        return std::unexpected(std::move(ok.error()));
    // Judges the rule as it will be. With one stored app and no labels, sending `appIds` as []
    // gives 0 + 0 and is refused; sending it together with one label key gives 0 + 1 and passes.
    if (count_or(fields->app_ids, member_or_null(rule, "app_ids")) + count_or(fields->label_keys, member_or_null(rule, "label_keys")) == 0)
        return std::unexpected(fail(400, kNoConditions));
    if (fields->app_ids) change["app_ids"] = *fields->app_ids;
    if (fields->label_keys) change["label_keys"] = *fields->label_keys;
    if (fields->priority) change["priority"] = *fields->priority;
    if (fields->assignee_profile_id) {
        // Only a new assignee is tested, so a rule whose assignee has left can still be renamed or
        // switched off by a client that sends all members.
        if (member_or_null(rule, "assignee_profile_id") != json(*fields->assignee_profile_id)) {
            auto is_active = active(*remote, *fields->assignee_profile_id);
            if (!is_active) return std::unexpected(std::move(is_active.error()));
            if (!*is_active) return std::unexpected(fail(400, kInactive));
        }
        change["assignee_profile_id"] = *fields->assignee_profile_id;
    }
    // Must come before the two stamps below, which would make `change` non-empty for every
    // request. Webhook channels alone are enough, since they live in the other table.
    if (!fields->webhook_channel_ids && change.empty()) return std::unexpected(fail(400, "没有可更新的字段"));

    // Serves twice: as the channels that may stay although disabled, and as the current set handed
    // to `save_webhooks`.
    std::vector<std::string> kept;
    if (fields->webhook_channel_ids) {
        auto selections = rule_selections(*remote);
        if (!selections) return std::unexpected(std::move(selections.error()));
        if (auto it = selections->find(id); it != selections->end()) kept = it->second;
        if (auto ok = check_webhooks(*remote, *fields->webhook_channel_ids, kept); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    change["updated_by"] = remote->scope.profile_id;
    change["updated_at"] = core::util::now_iso();

    Query q;
    q.filter("id", "eq", id).filter("team_id", "eq", remote->scope.team_id);
    auto written = remote->update(kTable, q, change);
    if (!written) return std::unexpected(std::move(written.error()));
    // The rule was there at the read above, so an empty result means that it went in the meantime.
    if (written->empty()) return std::unexpected(fail(404, kNotFound));
    // Skipped when the member was not sent, which leaves the targets alone; a sent [] asks for
    // none.
    if (fields->webhook_channel_ids)
        if (auto saved = save_webhooks(*remote, id, kept, *fields->webhook_channel_ids); !saved)
            return std::unexpected(std::move(saved.error()));
    return answer(*remote, written->front());
}

api::http::Result remove(const core::state::AppState& state, std::string_view path_id) {
    if (!core::util::is_uuid(path_id)) return std::unexpected(fail(404, kNotFound));
    const std::string id = core::util::ascii_lower(path_id);
    auto remote = manage(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    Query q;
    q.filter("id", "eq", id).filter("team_id", "eq", remote->scope.team_id);
    // Nothing looks at whether a row matched, so deleting a rule that is already gone answers
    // success as well.
    auto removed = remote->remove(kTable, q);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return api::http::Resp::json({{"success", true}});
}

}  // namespace tidepost::integrations::team_assign
