/*
 * Moves an e-mail between handling states by choosing a target state and a default reason for each
 * action and leaving the write to `set_state`. `act` is the full path: it loads the e-mail, runs
 * `apply_action`, and on success hands the result to the installed follow, which may extend the
 * notice. Only `settle` looks at the conversation, while the undo rebuilds the former state from
 * the recorded state events. Refusals and failed writes come back as `ApiError` values. The
 * installed follow is shared between calls and guarded by its own mutex.
 */
#include "labels/handling/machine.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace tidepost::labels::handling {

namespace {

using api::http::ApiError;
using api::http::member_or_null;
using nlohmann::json;
using Outcome = std::expected<ActionResult, ApiError>;

const char* const kUndoReason = "撤销刚才的“确认无需处理”";

std::mutex follow_mu;
// A function-local static is built on first use, so a follow can be installed even while other
// files' globals are still being initialised. Callers hold `follow_mu` while they touch the slot.
Follow& follow_slot() {
    static Follow f;
    return f;
}

bool is_one_of(const std::optional<std::string>& v, std::initializer_list<std::string_view> values) {
    if (!v) return false;
    for (auto x : values)
        if (*v == x) return true;
    return false;
}

std::string_view reason_or(std::string_view reason, std::string_view fallback) { return reason.empty() ? fallback : reason; }

ActionResult unchanged(const HandlingEmail& email, std::string notice) {
    return {email.id, email.handling_state, std::move(notice), true, std::nullopt};
}

// Writes `state` and answers the changed result with `notice`.
Outcome write_state(const account::remote::Remote& remote, const HandlingEmail& email, std::string_view state,
              std::string_view reason, std::string notice) {
    if (auto w = set_state(remote, email, state, reason); !w) return std::unexpected(w.error());
    return ActionResult{email.id, std::string(state), std::move(notice), false, std::nullopt};
}

// "done" and "no_action".
Outcome settle(const account::remote::Remote& remote, const HandlingEmail& email, std::string_view action,
               std::string_view reason, std::optional<Scope> scope, bool batch) {
    const bool done = action == "done";
    const std::string_view target = done ? "done" : "no_action";
    const char* const already = done ? "已经是已完成" : "已经是无需处理";
    // With the e-mail scope the conversation is not queried at all, so unsettled peers neither
    // block the action nor change with it.
    if (scope == Scope::Email) {
        if (email.handling_state == target) return unchanged(email, already);
        return write_state(remote, email, target, reason_or(reason, done ? "人工标为已完成（只这一封）" : "人工标为无需处理（只这一封）"),
                     done ? "这封已标为已完成" : "这封已标为无需处理");
    }

    // The peers are looked up before the e-mail's own state is compared: an e-mail already in the
    // target state can still settle the rest of its conversation, and in a batch its unsettled
    // peers still cause the refusal. Without a scope, outside a batch, no group comes back and
    // only this e-mail is written.
    auto group = grouped_peers(remote, email.id, scope == Scope::Matter, batch);
    if (!group) return std::unexpected(group.error());
    if (*group) {
        // The e-mail's own guarded write goes first, so a conflict there stops the action before a
        // peer is touched. If the peers fail afterwards this write stands, and a repeated call
        // skips it and goes on to the peers.
        if (email.handling_state != target) {
            if (auto w = set_state(remote, email, target, reason_or(reason, done ? "人工标为已完成" : "人工标为无需处理")); !w)
                return std::unexpected(w.error());
        }
        if (auto s = settle_peers(remote, **group, target); !s) return std::unexpected(s.error());
        return ActionResult{email.id, std::string(target),
                            done ? "已完成，这组往来邮件一起完成了" : "已确认无需处理，这组往来邮件一起处理了", false, std::nullopt};
    }

    if (email.handling_state == target) return unchanged(email, already);
    if (done) return write_state(remote, email, target, reason_or(reason, "人工标为已完成"), "已标为已完成");
    // "done" has already returned, so this stops only "no_action": a batch may not dismiss a
    // triaging e-mail rated, say, "fyi" and "urgent". The same action on a single e-mail goes
    // through.
    if (batch && email.handling_state == "triaging" && ai_important_but_no_action(email))
        return std::unexpected(ApiError(409, "AI 认为重要，需人工判断").with_code("needs_human"));
    return write_state(remote, email, target,
                 reason_or(reason, ai_suggests_no_action(email) ? "确认 AI 建议：无需处理" : "人工标为无需处理"), "已确认无需处理");
}

Outcome reopen(const account::remote::Remote& remote, const HandlingEmail& email, std::string_view reason) {
    if (email.handling_state == "open") return unchanged(email, "已经在待办里");
    std::string_view fallback = "改为需要处理";
    // The default reason records whether a person overrules a decision the AI made or a suggestion
    // it only offered. The two cases cannot overlap, since a suggestion needs the state
    // "triaging".
    if (email.handling_state == "no_action" && email.state_actor_type == "ai") fallback = "改为需要处理（AI 误判）";
    else if (ai_suggests_no_action(email)) fallback = "改为需要处理（没采纳 AI 的无需处理建议）";
    return write_state(remote, email, "open", reason_or(reason, fallback), "已改为需要处理，放进待办");
}

Outcome triage(const account::remote::Remote& remote, const HandlingEmail& email, std::string_view reason) {
    if (email.handling_state == "triaging") return unchanged(email, "已经在待判定里");
    return write_state(remote, email, "triaging", reason_or(reason, "移回待判定"), "已移回待判定");
}

// Whatever is not named falls to the label for "triaging"; the undo, its one caller, restores only
// "open", "done", "snoozed" or "triaging".
std::string_view state_label(std::string_view state) {
    if (state == "open") return "待办";
    if (state == "done") return "已完成";
    if (state == "snoozed") return "延后";
    return "待判定";
}

const json& metadata_member(const json& event, const char* name) {
    return member_or_null(member_or_null(event, "metadata"), name);
}

}  // namespace

