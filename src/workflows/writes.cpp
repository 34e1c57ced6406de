/*
 * Creates, changes and deletes mail workflow rows for one team, and audits each success. Each
 * entry point first obtains a Remote from context, whose scope supplies the team and profile ids
 * used in the rows and filters. Create and update then parse the body, check its references and
 * write the row before the webhook targets, which are kept apart from it. The audit record comes
 * last, so a call that returns an error leaves none.
 */
#include "workflows/writes.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "workflows/fields.hpp"
#include "workflows/records.hpp"
#include "workflows/shapes.hpp"
#include "workflows/webhooks.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::workflows {

using nlohmann::json;
using server::serverdb::Query;

namespace {

constexpr Pair kCreateFailed{"创建失败", "Could not create the workflow"};
constexpr Pair kUpdateFailed{"更新失败", "Could not update the workflow"};
constexpr Pair kNothing{"没有可更新的字段", "No fields were provided to update"};
constexpr Pair kPending{"还有未完成的派单，请先处理完再删除，或先暂停工作流",
                        "Finish pending assignments before deleting this workflow, or pause it first"};

// Ten after the team's highest priority, at most the highest a body may set.
std::expected<std::int64_t, api::http::ApiError> next_priority(const account::remote::Remote& remote) {
    // A failed listing ends the create with that error; no default priority is substituted.
    auto rows = list_workflows(remote);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return priority_after(*rows);
}

json as_list(const std::vector<std::string>& v) { return json(v); }

// Channel ids are not part of the workflow row, so the caller passes the list that now holds and
// it is added to the presented row.
api::http::Result answer(const json& row, std::vector<std::string> channels, std::uint16_t status) {
    auto w = present(row);
    w["webhookChannelIds"] = std::move(channels);
    return api::http::Resp::json({{"workflow", std::move(w)}}, status);
}

}  // namespace

api::http::Result create(const core::state::AppState& state, const api::http::Req& req, const account::remote::Remote* as) {
    auto remote = context(state, req, true, as);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // With false here the parse must refuse a body without name, label keys, assignee or
    // notify_via: the row below dereferences those four without testing them. The optional ones
    // are enabled, priority and the webhook list.
    auto fields = parse_fields(body_object(req), false, req.lang);
    if (!fields) return std::unexpected(api::http::ApiError(400, std::move(fields.error())));
    // No workflow id exists yet, hence nullopt; update passes its own id in this place.
    if (auto ok = check_references(*remote, req.lang, *fields, std::nullopt); !ok) return std::unexpected(std::move(ok.error()));

    std::int64_t priority = 0;
    // The team's workflows are listed only when the body names no priority.
    if (fields->priority) {
        priority = *fields->priority;
    } else {
        auto next = next_priority(*remote);
        if (!next) return std::unexpected(std::move(next.error()));
        priority = *next;
    }
    const auto& scope = remote->scope;
    const auto now = core::util::now_iso();
    // Scope and profile come from the connection, not from the body. The columns only_action,
    // min_importance and urgent_fyi_action are constants that update writes again, and one `now`
    // makes created_at equal updated_at on a new row.
    json row = {{"organization_id", scope.organization_id},
                {"team_id", scope.team_id},
                {"name", *fields->name},
                {"enabled", fields->enabled.value_or(true)},
                {"priority", priority},
                {"label_keys", as_list(*fields->label_keys)},
                {"only_action", true},
                {"min_importance", "any"},
                {"urgent_fyi_action", "ignore"},
                {"assignee_profile_id", *fields->assignee_profile_id},
                {"notify_via", *fields->notify_via},
                {"created_at", now},
                {"created_by", scope.profile_id},
                {"updated_at", now},
                {"updated_by", scope.profile_id}};
    auto written = remote->insert("mail_workflows", row);
    if (!written) return std::unexpected(duplicate_or(req.lang, std::move(written.error())));
    // A write can succeed and return no row; this must be caught before front() is used.
    if (written->empty()) return std::unexpected(fail(req.lang, 500, kCreateFailed));
    const auto& inserted = written->front();
    const auto id = api::http::text_or_empty(inserted, "id");

    const auto channels = fields->webhook_channel_ids.value_or(std::vector<std::string>{});
    // Targets need the new row's id, so they can only be saved after the insert. An empty or
    // absent list skips the step, as a new workflow has no targets to clear.
    if (!channels.empty()) {
        if (auto saved = save_webhooks(*remote, req.lang, id, channels); !saved) {
            // The workflow goes again, so that a retry does not meet its own name.
            Query q;
            q.filter("id", "eq", id).filter("team_id", "eq", scope.team_id);
            // A failed undo is only logged; the caller gets the webhook error either way.
            if (auto undone = remote->remove("mail_workflows", q); !undone)
                core::logging::write(fmt::format("[SERVER] 新工作流 {} 的 Webhook 没存上，工作流也没删掉：{}", id,
                                                 undone.error().message));
            return std::unexpected(std::move(saved.error()));
        }
    }
    // The audit takes its values from the row the server returned, not from the request.
    json changes = {{"name", api::http::member_or_null(inserted, "name")},
                    {"labelKeys", api::http::member_or_null(inserted, "label_keys")},
                    {"assigneeProfileId", api::http::member_or_null(inserted, "assignee_profile_id")}};
    if (!channels.empty()) changes["webhookChannelIds"] = channels;
    remote->audit("mail_workflow.create", "mail_workflow", id, std::move(changes));
    return answer(inserted, channels, 201);
}

