// AI-drafted mail workflows on the gateway stand-in: the shared store of
// the last suggestion per team and label (`mail_workflow_suggestions`, one
// row per team and label key, a second insert refused as a duplicate; the
// server fills `created_at` and `updated_at` when a row lacks them) and the
// AI workflow "morvane-mail-workflow-suggest". The workflow takes only live
// access tokens (401 otherwise); tests queue answers, taken one per call in
// order; with none queued it proposes the focus label for the first member
// of its input, on "auto", with a reply and two quick replies. Fault
// switches make the store's next update change no row or its next insert
// clash, as when another desktop writes the same row at the same moment.
#pragma once

#include "support/scripted_workflow.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tidepost::testsupport {

class Gateway;
struct Answer;

class WorkflowSuggestions {
public:
    explicit WorkflowSuggestions(Gateway& gateway);
    ~WorkflowSuggestions();
    WorkflowSuggestions(const WorkflowSuggestions&) = delete;
    WorkflowSuggestions& operator=(const WorkflowSuggestions&) = delete;

    // Queues an answer as it stands.
    void push(Answer answer);
    // Queues {"success": true, "data": data}.
    void push_data(nlohmann::json data);
    // Queues a ready suggestion of `label_keys` for `assignee`.
    void push_ready(std::string assignee, std::vector<std::string> label_keys, std::string notify_via = "auto");
    // The envelopes received, oldest first.
    std::vector<nlohmann::json> calls() const;

    // The answer given when nothing is queued, for an envelope's input.
    static nlohmann::json plain_answer(const nlohmann::json& input);

    // The next `times` updates of the store answer no changed row (and
    // change nothing); the next `times` inserts answer 409 "23505".
    void miss_updates(int times);
    void clash_inserts(int times);

private:
    Gateway& gw_;
    ScriptedWorkflow workflow_;
};

}  // namespace tidepost::testsupport
