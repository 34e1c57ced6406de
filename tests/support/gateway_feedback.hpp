// The personal feedback chat on the gateway stand-in: the AI workflow
// "morvane-personal-feedback-chat" played from its input (a question on the
// first user turn, a proposal from the second on, with scripted answers and
// hostile answers for the tests) and the two server functions that publish
// a confirmed proposal: "publish_personal_guidance_rule" (a new active
// guidance version, the old one archived, the draft synced by id and
// revision, "base_changed" / "draft_changed" when either moved, the seed
// kept and matching recent mail queued for screening again) and
// "apply_personal_label_rule" (new label descriptions when every original
// still stands, "rules_changed" otherwise). The team chat workflow
// "morvane-feedback-chat" is played from what the user's turns say is
// wrong: a question only while nothing is named yet, then a proposal of
// what was named (a label the e-mail lacks, an importance rule, a rule to
// create, or all three for several areas).
#pragma once

#include "support/scripted_workflow.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tidepost::testsupport {

class Gateway;
struct Answer;

class FeedbackChats {
public:
    explicit FeedbackChats(Gateway& gateway);
    ~FeedbackChats();
    FeedbackChats(const FeedbackChats&) = delete;
    FeedbackChats& operator=(const FeedbackChats&) = delete;

    // Queues an answer of the personal chat workflow as it stands.
    void push(Answer answer);
    void push_data(nlohmann::json data);
    // The envelopes the personal chat workflow received, oldest first.
    std::vector<nlohmann::json> calls() const;

    // The answer given when nothing is queued, for an envelope's input.
    static nlohmann::json plain_answer(const nlohmann::json& input);

    // The team chat workflow: queued answers, the envelopes it received and
    // its plain answer.
    void push_team(Answer answer);
    void push_team_data(nlohmann::json data);
    std::vector<nlohmann::json> team_calls() const;
    static nlohmann::json team_answer(const nlohmann::json& input);

    // Hostile answers: "prose" (data that is only text), "error" (an AI
    // error code), "huge" (a 5 MB reply), "labels" (a proposal naming
    // 10,000 labels), "deep" (a proposal nested 200,000 deep).
    static Answer hostile(const std::string& kind);

    // The seeds the two functions were given, oldest first.
    std::vector<nlohmann::json> seeds() const;

    struct Kept {
        std::mutex mu;
        std::vector<nlohmann::json> seeds;
    };

private:
    ScriptedWorkflow personal_;
    ScriptedWorkflow team_;
    std::shared_ptr<Kept> kept_;
};

}  // namespace tidepost::testsupport
