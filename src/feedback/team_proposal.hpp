// The readers of the team feedback chat's AI answer: the issue type the
// user's own words point at, the reply with its quick replies, and the team
// proposal (labels of the catalogue the caller sees, a new label, a rule to
// keep, add to or create, and up to three instructions), cleaned, split and
// checked so that nothing reaches the page that the confirmation could not
// apply. Pure: bytes in, JSON out, no server access.
#pragma once

#include "feedback/team_context.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tidepost::feedback::team_feedback {

inline constexpr std::size_t kMaxLabels = 5;
inline constexpr std::size_t kInstructionChars = 300;
inline constexpr std::size_t kSubjectHintChars = 200;
inline constexpr std::size_t kNewLabelNameUnits = 20;
inline constexpr std::size_t kNewLabelDescriptionUnits = 500;
inline constexpr std::size_t kRuleNameUnits = 40;
inline constexpr std::size_t kReplyUnits = 400;
inline constexpr std::size_t kQuickReplies = 4;
inline constexpr std::size_t kQuickReplyUnits = 16;

// The seven patterns of the team chat (compiled once, on first use).
enum class Asks { Classification, ImportanceAction, Workflow, Several, Split, SplitClassification, SplitWorkflow };
bool matches(Asks pattern, std::string_view text);

// "classification", "importance_action", "workflow" or "mixed" from the
// user turns of the normalised messages.
std::string infer_issue_type(const nlohmann::json& messages);

// A mixed rule text as (classification, importance and handling, assignment).
struct SplitRule {
    std::string classification;
    std::string importance_action;
    std::string workflow;
};
SplitRule split_legacy_mixed(std::string_view rule);

// The team proposal the AI's `proposal` makes against `chat`, or none.
std::optional<nlohmann::json> read_proposal(const nlohmann::json& proposal, const Chat& chat, std::string_view issue_type);

// {"reply", "replies", "proposal"} from the workflow's data.
nlohmann::json read_reply(const nlohmann::json& data, const Chat& chat, std::string_view issue_type);

}  // namespace tidepost::feedback::team_feedback
