// One AI workflow of the gateway stand-in played from a script: it takes
// only live access tokens (401 "SESSION_INVALID" otherwise), answers what a
// test queued, one answer per call in order, and with nothing queued the
// plain answer its owner makes of the envelope's input; every envelope it
// received is kept for the test to read.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tidepost::testsupport {

class Gateway;
struct Answer;

class ScriptedWorkflow {
public:
    // The "data" of the plain answer for an envelope's "input".
    using Plain = std::function<nlohmann::json(const nlohmann::json& input)>;

    // Registers `name` on `gateway` (which must outlive this).
    ScriptedWorkflow(Gateway& gateway, std::string name, Plain plain);
    ~ScriptedWorkflow();
    ScriptedWorkflow(const ScriptedWorkflow&) = delete;
    ScriptedWorkflow& operator=(const ScriptedWorkflow&) = delete;

    // Queues an answer as it stands.
    void push(Answer answer);
    // Queues {"success": true, "data": data}.
    void push_data(nlohmann::json data);
    // The envelopes received, oldest first.
    std::vector<nlohmann::json> calls() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tidepost::testsupport
