// The three writes of a team confirmation, each with its own checks, notes
// and outcome word: the e-mail's label correction (reusing or creating a
// label in the same server call), the team's assignment rule (created, or
// given the e-mail's labels), and the guidance example that carries an
// importance or handling rule into the team's draft. A repeated
// confirmation finds what the first one wrote and adds nothing twice.
#pragma once

#include "account/remote.hpp"
#include "feedback/team_context.hpp"
#include "feedback/team_request.hpp"
#include "guidance/content/content.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::feedback::team_feedback {

inline constexpr std::size_t kMaxExamples = 20;
inline constexpr std::size_t kMaxRuleKeys = 50;
inline constexpr std::size_t kCorrectionInstructionUnits = 500;

// What the server reports about one label correction.
struct Correction {
    bool email_changed = false;
    std::vector<std::string> previous_labels;
    std::optional<std::vector<std::string>> labels;
    std::int64_t evidence_count = 0;
};

// The reply members of the two correcting functions.
Correction correction_of_created(const nlohmann::json& reply);
Correction correction_of_applied(const nlohmann::json& reply);

// Sets the e-mail's labels to `keys` (repeats dropped) with `instruction`
// as evidence, through "apply_email_label_correction_with_evidence".
std::expected<Correction, Error> apply_correction(const account::remote::Remote& remote, std::string_view email_id,
                                                  const std::vector<std::string>& keys, std::string_view instruction);

// The label-correction step: the corrected labels and count, the
// classification outcome and its notes.
struct Corrected {
    std::optional<std::vector<std::string>> labels;
    std::int64_t evidence_count = 0;
};
std::expected<Corrected, Error> correct_labels(const account::remote::Remote& remote, const ConfirmRequest& request,
                                               const std::vector<std::string>& requested, const Chat& chat, bool manager,
                                               Outcomes& outcomes, std::string_view lang);

// The guidance example of a request, checked against the team's draft
// before anything is written (400, 409, 409 "examples_full").
std::expected<guidance::content::Example, Error> prepare_example(const account::remote::Remote& remote,
                                                                 const nlohmann::json& body, const ConfirmRequest& request,
                                                                 const Chat& chat, std::string_view lang);
// Adds the example to the draft (one retry on a changed draft): true when it
// is there now, false when it could not be added.
std::expected<bool, Error> append_example(const account::remote::Remote& remote, const guidance::content::Example& example);
std::expected<void, Error> guidance_audit(const account::remote::Remote& remote, std::string_view version_id,
                                          nlohmann::json details);

// The assignment-rule step.
std::expected<void, Error> assign_rule(const account::remote::Remote& remote, bool manager, const ConfirmRequest& request,
                                       const std::vector<std::string>& labels, const Chat& chat, Outcomes& outcomes,
                                       bool& workflow_applied);
// A sorted copy (bytes ascending), repeats kept.
std::vector<std::string> same_keys(std::vector<std::string> keys);
// The new rule's priority: 10 with no integer priority, else the smallest
// less 10, not below 0.
std::int64_t front_priority(const std::vector<Flow>& flows);
// Writes the audit row of a rule change; false (logged) when it failed.
bool workflow_audit(const account::remote::Remote& remote, std::string_view action, std::string_view rule_id,
                    const nlohmann::json& details);

}  // namespace tidepost::feedback::team_feedback