std::string_view scope_name(Scope scope) { return scope == Scope::Email ? "email" : "matter"; }

json ActionResult::to_json() const {
    json out = {{"alertId", nullptr}, {"emailId", email_id}, {"notice", notice}, {"state", state}};
    if (unchanged) out["unchanged"] = true;
    if (work_changed) out["workChanged"] = *work_changed;
    return out;
}

bool ai_important_but_no_action(const HandlingEmail& email) {
    return is_one_of(email.action_type, {"fyi", "noise"}) && is_one_of(email.importance, {"high", "urgent"});
}

// Differs from `ai_important_but_no_action` in the importance and in requiring "triaging". An
// e-mail without an importance matches neither.
bool ai_suggests_no_action(const HandlingEmail& email) {
    return email.handling_state == "triaging" && is_one_of(email.action_type, {"fyi", "noise"}) &&
           is_one_of(email.importance, {"low", "medium"});
}

// Only "open" and "triaging" are taken over from before the snooze. With no previous state,
// "reply_required" leads to "open" and "fyi" to "triaging".
std::string wake_target(const std::optional<std::string>& previous, const std::optional<std::string>& action_type) {
    if (previous == "open") return "open";
    if (previous == "triaging") return "triaging";
    if (is_one_of(action_type, {"action_required", "reply_required"})) return "open";
    return "triaging";
}

// `scope` and `batch` matter only to "done" and "no_action"; the other actions ignore them and
// touch this e-mail alone.
std::expected<ActionResult, ApiError> apply_action(const account::remote::Remote& remote, const HandlingEmail& email,
                                                   std::string_view action, std::string_view reason,
                                                   std::optional<Scope> scope, bool batch) {
    if (action == "done" || action == "no_action") return settle(remote, email, action, reason, scope, batch);
    if (action == "reopen") return reopen(remote, email, reason);
    if (action == "triage") return triage(remote, email, reason);
    if (action == "undo_no_action") return undo_no_action(remote, email);
    return std::unexpected(ApiError(400, "不支持的操作"));
}

