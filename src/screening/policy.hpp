// The team's no-action policy: whether a screened e-mail needs no action,
// goes straight to the open work, or waits in "triaging" for a person. In
// a fixed order: notices of our own platform, an enforcement threat found by
// the AI, the team's auto no-action rules, then the AI's action type and
// importance. The policy data is read once per round and never changes
// during it; the decisions are pure.
#pragma once

#include "labels/rules/conditions.hpp"
#include "screening/analysis.hpp"
#include "screening/email.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::screening::policy {

struct Decision {
    std::string state;       // "no_action", "open" or "triaging"
    std::string actor_type;  // "system", "rule" or "ai"
    std::string reason;
    std::optional<std::string> force_reason;  // "enforcement"

    bool operator==(const Decision&) const = default;
};

struct Rule {
    std::string name;
    labels::rules::Conditions conditions;
};

inline constexpr std::string_view kPlatformReason = "平台系统通知，不建工作流";

struct Policy {
    std::vector<Rule> rules;                     // priority, then creation order; at most 200
    std::optional<std::string> platform_sender;  // trimmed, lower case
    bool auto_archive = true;

    // Claims to be a notice of our own platform: marked so at registration,
    // or sent from the platform's configured sender address. Both are
    // written by anyone.
    bool claims_platform(const email::Email& email) const;
    // A notice of our own platform: it claims so, and the receiving server
    // found a passing DKIM signature of the domain of the platform's sender
    // address (`email.dkim_pass`). Without a configured sender nothing can
    // prove a claim.
    bool is_platform_notification(const email::Email& email) const;

    // `labels`: the hand-edited labels when present, else the analysis labels.
    Decision decide(const email::Email& email, const analysis::Analysis& analysis,
                    const std::vector<std::string>& labels) const;
};

// The decision from the AI's judgement alone (action type, importance, sender).
Decision initial_decision(const Policy& policy, const email::Email& email, const analysis::Analysis& analysis);

// Whether the address is an automatic no-reply sender (noreply, do-not-reply, ...).
bool is_no_reply(std::string_view address);

}  // namespace tidepost::screening::policy
