// The rule suggestions of labels on the gateway stand-in: the tables
// `email_label_rule_suggestions` and `email_label_rule_suggestion_evidence`
// with every column the client reads, and the evidence a label correction
// files: one row under the open ("pending") suggestion of each label the
// correction took the e-mail from or put it into (a suggestion at revision 0
// is made when the label has none), moving its `evidence_updated_at`.
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tidepost::testsupport {

// Declares both tables on `gateway`.
void serve_rule_suggestions(Gateway& gateway);

// Files the evidence of one correction of `email_id` in the space of `args`
// ("p_organization_id", "p_team_id", "p_instruction", "p_actor_profile_id").
void file_rule_evidence(Gateway& gateway, const nlohmann::json& args, const std::string& email_id,
                        const std::vector<std::string>& source, const std::vector<std::string>& target);

}  // namespace tidepost::testsupport