api::http::Result update(const core::state::AppState& state, std::string_view id, const api::http::Req& req,
                         const account::remote::Remote* as) {
    auto remote = context(state, req, true, as);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (!core::util::is_uuid(id)) return std::unexpected(fail(req.lang, 404, kNotFound));
    auto fields = parse_fields(body_object(req), true, req.lang);
    if (!fields) return std::unexpected(api::http::ApiError(400, std::move(fields.error())));
    // Without this stop an empty body would still move updated_at and updated_by, since the patch
    // starts with them.
    if (!fields->any()) return std::unexpected(fail(req.lang, 400, kNothing));
    auto found = get_workflow(*remote, id);
    if (!found) return std::unexpected(std::move(found.error()));
    // Two layers: the outer value fails when the read fails, the inner one is empty when the team
    // has no such workflow.
    if (!*found) return std::unexpected(fail(req.lang, 404, kNotFound));
    const std::string wid(id);
    if (auto ok = check_references(*remote, req.lang, *fields, wid); !ok) return std::unexpected(std::move(ok.error()));

    // These five columns go into every patch, the body's fields are added after. A body of only
    // {"enabled": false} therefore writes six columns, and one with only webhook channels still
    // writes the row and gets it back for the answer.
    json patch = {{"updated_at", core::util::now_iso()},
                  {"updated_by", remote->scope.profile_id},
                  {"only_action", true},
                  {"min_importance", "any"},
                  {"urgent_fyi_action", "ignore"}};
    if (fields->name) patch["name"] = *fields->name;
    if (fields->enabled) patch["enabled"] = *fields->enabled;
    if (fields->priority) patch["priority"] = *fields->priority;
    if (fields->label_keys) patch["label_keys"] = as_list(*fields->label_keys);
    if (fields->assignee_profile_id) patch["assignee_profile_id"] = *fields->assignee_profile_id;
    if (fields->notify_via) patch["notify_via"] = *fields->notify_via;

    Query q;
    // The team filter keeps the write inside the caller's team even though the id was looked up
    // before.
    q.filter("id", "eq", id).filter("team_id", "eq", remote->scope.team_id);
    auto written = remote->db->write(remote->token, "PATCH", "mail_workflows", q, patch);
    if (!written) return std::unexpected(duplicate_or(req.lang, std::move(written.error())));
    if (written->empty()) return std::unexpected(fail(req.lang, 500, kUpdateFailed));

    std::vector<std::string> channels;
    // An absent list and an empty one differ: absent leaves the targets alone and reads them for
    // the answer, while an empty list asks for no targets.
    if (fields->webhook_channel_ids) {
        if (auto saved = save_webhooks(*remote, req.lang, id, *fields->webhook_channel_ids); !saved)
            return std::unexpected(std::move(saved.error()));
        channels = *fields->webhook_channel_ids;
    } else {
        auto selections = webhook_selections(*remote);
        if (!selections) return std::unexpected(std::move(selections.error()));
        // A workflow without an entry has no targets and is answered with an empty list.
        if (auto it = selections->find(wid); it != selections->end()) channels = std::move(it->second);
    }
    // The audit holds the patch under its column names, such as label_keys, with the channels
    // added only when the body set them.
    json changes = patch;
    if (fields->webhook_channel_ids) changes["webhookChannelIds"] = *fields->webhook_channel_ids;
    remote->audit("mail_workflow.update", "mail_workflow", id, std::move(changes));
    return answer(written->front(), std::move(channels), 200);
}

api::http::Result remove(const core::state::AppState& state, std::string_view id, const api::http::Req& req,
                         const account::remote::Remote* as) {
    auto remote = context(state, req, true, as);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (!core::util::is_uuid(id)) return std::unexpected(fail(req.lang, 404, kNotFound));
    auto found = get_workflow(*remote, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(fail(req.lang, 404, kNotFound));

    Query runs;
    // One pending assignment run is enough to refuse, so a single row is asked for. Runs of
    // another type or status do not block the deletion.
    runs.param("select", "id").filter("workflow_id", "eq", id).filter("run_type", "eq", "assignment").filter("status", "eq", "pending");
    auto open = remote->row("mail_workflow_runs", runs);
    if (!open) return std::unexpected(std::move(open.error()));
    if (*open) return std::unexpected(fail(req.lang, 409, kPending));

    Query q;
    q.filter("id", "eq", id).filter("team_id", "eq", remote->scope.team_id);
    auto removed = remote->remove("mail_workflows", q);
    if (!removed) return std::unexpected(std::move(removed.error()));
    // The name comes from the row read before the deletion.
    remote->audit("mail_workflow.delete", "mail_workflow", id, {{"name", api::http::member_or_null(**found, "name")}});
    return api::http::Resp::json({{"ok", true}});
}

}  // namespace tidepost::workflows
