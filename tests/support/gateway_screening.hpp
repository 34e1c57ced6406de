// AI screening on the gateway stand-in: the shared screening queue
// `email_ai_jobs` (integer ids counting up, one row per e-mail, new rows
// "pending" with no attempts), the screening columns of `email_messages`,
// the tables the round context and the late attachment re-screen read, the
// server function "organization_app_enabled", and the workflow
// "morvane-email-screening" (`ScreeningService`).
//
// The label classification service on the gateway stand-in: the operation
// "desktop-zul-classify". A call needs an access token in its body (else
// 401 SESSION_INVALID, as the gateway answers). Tests queue scripted
// answers, taken one per call in order; with none queued the service picks
// the first enabled label of the space (`email_labels` of the body's
// "space_id", by sort order) whose name appears in the subject, ignoring
// ASCII case, with probability 0.9, else answers {"success": false, "code":
// "ZUL_NO_MATCH"}.
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::testsupport {

// How a workflow of the stand-alone stand-in answers beyond its built-in
// answer, as a seed or the command line gives it: each call first waits
// `delay`; the first `rate_limited` calls are answered 429 AI_RATE_LIMITED
// (with Retry-After); then the queued `answers` go out one per call; after
// them every call gets `fixed` when set, else the built-in answer.
// `work_for` (screening only) are subject words: the built-in answer of a
// personal space's e-mail whose subject holds one calls for action and
// carries a work item (the demo's business mail becomes works).
struct WorkflowScript {
    std::chrono::milliseconds delay{0};
    std::size_t rate_limited = 0;
    std::vector<Answer> answers;
    std::optional<Answer> fixed;
    std::vector<std::string> work_for;
};
// What a service answers beyond its built-in answer, under its service's
// lock: the script's delay, rate-limited calls, queued answers and fixed
// answer.
struct ScriptedAnswers {
    std::chrono::milliseconds delay{0};
    std::size_t rate_limited = 0;
    std::deque<Answer> queue;
    std::optional<Answer> fixed;

    // Takes on a script (its delay replaces the delay; its answers join the queue).
    void apply(const WorkflowScript& s);
    // The answer of the next call; none for the built-in one.
    std::optional<Answer> next();
};
// Reads {"delayMs": n, "rateLimited": n, "answers": [{"status", "body"}],
// "fixed": {"status", "body"}, "workFor": ["word"]} (every member optional);
// the error says which member is wrong.
std::expected<WorkflowScript, std::string> read_workflow_script(const nlohmann::json& spec);
// The gateway's answer to a call the AI service turned away for now.
Answer rate_limited_answer();

// The screening queue's key and defaults, and
// "organization_app_enabled" (true when the organisation has an enabled
// `organization_app_purchases` row of the app).
void serve_screening(Gateway& gateway);

// The built-in screening analysis of a workflow call's body: importance
// "medium", action type "fyi", no labels; but the first example line of the
// guidance text it was given ("N. 发件域 {domain}…") that names the sender's
// domain decides the action type and the importance it names.
nlohmann::json guided_analysis(const nlohmann::json& body);
// `guided_analysis`, and for an e-mail whose subject holds one of
// `work_for` (ASCII case ignored): action "action_required" in every space,
// and, when the call asks for a work item (a personal space's), the work
// item {"title": the subject, "nextStep": "按邮件办理", "dueDate": three
// days after `today`}.
nlohmann::json screening_analysis(const nlohmann::json& body, const std::vector<std::string>& work_for,
                                  std::chrono::sys_days today);

// The workflow "morvane-email-screening". Tests queue answers, taken one per
// call in order; with none queued the workflow answers `guided_analysis`. Every answer can be
// delayed, and the service counts the calls in flight at once.
class ScreeningService {
public:
    explicit ScreeningService(Gateway& gateway);
    ~ScreeningService();
    ScreeningService(const ScreeningService&) = delete;
    ScreeningService& operator=(const ScreeningService&) = delete;

    // Queues an answer as it stands.
    void push(Answer answer);
    // Queues {"success": true, "data": data}.
    void push_data(nlohmann::json data);
    // Queues {"success": false, "code": code, "message": message} with `status`.
    void push_error(std::string code, std::string message, int status);
    // Each call waits this long before it answers.
    void set_delay(std::chrono::milliseconds delay);
    // Takes on a script (its delay replaces the delay; its answers join the
    // queue; its work words replace the work words).
    void apply(const WorkflowScript& script);
    // The envelopes received, oldest first.
    std::vector<nlohmann::json> calls() const;
    // The most calls that were answered at the same time.
    std::size_t most_in_flight() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

class ZulService {
public:
    // Registers the operation on `gateway` (which must outlive this).
    explicit ZulService(Gateway& gateway);
    ~ZulService();
    ZulService(const ZulService&) = delete;
    ZulService& operator=(const ZulService&) = delete;

    // Queues an answer as it stands.
    void push(Answer answer);
    // Queues a successful answer {"success": true, "data": {"classification":
    // {"key", "probability"?, "confidence"?}}, "min_confidence"?}; members
    // given as JSON null are left out.
    void push_key(nlohmann::json key, nlohmann::json probability = 0.9, nlohmann::json confidence = nullptr,
                  nlohmann::json min_confidence = nullptr);
    // Queues {"success": false, "code": code}, without "code" when none.
    void push_failure(std::optional<std::string> code, int status = 200);
    // Takes on a script: a delay before each answer, rate-limited calls,
    // queued answers and a fixed answer in place of the rule.
    void apply(const WorkflowScript& script);
    // While on, every call is answered 503 {"success": false, "code":
    // "ZUL_UNAVAILABLE"} (the classifier out of reach), queued answers kept.
    void set_unreachable(bool on);
    // The bodies of the calls received, oldest first.
    std::vector<nlohmann::json> calls() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tidepost::testsupport
