/*
 * Lists a team's alert channels with the places that use them, and routes each change to the
 * workflow fitting the channel's provider. The list reads the channel rows, gathers uses in two
 * rounds (the target tables and alert rules, then the names of what they point at) and joins both
 * by channel id. Create, update and test end in forward; only the delete writes to the table from
 * here. Each handler checks the manager role first, and the reads and the delete use the
 * organisation and team of that checked scope.
 */
#include "integrations/channels.hpp"

#include "core/util.hpp"
#include "integrations/calls.hpp"
#include "integrations/readers/readers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <set>

namespace tidepost::integrations {

using nlohmann::json;
using api::http::member_or_null;
using server::serverdb::Query;

namespace {

constexpr std::string_view kViewRefusal = "只有团队管理者可以查看 Webhook 地址";
constexpr std::string_view kChangeRefusal = "只有团队管理者可以配置 Webhook 地址";
constexpr std::string_view kGone = "地址不存在或已删除";
constexpr std::size_t kMaxUses = 10;
// The order here is the order in which public_channel lists events, and the whole array stands in
// for a channel with none of them stored.
constexpr const char* kEvents[] = {"announce", "escalate", "unassigned"};

bool non_empty_text(const json& row, const char* name) {
    const auto* t = api::http::text_member(row, name);
    return t && !t->empty();
}

// The rows of one read, none when it fails (the failure is logged by the mapping).
std::vector<json> or_none(std::expected<std::vector<json>, api::http::ApiError> rows) {
    return rows ? std::move(*rows) : std::vector<json>{};
}

// Distinct text values of `column`, in first-seen order.
std::vector<std::string> distinct_texts(const std::vector<const std::vector<json>*>& sets, const char* column) {
    // The sets are passed as pointers so that rows are not copied. The search through `out` is
    // linear and keeps the first-seen order that a sorted set would lose.
    std::vector<std::string> out;
    for (const auto* rows : sets)
        for (const auto& r : *rows)
            if (const auto* t = api::http::text_member(r, column); t && std::find(out.begin(), out.end(), *t) == out.end())
                out.push_back(*t);
    return out;
}

// id to the "name" text of rows read by id; names that are not texts are left out.
std::map<std::string, std::string> names_by_id(const account::remote::Remote& remote, const char* table,
                                               const std::vector<std::string>& ids, bool in_organization) {
    std::map<std::string, std::string> out;
    // With no ids there is nothing to name, so the read is skipped and each lookup falls back to
    // its default text.
    if (ids.empty()) return out;
    Query q;
    q.param("select", "id,name");
    // Only the read of teams is narrowed by organisation. The ids for the other tables come from
    // target rows already filtered by organisation.
    if (in_organization) q.filter("organization_id", "eq", remote.scope.organization_id);
    for (const auto& r : or_none(remote.rows_in(table, "id", ids, q))) {
        const auto* id = api::http::text_member(r, "id");
        const auto* name = api::http::text_member(r, "name");
        if (id && name) out.emplace(*id, *name);
    }
    return out;
}

std::string name_or(const std::map<std::string, std::string>& names, const json& id, std::string_view fallback) {
    if (id.is_string())
        if (auto it = names.find(id.get<std::string>()); it != names.end()) return it->second;
    return std::string(fallback);
}

}  // namespace

json public_channel(const json& row) {
    json events = json::array();
    const auto& stored = member_or_null(row, "events");
    // Looping over the known events instead of the stored ones fixes the order and drops repeats
    // and unknown values: stored ["unassigned","x","announce"] gives ["announce","unassigned"].
    for (const char* known : kEvents)
        if (stored.is_array() && std::find(stored.begin(), stored.end(), json(known)) != stored.end()) events.push_back(known);
    // An absent, empty or wholly unknown list is shown as all the known events, so the page does
    // not get an empty array.
    if (events.empty()) events = json(std::vector<std::string>(std::begin(kEvents), std::end(kEvents)));
    // The provider decides which column makes a channel deliverable: a Cairn channel needs its
    // group id, any other one its encrypted address. Only whether that text is non-empty reaches
    // the page.
    const bool cairn = member_or_null(row, "provider") == json("cairn");
    return {{"id", member_or_null(row, "id")},
            {"provider", member_or_null(row, "provider")},
            {"name", member_or_null(row, "name")},
            {"enabled", member_or_null(row, "enabled")},
            {"events", std::move(events)},
            {"minLevel", member_or_null(row, "min_level")},
            {"groupCode", member_or_null(row, "cairn_group_code")},
            {"webhookHint", member_or_null(row, "webhook_hint")},
            {"hasSecret", non_empty_text(row, "encrypted_secret")},
            {"deliverable", non_empty_text(row, cairn ? "cairn_group_id" : "encrypted_webhook_url")},
            {"ownerRuleId", member_or_null(row, "owner_rule_id")},
            {"ownerFallback", member_or_null(row, "owner_fallback")}};
}

std::map<std::string, std::vector<json>> channel_usage(const account::remote::Remote& remote,
                                                       const std::vector<std::string>& ids) {
    std::map<std::string, std::vector<json>> uses;
    const auto& org = remote.scope.organization_id;
    auto targets = [&](const char* table, const char* columns) {
        // `table` and `columns` are captured by value because these parameters are gone when the
        // task runs. The other captures refer to objects that outlive the parallel call below.
        return account::remote::Task<std::vector<json>>([&remote, &ids, &org, table, columns] {
            Query q;
            q.param("select", columns).filter("organization_id", "eq", org).param("limit", std::uint64_t{1000});
            // The failure becomes an empty set inside the task, so one unreadable table costs only
            // its own uses and not the whole result.
            return std::expected<std::vector<json>, api::http::ApiError>(or_none(remote.rows_in(table, "channel_id", ids, q)));
        });
    };
    std::vector<account::remote::Task<std::vector<json>>> tasks;
    tasks.push_back(targets("mail_alert_flow_webhook_targets", "channel_id,rule_id,team_id"));
    // Alert rules hold their channels in a list column, so they cannot be read by channel id like
    // the targets. The organisation's rules are read, up to 1000, and matched against `ids`
    // further down.
    tasks.push_back([&remote, &org] {
        Query q;
        q.param("select", "id,name,team_id,group_channel_ids").filter("organization_id", "eq", org).param("limit", std::uint64_t{1000});
        return std::expected<std::vector<json>, api::http::ApiError>(or_none(remote.rows("mail_alert_rules", q)));
    });
    tasks.push_back(targets("mail_workflow_webhook_targets", "channel_id,team_id,workflow_id"));
    tasks.push_back(targets("team_work_rule_webhook_targets", "channel_id,team_id,rule_id"));
    auto read = account::remote::parallel(std::move(tasks));
    // The indexes below follow the order in which the tasks were pushed. A task added or moved
    // above must be matched here, in the expected size as well as in the index.
    if (!read || read->size() != 4) return uses;
    const auto& flow_targets = (*read)[0];
    const auto& alert_rules = (*read)[1];
    const auto& workflow_targets = (*read)[2];
    const auto& rule_targets = (*read)[3];

    const auto rule_names = names_by_id(remote, "team_work_assign_rules", distinct_texts({&rule_targets}, "rule_id"), false);
    const auto workflow_names = names_by_id(remote, "mail_workflows", distinct_texts({&workflow_targets}, "workflow_id"), false);
    const auto team_names = names_by_id(
        remote, "teams", distinct_texts({&workflow_targets, &rule_targets, &flow_targets, &alert_rules}, "team_id"), true);

    // Uses are compared by their texts, so two rules of the same name in one team show once. The
    // list stops at its limit in the order of the loops below: workflows, assignment rules, flow
    // targets, then alert rules. A channel with ten workflow uses shows no assignment rule.
    auto add = [&](const std::string& channel, const json& team_id, std::string rule) {
        auto& list = uses[channel];
        if (list.size() >= kMaxUses) return;
        json use = {{"team", name_or(team_names, team_id, "未知团队")}, {"rule", std::move(rule)}};
        if (std::find(list.begin(), list.end(), use) == list.end()) list.push_back(std::move(use));
    };
    for (const auto& r : workflow_targets)
        add(api::http::text_or_empty(r, "channel_id"), member_or_null(r, "team_id"),
            name_or(workflow_names, member_or_null(r, "workflow_id"), "已删除的工作流"));
    for (const auto& r : rule_targets)
        add(api::http::text_or_empty(r, "channel_id"), member_or_null(r, "team_id"),
            name_or(rule_names, member_or_null(r, "rule_id"), "已删除的规则"));
    // the alert flows' own names are those of the alert rules read beside them
    std::map<std::string, std::string> flow_names;
    for (const auto& r : alert_rules) {
        const auto* id = api::http::text_member(r, "id");
        const auto* name = api::http::text_member(r, "name");
        if (id && name) flow_names.emplace(*id, *name);
    }
    // A null rule_id is a use of its own, the catch-all for other important mail, while an id
    // without a known name is shown as a deleted workflow.
    for (const auto& r : flow_targets) {
        const auto& rule = member_or_null(r, "rule_id");
        add(api::http::text_or_empty(r, "channel_id"), member_or_null(r, "team_id"),
            rule.is_null() ? std::string("其它重要邮件") : name_or(flow_names, rule, "已删除的工作流"));
    }
    // A channel may be named both by a flow target and by the rule's own list. Both give the same
    // team and rule texts when the names were read, and `add` then keeps one entry.
    for (const auto& r : alert_rules) {
        const auto& listed = member_or_null(r, "group_channel_ids");
        if (!listed.is_array()) continue;
        // The rules were read for the whole organisation, so channels that were not asked for are
        // skipped here.
        for (const auto& c : listed)
            if (c.is_string() && std::find(ids.begin(), ids.end(), c.get<std::string>()) != ids.end())
                add(c.get<std::string>(), member_or_null(r, "team_id"), api::http::text_or_empty(r, "name"));
    }
    return uses;
}

std::expected<bool, api::http::ApiError> is_cairn_channel(const account::remote::Remote& remote, const json& id) {
    // An id that is not a UUID is answered without a read. False also covers a row that is absent
    // or belongs to another team; an error means only that the read failed.
    if (!id.is_string() || !core::util::is_uuid(id.get<std::string>())) return false;
    Query q;
    q.param("select", "provider")
        .filter("organization_id", "eq", remote.scope.organization_id)
        .filter("team_id", "eq", remote.scope.team_id)
        .filter("id", "eq", id.get<std::string>());
    auto row = remote.row("mail_alert_group_channels", q);
    if (!row) return std::unexpected(std::move(row.error()));
    return *row && member_or_null(**row, "provider") == json("cairn");
}

api::http::Result channels(const core::state::AppState& state) {
    auto remote = manager(state, kViewRefusal);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto rows = readers::list_channels(*remote);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::string> ids;
    for (const auto& r : *rows)
        if (const auto* id = api::http::text_member(r, "id")) ids.push_back(*id);
    std::map<std::string, std::vector<json>> uses;
    // A channel row without a text id is still listed, with an empty "usedBy", because there is
    // nothing to look its uses up by.
    if (!ids.empty()) uses = channel_usage(*remote, ids);

    Query q;
    q.param("select", "id,name").filter("id", "eq", remote->scope.team_id);
    auto team = remote->row("teams", q);
    // Unlike the reads behind the uses, a failed read of the team fails the whole list. A team row
    // that is merely absent gives an empty name.
    if (!team) return std::unexpected(std::move(team.error()));
    const std::string team_name = *team ? api::http::text_or_empty(**team, "name") : std::string();

    json list = json::array();
    for (const auto& r : *rows) {
        auto item = public_channel(r);
        const auto* team_id = api::http::text_member(r, "team_id");
        // Only the current team's name was read, so a row of another team gets an empty name and
        // not a wrong one.
        item["teamName"] = team_id && *team_id == remote->scope.team_id ? team_name : std::string();
        const auto* id = api::http::text_member(r, "id");
        auto it = id ? uses.find(*id) : uses.end();
        item["usedBy"] = it != uses.end() ? json(it->second) : json::array();
        list.push_back(std::move(item));
    }
    return api::http::Resp::json(
        {{"channels", std::move(list)}, {"currentTeam", {{"id", remote->scope.team_id}, {"name", team_name}}}});
}

api::http::Result channel_post(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = manager(state, kChangeRefusal);
    if (!remote) return std::unexpected(std::move(remote.error()));
    const json body = body_json(req);
    if (member_or_null(body, "action") == json("test")) {
        // A test names an existing channel, so the stored provider picks the workflow and one
        // given in the body is ignored. An unknown id goes to the general workflow, which gives
        // the answer for it.
        auto cairn = is_cairn_channel(*remote, member_or_null(body, "id"));
        if (!cairn) return std::unexpected(std::move(cairn.error()));
        if (*cairn) return forward(state, "desktop-cairn", workflow_input(req.body, "channelTest"));
        return forward(state, "desktop-alert-channel", workflow_input(req.body, "test"));
    }
    // A new channel has no row yet, so here the body's own provider has to decide.
    if (member_or_null(body, "provider") == json("cairn"))
        return forward(state, "desktop-cairn", workflow_input(req.body, "channelCreate"));
    return forward(state, "desktop-alert-channel", workflow_input(req.body, "create"));
}

api::http::Result channel_patch(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = manager(state, kChangeRefusal);
    if (!remote) return std::unexpected(std::move(remote.error()));
    const json body = body_json(req);
    const auto* code = api::http::text_member(body, "groupCode");
    // The lookup is made only for a group code that is not blank. Renaming a Cairn channel with
    // just an id and a name therefore goes to the general update workflow without an extra read.
    if (code && !core::util::trim(*code).empty()) {
        auto cairn = is_cairn_channel(*remote, member_or_null(body, "id"));
        if (!cairn) return std::unexpected(std::move(cairn.error()));
        if (*cairn) return forward(state, "desktop-cairn", workflow_input(req.body, "channelUpdate"));
    }
    return forward(state, "desktop-alert-channel", workflow_input(req.body, "update"));
}

api::http::Result channel_delete(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = manager(state, kChangeRefusal);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto id = req.query("id");
    // A malformed id gets the same 404 as an absent row, and stops before it is put into a filter.
    if (!id || !core::util::is_uuid(*id)) return std::unexpected(api::http::ApiError(404, std::string(kGone)));
    Query q;
    q.filter("organization_id", "eq", remote->scope.organization_id)
        .filter("team_id", "eq", remote->scope.team_id)
        .filter("id", "eq", *id);
    // The lookup is a copy of the delete's own query plus a column, so both name the same row
    // under the same organisation and team. The read comes first so that an absent row is answered
    // with 404 and not with success.
    Query one = q;
    one.param("select", "id");
    auto found = remote->row("mail_alert_group_channels", one);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(api::http::ApiError(404, std::string(kGone)));
    auto removed = remote->remove("mail_alert_group_channels", q);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return api::http::Resp::json({{"success", true}});
}

}  // namespace tidepost::integrations
