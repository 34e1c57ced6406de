// The proposal a personal feedback chat ends in: a handling rule for the
// user's AI guidance or new descriptions of up to two labels. It travels
// through the page three times and is read again each time against a fresh
// context, so nothing in it is taken on trust: texts are cleaned and cut,
// labels must name labels the viewer can see, conflicts must name existing
// rules, and the sender domain, the labels' current texts and the guidance
// version come from the context. Also the stale-rules checks made before a
// trial or a confirmation acts.
#pragma once

#include "feedback/context_data.hpp"
#include "guidance/content/content.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tidepost::feedback {

inline constexpr std::size_t kMaxProposalLabels = 5;
inline constexpr std::size_t kMaxRewrites = 2;

struct HandlingProposal {
    std::string handling;  // "handle" or "skip"
    std::string rule;      // 1 to 300 characters
    std::string scope;     // "any" or "domain"
    std::string sender_domain;
    std::string subject_hint;
    std::vector<std::uint64_t> conflicts;
    std::optional<std::string> base_version_id;
};

struct Rewrite {
    std::string label_key;
    std::string description;
    std::string original;
};

struct LabelsProposal {
    std::vector<std::string> labels;
    std::vector<Rewrite> rewrites;
    bool no_fit = false;
};

struct Proposal {
    std::variant<HandlingProposal, LabelsProposal> v;
    const HandlingProposal* handling() const { return std::get_if<HandlingProposal>(&v); }
    const LabelsProposal* labels() const { return std::get_if<LabelsProposal>(&v); }
    nlohmann::json to_json() const;
};

// The proposal `value` makes against `context`, or none.
std::optional<Proposal> read_proposal(const nlohmann::json& value, const Context& context);

// A handling proposal's text: controls become blanks, reference markers go,
// runs of white space become one blank, trimmed, the first `max` characters.
std::string clean_feedback_text(const nlohmann::json& value, std::size_t max);
// A label description: line breaks kept (at most two in a row), other
// controls become blanks, markers go, runs of blanks become one, trimmed,
// the first 500 characters.
std::string clean_label_description(std::string_view text);
// Every run of three or more ASCII digits becomes one "#".
std::string mask_numbers(std::string_view text);
// The key of the visible label `value` names (by key, or by name ignoring case).
std::optional<std::string> resolve_label(const nlohmann::json& value, const std::vector<FeedbackLabel>& labels);
// A rule number as the page or the AI wrote it, or none.
std::optional<std::uint64_t> conflict_id(const nlohmann::json& value);
// Equal once all white space is removed.
bool same_text(std::string_view a, std::string_view b);
// The guidance example a handling proposal becomes, or none.
std::optional<guidance::content::Example> example_of_proposal(const HandlingProposal& proposal);
// Whether the "baseVersionId" the page sent is the context's active version.
bool same_rules_version(const nlohmann::json& value, const Context& context);
// Whether every rewrite's current text is the one the page was shown.
bool same_label_rules(const nlohmann::json& value, const std::vector<Rewrite>& rewrites,
                      const std::vector<FeedbackLabel>& labels);
// 409 "rules_changed".
Error rules_changed(std::string_view lang);
// `object` with every member of `value` (when an object) put in.
nlohmann::json merged(nlohmann::json object, const nlohmann::json& value);

// The answer texts of an unusable proposal.
inline constexpr Pair kPlanIncomplete{"方案不完整，请回到聊天里再说清楚", "The plan is incomplete. Please clarify it in the chat."};
inline constexpr Pair kNothingToTry{"这个方案没有可以试的规则", "This plan has no rule to try"};

}  // namespace tidepost::feedback
