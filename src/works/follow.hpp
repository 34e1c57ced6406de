// A work follows an action on one of its e-mails, in the personal space:
// marking the e-mail done completes the work, marking it as needing no
// action dismisses it, bringing it back reopens a closed work or claims an
// e-mail that has no work yet. The decision and the writes are the script
// kit's (entry followEmail); this module decides whether to ask it, turns
// its answer into the notice the handling action appends to its own, and
// wakes the processing loop when a claim could only be queued.
#pragma once

#include "account/remote.hpp"
#include "core/state.hpp"
#include "labels/handling/machine.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::works {

inline constexpr std::string_view kFollowFailed = "，所属工作没跟着变，请到工作台处理";

// Runs the kit entry followEmail with its one input object.
using FollowKit = std::function<std::expected<nlohmann::json, std::string>(
    const core::state::AppState&, const account::remote::Remote&, const nlohmann::json& input)>;

// The follow of one handling action; never fails.
std::optional<labels::handling::WorkFollow> follow_email_action(
    const core::state::AppState& state, const account::remote::Remote& remote, std::string_view email_id,
    std::string_view action, std::string_view result_state, std::string_view reason,
    std::optional<labels::handling::Scope> scope);
// The same through another kit runner (tests).
std::optional<labels::handling::WorkFollow> follow_email_action_with(
    const FollowKit& kit, const core::state::AppState& state, const account::remote::Remote& remote,
    std::string_view email_id, std::string_view action, std::string_view result_state, std::string_view reason,
    std::optional<labels::handling::Scope> scope);

// Hands the follow to the handling-state machine.
void install_follow();

}  // namespace tidepost::works
