// Outgoing mail on the gateway stand-in: the table `sent_email_messages`
// (the server fills `created_at`) and the AI workflow "morvane-reply-draft".
// The workflow takes only live access tokens (401 otherwise); tests queue
// answers, taken one per call in order; with none queued it answers a plain
// draft that greets the sender and names the subject.
#pragma once

#include "support/scripted_workflow.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tidepost::testsupport {

class Gateway;
struct Answer;

class ReplyDraftService {
public:
    explicit ReplyDraftService(Gateway& gateway);
    ~ReplyDraftService();
    ReplyDraftService(const ReplyDraftService&) = delete;
    ReplyDraftService& operator=(const ReplyDraftService&) = delete;

    // Queues an answer as it stands.
    void push(Answer answer);
    // Queues {"success": true, "data": {"draft": draft, "note": note}}.
    void push_draft(std::string draft, std::string note);
    // Queues a draft of blanks only, which the program refuses.
    void push_blank();
    // Queues the answer of an organisation whose AI credit is used up (402).
    void push_credit_used_up();
    // The envelopes received, oldest first.
    std::vector<nlohmann::json> calls() const;

    // The plain draft answered when nothing is queued.
    static std::string plain_draft(const nlohmann::json& input);

private:
    ScriptedWorkflow workflow_;
};

}  // namespace tidepost::testsupport
