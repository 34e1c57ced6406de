// The rule suggestions of labels on the gateway stand-in: the tables
// `email_label_rule_suggestions` and `email_label_rule_suggestion_evidence`
// with every column the client reads, and the evidence a label correction
// files: one row under the open ("pending") suggestion of each label the
// correction took the e-mail from or put it into (a suggestion at revision 0
// is made when the label has none), moving its `evidence_updated_at`;
// the server functions that save a rule draft under the version it was
// built on ("save_email_label_rule_suggestion_generation") and decide on a
// suggestion ("accept_email_label_rule_suggestion_with_edits",
// "reject_email_label_rule_suggestion"); and the rule chat's AI workflow
// "morvane-label-rule-optimize", played from a script (see
// tests/support/README.md for the choices the server leaves open).
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tidepost::testsupport {

// Registers the three server functions on `gateway`.
void serve_rule_suggestions(Gateway& gateway);

// The server functions called directly: the reply each gives.
nlohmann::json save_rule_generation(Gateway& gateway, const nlohmann::json& args);
nlohmann::json accept_rule_suggestion(Gateway& gateway, const nlohmann::json& args);
nlohmann::json reject_rule_suggestion(Gateway& gateway, const nlohmann::json& args);

// The rule chat's workflow. Tests queue answers, taken one per call in
// order; with none queued, a turn whose last user message asks for a draft
// ("草稿", "生成", "draft") answers a ready draft for the focus label built
// from the evidence (the subjects of e-mails the label gained as examples),
// and any other turn asks whether to draft one.
class RuleOptimizeService {
public:
    static constexpr const char* kWorkflow = "morvane-label-rule-optimize";

    // Registers the workflow on `gateway` (which must outlive this).
    explicit RuleOptimizeService(Gateway& gateway);
    ~RuleOptimizeService();
    RuleOptimizeService(const RuleOptimizeService&) = delete;
    RuleOptimizeService& operator=(const RuleOptimizeService&) = delete;

    // Queues an answer as it stands.
    void push(Answer answer);
    // Queues {"success": true, "data": data}.
    void push_data(nlohmann::json data);
    // The envelopes received, oldest first.
    std::vector<nlohmann::json> calls() const;

    // Scripted answers: a question back, a ready draft for `key`, the same
    // draft with a structure issue given as text, and an answer that is not
    // ready although it carries a draft.
    static nlohmann::json question();
    static nlohmann::json ready_draft(const std::string& key, nlohmann::json examples = nlohmann::json::array());
    static nlohmann::json structure_issue(const std::string& key);
    static nlohmann::json not_ready(const std::string& key);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Files the evidence of one correction of `email_id` in the space of `args`
// ("p_organization_id", "p_team_id", "p_instruction", "p_actor_profile_id").
void file_rule_evidence(Gateway& gateway, const nlohmann::json& args, const std::string& email_id,
                        const std::vector<std::string>& source, const std::vector<std::string>& target);

}  // namespace tidepost::testsupport
