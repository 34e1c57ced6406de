// The handling-state machine: the one place where a member's handling
// action ("done", "no_action", "reopen", "triage", "undo_no_action") moves
// an e-mail between the handling states, optionally over the unsettled rest
// of its conversation, with the undo of the member's own "no_action" within
// 600 seconds, and the follow of the e-mail's work. Entered by the state
// route, batch handling, the feedback chats and the trash's restore.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "labels/handling/writes.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::labels::handling {

// How long after a member's own "no_action" its undo is accepted.
inline constexpr std::chrono::seconds kUndoWindow{600};

// The handling scope a member may choose for "done" and "no_action".
enum class Scope { Email, Matter };
// "email" or "matter".
std::string_view scope_name(Scope scope);

// The outcome of one handling action.
struct ActionResult {
    std::string email_id;
    std::string state;       // after the action; the current state when nothing changed
    std::string notice;      // with the works notice appended
    bool unchanged = false;  // nothing was written: the e-mail already was in the state
    std::optional<bool> work_changed;  // absent when the works follow answered nothing

    // {"alertId": null, "emailId", "notice", "state"}, plus "unchanged"
    // (only when true) and "workChanged" (when known).
    nlohmann::json to_json() const;
};

// The AI rated the e-mail as needing no action though important: action
// type "fyi" or "noise" with importance "high" or "urgent".
bool ai_important_but_no_action(const HandlingEmail& email);
// The AI suggests no action: triaging, "fyi" or "noise", "low" or "medium".
bool ai_suggests_no_action(const HandlingEmail& email);

// Where an e-mail goes when a snooze it would return to has ended: back to
// "open" or "triaging" as before the snooze, else by the AI's action type.
std::string wake_target(const std::optional<std::string>& previous, const std::optional<std::string>& action_type);

// The state machine's step for a loaded e-mail (every action but the undo).
// An empty reason is replaced by the branch's default reason.
std::expected<ActionResult, api::http::ApiError> apply_action(const account::remote::Remote& remote,
                                                              const HandlingEmail& email, std::string_view action,
                                                              std::string_view reason, std::optional<Scope> scope,
                                                              bool batch);

// Restores the state before the caller's own latest "no_action" when it was
// taken at most 600 seconds ago.
std::expected<ActionResult, api::http::ApiError> undo_no_action(const account::remote::Remote& remote,
                                                                const HandlingEmail& email);

// Loads the e-mail of the caller's space (404 "邮件不存在"), applies the
// action (400 "不支持的操作" for any other text) and lets the e-mail's work
// follow. `batch` refuses conversations with unsettled peers and "no_action"
// on a triaging e-mail the AI rated important.
std::expected<ActionResult, api::http::ApiError> act(const core::state::AppState& state,
                                                     const account::remote::Remote& remote, std::string_view id,
                                                     std::string_view action, std::string_view reason,
                                                     std::optional<Scope> scope, bool batch);

// The works' follow of a handling action, handed over by the works
// subsystem at start-up: a notice (beginning with its own separator) and
// whether the work changed, or none. Never fails its caller. Without one
// installed the follow answers none.
struct WorkFollow {
    std::string notice;
    bool changed = false;
};
using Follow = std::function<std::optional<WorkFollow>(
    const core::state::AppState& state, const account::remote::Remote& remote, std::string_view email_id,
    std::string_view action, std::string_view result_state, std::string_view own_reason, std::optional<Scope> scope)>;
// Installs `follow`; gives back the one installed before.
Follow install_follow(Follow follow);

}  // namespace tidepost::labels::handling
