/*
 * Passes an e-mail action on to the script kit so that the work it belongs to can follow, and
 * turns the kit's answer into a notice and a changed flag. follow_email_action supplies the real
 * kit runner to follow_email_action_with, which does the filtering and translating; install_follow
 * registers the former with the handling code.
 */
#include "works/follow.hpp"

#include "core/logging.hpp"
#include "core/rt.hpp"
#include "works/kit/call.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::works {

using nlohmann::json;

// No value means there is nothing to report: a scope that is not personal, an action outside the
// four, or a null answer from the kit. A kit failure does return a value, with the fixed notice
// and changed false.
std::optional<labels::handling::WorkFollow> follow_email_action_with(
    const FollowKit& kit, const core::state::AppState& state, const account::remote::Remote& remote,
    std::string_view email_id, std::string_view action, std::string_view result_state, std::string_view reason,
    std::optional<labels::handling::Scope> scope) {
    if (!remote.scope.personal) return std::nullopt;
    if (action != "done" && action != "reopen" && action != "no_action" && action != "undo_no_action") return std::nullopt;
    const json input = {
        {"emailId", email_id},
        {"scope", {{"organizationId", remote.scope.organization_id}, {"teamId", remote.scope.team_id}}},
        {"action", action},
        {"state", result_state},
        {"profileId", remote.scope.profile_id},
        {"reason", reason.empty() ? json() : json(reason)},
        {"handlingScope", scope ? json(labels::handling::scope_name(*scope)) : json()},
    };
    // An empty reason and a missing handling scope reach the kit as null, not as empty strings.
    auto answer = kit(state, remote, input);
    if (!answer) {
        core::logging::write("[WORKS] 邮件改了状态，跟着改工作没跑起来 {}：{}", email_id, answer.error());
        return labels::handling::WorkFollow{std::string(kFollowFailed), false};
    }
    if (answer->is_null()) return std::nullopt;
    // Only a JSON true counts; a missing member means unchanged.
    const bool changed = api::http::member_or_null(*answer, "changed") == true;
    // An answer of {"step": "claim", "changed": false} wakes the processing loop; a claim that did
    // change something does not.
    if (api::http::member_or_null(*answer, "step") == "claim" && !changed && state.process_wake)
        state.process_wake->raise();
    const auto* notice = api::http::text_member(*answer, "notice");
    return labels::handling::WorkFollow{notice ? *notice : std::string(), changed};
}

std::optional<labels::handling::WorkFollow> follow_email_action(
    const core::state::AppState& state, const account::remote::Remote& remote, std::string_view email_id,
    std::string_view action, std::string_view result_state, std::string_view reason,
    std::optional<labels::handling::Scope> scope) {
    auto kit = [](const core::state::AppState& s, const account::remote::Remote& r, const json& input) {
        return kit::call(kit::Host(s, r.credentials(), kit::program_services()), "followEmail", {input});
    };
    return follow_email_action_with(kit, state, remote, email_id, action, result_state, reason, scope);
}

void install_follow() { labels::handling::install_follow(follow_email_action); }

}  // namespace tidepost::works