std::expected<ActionResult, ApiError> undo_no_action(const account::remote::Remote& remote, const HandlingEmail& email) {
    if (email.handling_state != "no_action") return std::unexpected(ApiError(400, "这封邮件已经不是“无需处理”了，不用撤销"));
    // The latest state event of the e-mail is read, whoever caused it, so a newer change by
    // someone else hides the caller's own and the undo is refused.
    auto event = last_state_event(remote, email.id);
    if (!event) return std::unexpected(event.error());
    const auto own = [&](const json& e) {
        const auto* to = api::http::text_member(e, "to_state");
        const auto* actor = api::http::text_member(e, "actor_type");
        const auto* who = api::http::text_member(e, "actor_profile_id");
        return to && *to == "no_action" && actor && *actor == "user" && who && *who == remote.scope.profile_id;
    };
    if (!*event || !own(**event)) return std::unexpected(ApiError(400, "只能撤销自己刚刚做的“确认无需处理”"));
    // Read once, so that the undo window and the snooze end are judged against the same instant.
    const auto at = now();
    const auto taken = parse_time(member_or_null(**event, "created_at")).value_or(at);
    // Exactly 600 seconds still passes; 600.001 seconds is refused.
    if (at - taken > kUndoWindow)
        return std::unexpected(ApiError(400, "已超过 10 分钟，不能撤销了；需要的话请改为“需要处理”"));

    const auto& from = member_or_null(**event, "from_state");
    // Views the string inside `event`, which must stay alive while `from_state` is used. A missing
    // or unknown former state leaves the default, "triaging".
    const std::string_view from_state = from.is_string() ? std::string_view(from.get_ref<const std::string&>()) : "";
    std::string restored = "triaging";
    std::string reason = kUndoReason;
    std::optional<std::string> done_source, snooze_until;
    if (from_state == "done") {
        auto done = last_state_event(remote, email.id, "done");
        if (!done) return std::unexpected(done.error());
        // The "no_action" write cleared the source on the e-mail, so it is recovered from the
        // latest event that led into "done"; without one there, "manual" is used.
        const json source = *done ? metadata_member(**done, "done_source") : json();
        restored = "done";
        done_source = source.is_string() ? source.get<std::string>() : "manual";
    } else if (from_state == "open") {
        restored = "open";
    } else if (from_state == "snoozed") {
        auto snoozed = last_state_event(remote, email.id, "snoozed");
        if (!snoozed) return std::unexpected(snoozed.error());
        const json none;
        const json& snooze_event = *snoozed ? **snoozed : none;
        // The end noted on the "no_action" event takes precedence; the last snooze event is the
        // fallback.
        auto end = parse_time(metadata_member(**event, "previous_snooze_until"));
        if (!end) end = parse_time(metadata_member(snooze_event, "snooze_until"));
        // A snooze is restored only while its end lies ahead. If it ran to 10:00, an undo at 09:55
        // snoozes the e-mail until 10:00 again, while one at 10:01 sends it where the ended snooze
        // would have, and the recorded reason says so.
        if (end && *end > at) {
            restored = "snoozed";
            snooze_until = core::util::iso_millis(*end);
        } else {
            const auto* before = api::http::text_member(snooze_event, "from_state");
            restored = wake_target(before ? std::optional<std::string>(*before) : std::nullopt, email.action_type);
            reason += "（延后已到期）";
        }
    }
    // `email` still carries "no_action", so the write fails with a conflict if the state has moved
    // since it was loaded.
    if (auto w = set_state(remote, email, restored, reason, done_source, snooze_until); !w) return std::unexpected(w.error());
    return ActionResult{email.id, restored, "已撤销，回到“" + std::string(state_label(restored)) + "”", false, std::nullopt};
}

std::expected<ActionResult, ApiError> act(const core::state::AppState& state, const account::remote::Remote& remote,
                                          std::string_view id, std::string_view action, std::string_view reason,
                                          std::optional<Scope> scope, bool batch) {
    auto q = remote.in_team();
    q.filter("id", "eq", id)
        .filter("deleted_at", "is", "null")
        .param("select", "id,handling_state,state_actor_type,action_type,importance");
    auto row = remote.row("email_messages", q);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(ApiError(404, "邮件不存在"));
    auto result = apply_action(remote, HandlingEmail::from_row(id, **row), action, reason, scope, batch);
    if (!result) return result;

    // The follow is copied under the lock and called outside it: a slow follow does not hold up
    // other requests, and one that calls `install_follow` does not deadlock on the non-recursive
    // mutex.
    Follow follow;
    {
        std::lock_guard lock(follow_mu);
        follow = follow_slot();
    }
    // Runs for unchanged results too, since only errors have returned by now. An answer of none
    // leaves the notice as it is and `work_changed` absent.
    if (follow) {
        if (auto w = follow(state, remote, result->email_id, action, result->state, reason, scope)) {
            result->notice += w->notice;
            result->work_changed = w->changed;
        }
    }
    return result;
}

// Handing back the previous follow lets a caller put it back later.
Follow install_follow(Follow follow) {
    std::lock_guard lock(follow_mu);
    return std::exchange(follow_slot(), std::move(follow));
}

}  // namespace tidepost::labels::handling
