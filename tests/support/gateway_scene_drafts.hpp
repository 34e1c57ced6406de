// AI drafting of custom plug-ins on the gateway stand-in: the workflows
// "morvane-custom-scene-draft" and "morvane-custom-scene-prompt". Both take
// only live access tokens (401 otherwise) and keep every envelope. Tests
// queue answers (an array, a text, a definition without fields, an error),
// taken one per call in order; to hold a draft until the test lets it go,
// `hold_next_draft` and then `Gateway::wait_held` / `Gateway::release`.
// With nothing queued:
// - the draft workflow drafts from its input: a name and description from
//   the prompt, the fields title, due date and amount (the last two when
//   the subjects or bodies show a date or an amount), keywords from the
//   subjects, and templates over those fields (`plain_draft`);
// - the prompt workflow answers a requirement naming the label
//   (`plain_prompt`).
#pragma once

#include "support/scripted_workflow.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace tidepost::testsupport {

class Gateway;
struct Answer;

class SceneDrafts {
public:
    explicit SceneDrafts(Gateway& gateway);
    SceneDrafts(const SceneDrafts&) = delete;
    SceneDrafts& operator=(const SceneDrafts&) = delete;

    void push_draft(Answer answer);
    void push_draft_data(nlohmann::json data);
    void push_prompt(Answer answer);
    void push_prompt_data(nlohmann::json data);
    // Holds the next call of the draft workflow before it is answered.
    void hold_next_draft();

    std::vector<nlohmann::json> draft_calls() const;
    std::vector<nlohmann::json> prompt_calls() const;

    static nlohmann::json plain_draft(const nlohmann::json& input);
    static nlohmann::json plain_prompt(const nlohmann::json& input);

private:
    Gateway& gw_;
    ScriptedWorkflow draft_;
    ScriptedWorkflow prompt_;
};

}  // namespace tidepost::testsupport
