/*
 * Carries a close or reopen of a work through everything that hangs on it. `change_status` checks
 * the request and the caller's rights, lets `transition` decide the step, then writes the work,
 * its timeline event, the linked e-mails and the reminders in that order. The event has to come
 * before the e-mails, because a retried close measures later e-mail changes from the event's time.
 * When the work already has the wanted status, nothing is written to it and only the e-mails may
 * be moved, by `sync_work_emails` for a reopen and `repair_close` for a close.
 */
#include "works/status.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "diagnostics/analytics.hpp"
#include "works/present.hpp"
#include "works/record.hpp"
#include "works/reminders.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <set>

namespace tidepost::works {

namespace {

using api::http::ApiError;
using nlohmann::json;
using server::serverdb::Query;

constexpr std::string_view kClosedFirst = "这项工作已经关闭，要先重新打开";
constexpr std::size_t kEmailChunk = 100;

// How linked e-mails follow one work status. `from` lists the handling states an e-mail may be
// moved out of and leaves out `to`, so running the same plan twice passes over the e-mails already
// moved.
struct FollowPlan {
    std::string_view from;
    std::string_view to;
    std::string_view reason;
    std::vector<std::string_view> passes;  // state_reason filters; one empty entry: no filter
    json done_source;
};

// A status other than done and dismissed gets the reopening plan. That plan searches for the very
// texts the two closing plans write as their reason, so the wordings must stay equal; after a
// change, e-mails closed under the old wording would not be found on reopening.
FollowPlan plan_for(std::string_view status) {
    if (status == "done") return {"triaging,open,snoozed", "done", "随工作关闭：已完成", {""}, "manual"};
    if (status == "dismissed") return {"triaging,open,snoozed", "no_action", "随工作关闭：不处理", {""}, nullptr};
    return {"done,no_action", "open", "随工作重新打开", {"随工作关闭：已完成", "随工作关闭：不处理"}, nullptr};
}

// `transition` takes an action it does not know for done, so this check has to run before it.
bool known_action(std::string_view a) { return a == "done" || a == "dismiss" || a == "confirm_close" || a == "reopen"; }

}  // namespace

std::expected<Transition, ApiError> transition(std::string_view action, const json& work,
                                               const std::optional<std::string>& note) {
    const auto* s = api::http::text_member(work, "status");
    const std::string status = s ? *s : std::string();
    if (action == "reopen") {
        if (status == "todo") return Transition{};
        return Transition{std::string("todo"), std::nullopt};
    }
    const std::string target = action == "dismiss" ? "dismissed" : "done";
    // Has to come before the 409: a repeated close must come out as unchanged, so that
    // `change_status` can let the e-mails catch up. A repeated confirm_close ends here too,
    // without a look at the suggestion.
    if (status == target) return Transition{};
    if (status != "todo") return std::unexpected(ApiError(409, std::string(kClosedFirst)));
    if (action == "confirm_close") {
        if (api::http::member_or_null(work, "suggest_close") != true)
            return std::unexpected(ApiError(409, "这项工作没有建议关闭"));
        const auto* reason = api::http::text_member(work, "suggest_close_reason");
        return Transition{target, reason ? std::optional<std::string>(*reason) : std::nullopt};
    }
    return Transition{target, note};
}

namespace {

std::expected<std::vector<std::string>, ApiError> linked_emails(const account::remote::Remote& remote,
                                                                std::string_view work_id) {
    Query links = remote.in_team();
    links.param("select", "email_id").filter("work_id", "eq", work_id).param("limit", std::uint64_t{1000});
    auto rows = remote.rows("work_emails", links);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::string> ids;
    for (const auto& r : *rows)
        if (const auto* id = api::http::text_member(r, "email_id")) ids.push_back(*id);
    return ids;
}

// Moves the e-mails `ids` where the plan of `status` puts them.
std::expected<std::size_t, ApiError> follow(const account::remote::Remote& remote, const std::vector<std::string>& ids,
                                            std::string_view status) {
    if (ids.empty()) return 0;
    const auto plan = plan_for(status);
    // `state_reason` is the thread between a close and what comes later: a reopen selects by it,
    // and `repair_close` looks for it in the e-mails' state events. Clearing `snooze_until` leaves
    // no snooze time on an e-mail that is no longer snoozed.
    const json body = {{"handling_state", plan.to},        {"done_source", plan.done_source},
                       {"snooze_until", nullptr},          {"state_actor_type", "user"},
                       {"state_changed_by", remote.scope.profile_id}, {"state_reason", plan.reason}};
    std::size_t changed = 0;
    // 250 ids make groups of 100, 100 and 50. A failure in a later group leaves the earlier ones
    // written; a further run passes over those, as their state is no longer in `from`.
    for (std::size_t at = 0; at < ids.size(); at += kEmailChunk) {
        const std::vector<std::string> chunk(ids.begin() + at, ids.begin() + std::min(ids.size(), at + kEmailChunk));
        for (auto reason : plan.passes) {
            Query q = remote.in_team();
            q.is_in("id", chunk).filter("handling_state", "in", plan.from).filter("deleted_at", "is", "null");
            if (!reason.empty()) q.filter("state_reason", "eq", reason);
            auto written = remote.update("email_messages", q, body);
            if (!written) return std::unexpected(std::move(written.error()));
            changed += written->size();
        }
    }
    return changed;
}

// When the work was closed by the server's clock: the creation time of its
// newest "closed" timeline row, which the server stamps, as it stamps the
// e-mails' state events. The work's own `closed_at` is the closing
// desktop's clock and serves only where that row is missing (its write
// failed along with the close's follow).
std::expected<std::optional<std::string>, ApiError> closed_since(const account::remote::Remote& remote,
                                                                 std::string_view work_id, const json& work) {
    // A work closed, reopened and closed again can have a closed row for each close. The newest
    // one counts, or changes made between the two closes would pass for later ones.
    Query q = remote.in_team();
    q.param("select", "created_at")
        .filter("work_id", "eq", work_id)
        .filter("kind", "eq", "closed")
        .param("order", "created_at.desc")
        .param("limit", std::uint64_t{1});
    auto rows = remote.rows("work_events", q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!rows->empty())
        if (const auto* at = api::http::text_member(rows->front(), "created_at")) return std::optional<std::string>(*at);
    const auto* closed_at = api::http::text_member(work, "closed_at");
    return closed_at ? std::optional<std::string>(*closed_at) : std::nullopt;
}

// A close asked for again, of a work that already has that status: the
// e-mails are moved only when the close's own follow never got through (no
// e-mail's state changed with its reason since the work closed), and then
// only those whose state nobody changed since: an e-mail a person reopened
// after the close stays open.
std::expected<std::size_t, ApiError> repair_close(const account::remote::Remote& remote, std::string_view work_id,
                                                  const json& work, std::string_view status) {
    auto since = closed_since(remote, work_id, work);
    if (!since) return std::unexpected(std::move(since.error()));
    if (!*since) return 0;  // no time to tell later changes by: leave every e-mail as it is
    const std::string& closed_at = **since;
    auto ids = linked_emails(remote, work_id);
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (ids->empty()) return 0;
    Query q = remote.in_team();
    q.param("select", "email_message_id,reason")
        .filter("event_kind", "eq", "state")
        .filter("created_at", "gte", closed_at)
        .param("limit", std::uint64_t{1000});
    auto events = remote.rows_in("email_handling_events", "email_message_id", *ids, q);
    if (!events) return std::unexpected(std::move(events.error()));
    const auto plan = plan_for(status);
    std::set<std::string> touched;
    for (const auto& e : *events) {
        if (api::http::member_or_null(e, "reason") == plan.reason) return 0;  // the follow got through
        if (const auto* id = api::http::text_member(e, "email_message_id")) touched.insert(*id);
    }
    // Say neither of two linked e-mails has the close's reason, and one was snoozed by a person
    // after the close: that one is dropped here, and only the other goes on to `follow`.
    std::erase_if(*ids, [&](const std::string& id) { return touched.contains(id); });
    return follow(remote, *ids, status);
}

}  // namespace

// Moves by status alone, without asking who changed an e-mail since. That suits a fresh change and
// a repeated reopen; a repeated close goes through `repair_close`, as this would close again an
// e-mail reopened in the meantime.
std::expected<std::size_t, ApiError> sync_work_emails(const account::remote::Remote& remote, std::string_view work_id,
                                                      std::string_view status) {
    auto ids = linked_emails(remote, work_id);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return follow(remote, *ids, status);
}

// `before` is the row read ahead of the update. Done and confirm_close share the name
// work_completed, and the `action` property tells them apart; for dismiss and reopen it is null.
void track_change(std::string_view action, std::string_view work_id, const json& before, std::string_view from_status) {
    const bool reopen = action == "reopen";
    const std::string name = reopen ? "work_reopened" : action == "dismiss" ? "work_dismissed" : "work_completed";
    const json property = action == "done" || action == "confirm_close" ? json(action) : json();
    const auto app = api::http::member_or_null(before, "app_id");
    diagnostics::analytics::track_json(
        name, {{"work_id", work_id}, {"app_id", app}, {"action", property}, {"from_status", from_status}});
}

api::http::Result change_status(const core::state::AppState& state, std::string_view id, const api::http::Req& req) {
    if (id.size() != 36 || !core::util::is_uuid(id)) return std::unexpected(ApiError(404, "工作不存在"));
    const json body = req.json().value_or(json::object());
    const auto* action_text = api::http::text_member(body, "action");
    if (!action_text || !known_action(*action_text)) return std::unexpected(ApiError(400, "不支持的操作"));
    const std::string action = *action_text;
    // A null, missing or blank note means none. The limit applies after trimming and to every
    // action, even those that store no note of the caller's.
    std::optional<std::string> note;
    if (const auto& n = api::http::member_or_null(body, "note"); !n.is_null()) {
        if (!n.is_string()) return std::unexpected(ApiError(400, "备注只能是文字"));
        const auto trimmed = core::util::trim(n.get_ref<const std::string&>());
        if (core::util::char_length(trimmed) > kNoteChars)
            return std::unexpected(ApiError(400, fmt::format("备注最多 {} 字", kNoteChars)));
        if (!trimmed.empty()) note = std::string(trimmed);
    }
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto found = get_work(*remote, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(ApiError(404, "工作不存在"));
    const json& work = **found;
    // In a team, an admin may change works of other owners, while a member may change only their
    // own; for a member, a work without an owner must be claimed first. The check stands before
    // `transition`, so a retry that only moves e-mails needs the same rights.
    if (!remote->scope.personal) {
        if (auto allowed = remote->scope.require(false); !allowed) return std::unexpected(std::move(allowed.error()));
        if (remote->scope.team_role != "team_admin") {
            const auto& owner = api::http::member_or_null(work, "owner_profile_id");
            if (owner.is_null()) return std::unexpected(ApiError(403, "这项工作还没有人负责，请先认领"));
            if (owner != remote->scope.profile_id)
                return std::unexpected(ApiError(403, "只有负责人或团队管理者可以处理这项工作"));
        }
    }
    const auto now = core::util::now_millis();
    const auto* s = api::http::text_member(work, "status");
    const std::string from = s ? *s : std::string();
    auto step = transition(action, work, note);
    if (!step) return std::unexpected(std::move(step.error()));
    if (!step->to) {
        // A change whose e-mails did not follow is repaired on its retry. A
        // reopen moves back only e-mails a close of the work had closed; a
        // close leaves alone what was changed after it.
        auto repaired = from == "todo" ? sync_work_emails(*remote, id, from) : repair_close(*remote, id, work, from);
        if (!repaired) return std::unexpected(std::move(repaired.error()));
        return api::http::Resp::json({{"success", true},
                                      {"unchanged", true},
                                      {"emailsChanged", *repaired},
                                      {"work", view_named(state, *remote, work, req.lang, now)}});
    }
    const bool closing = *step->to != "todo";
    const auto stamp = core::util::now_iso();
    json columns = {{"status", *step->to},
                    {"updated_at", stamp},
                    {"closed_at", closing ? json(stamp) : json()},
                    {"closed_by", closing ? json(remote->scope.profile_id) : json()},
                    {"close_note", closing && step->close_note ? json(*step->close_note) : json()},
                    {"user_touched_at", stamp}};
    Query q = remote->in_team();
    q.filter("id", "eq", id).filter("status", "eq", from);
    auto updated = remote->update("works", q, columns);
    if (!updated) return std::unexpected(std::move(updated.error()));
    if (updated->empty()) return std::unexpected(ApiError(409, "这项工作刚刚被改过，请刷新后再试"));
    const json changed = updated->front();
    json event = json::array({{{"work_id", id},
                               {"organization_id", remote->scope.organization_id},
                               {"team_id", remote->scope.team_id},
                               {"kind", closing ? "closed" : "reopened"},
                               {"detail", {{"from", from}, {"to", *step->to}, {"note", columns["close_note"]}}},
                               {"actor_type", "user"},
                               {"actor_id", remote->scope.profile_id}}});
    // The new status is already saved at this point: an error answered for the event or the
    // e-mails does not undo it, and a retry comes back through the unchanged branch above.
    if (auto added = remote->insert("work_events", event); !added)
        return std::unexpected(account::remote::db_error(std::move(added.error())));
    track_change(action, id, work, from);
    auto followed = sync_work_emails(*remote, id, *step->to);
    if (!followed) return std::unexpected(std::move(followed.error()));
    // The reminders are planned from the updated row, so they see the new status. A failure is
    // only logged, since the status and the e-mails are already saved.
    ReminderDays days;
    if (auto planned = sync_reminders(state, *remote, changed, now, days); !planned)
        core::logging::write("[WORKS] 工作 {} 改状态后重排提醒失败：{}", id, planned.error().message);
    return api::http::Resp::json({{"success", true},
                                  {"unchanged", false},
                                  {"emailsChanged", *followed},
                                  {"work", view_named(state, *remote, changed, req.lang, now)}});
}

}  // namespace tidepost::works
