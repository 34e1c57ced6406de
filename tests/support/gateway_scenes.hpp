// Custom plug-ins and their AI extraction on the gateway stand-in: the four
// plug-in tables (`user_scenes`, `user_scene_versions`,
// `organization_user_scene_enables`, `team_user_scene_enables`) with their
// unique keys, and the three extraction workflows "morvane-bill-extraction",
// "morvane-trip-extraction" and "morvane-custom-extraction"
// (`Extractions`). Tests queue answers per workflow, taken one per call in
// order; with none queued a workflow answers {"success": true, "data": {}}
// (nothing found in the e-mail), unless told to read the input (the demo).
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tidepost::testsupport {

// The unique keys of the plug-in tables.
void serve_user_scenes(Gateway& gateway);

class Extractions {
public:
    // Registers the three workflows on `gateway` (which must outlive this).
    explicit Extractions(Gateway& gateway);
    ~Extractions();
    Extractions(const Extractions&) = delete;
    Extractions& operator=(const Extractions&) = delete;

    // Queues an answer of `workflow` as it stands.
    void push(const std::string& workflow, Answer answer);
    // Queues {"success": true, "data": data}.
    void push_data(const std::string& workflow, nlohmann::json data);
    // Queues {"success": false, "code": code, "message": message} with `status`.
    void push_error(const std::string& workflow, std::string code, std::string message, int status);
    // With nothing queued, answer from the input instead (the demo): a
    // bill's "amountDue" (the first amount after "应还" or "Amount due",
    // in CNY) and "dueDate" (the first YYYY-MM-DD of the body), the bank
    // from the subject's first word; a trip's "flightNumber" and "date";
    // a plug-in's text fields the subject, its date fields the first date
    // and its money fields the first amount.
    void answer_from_input(bool on);
    // The envelopes `workflow` received, oldest first.
    std::vector<nlohmann::json> calls(const std::string& workflow) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tidepost::testsupport
