// Label design on the gateway stand-in:
// - the AI workflows "morvane-label-suggestion" (a first catalogue proposal
//   from sample mail) and "morvane-label-catalog-adjust" (one structure chat
//   turn), reached through the AI envelope. Tests queue answers per workflow,
//   taken one per call in order; with none queued, the proposal groups the
//   samples by business words found in their subjects (answered under
//   "groups"), and a chat turn reads the last user message: naming two
//   labels and "合并" / "merge" merges the first into the second; naming
//   labels and "归到" / "放到" / "group" puts them under the group named in
//   「」 (an existing top-level label of that name, else a new one); anything
//   else is a turn that is not ready and asks how to go on;
// - the server function "apply_email_label_structure_adjustment" over
//   `email_labels`, `email_messages` and `audit_logs`, all or nothing (see
//   tests/support/README.md for its checks and reply).
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tidepost::testsupport {

class LabelDesignService {
public:
    static constexpr const char* kSuggest = "morvane-label-suggestion";
    static constexpr const char* kAdjust = "morvane-label-catalog-adjust";

    // Registers both workflows on `gateway` (which must outlive this).
    explicit LabelDesignService(Gateway& gateway);
    ~LabelDesignService();
    LabelDesignService(const LabelDesignService&) = delete;
    LabelDesignService& operator=(const LabelDesignService&) = delete;

    // Queues an answer of `workflow` as it stands.
    void push(const std::string& workflow, Answer answer);
    // Queues {"success": true, "data": data}.
    void push_data(const std::string& workflow, nlohmann::json data);
    // Queues {"success": false, "code": code} with `status`.
    void push_error(const std::string& workflow, std::string code, int status);
    // The envelopes `workflow` received, oldest first.
    std::vector<nlohmann::json> calls(const std::string& workflow) const;

    // Scripted answers: the proposal under "groups" or under "suggestions",
    // a chat turn that is not ready, and a ready turn whose operations are
    // valid and invalid ones mixed (against a catalogue holding `key`).
    static nlohmann::json groups_answer();
    static nlohmann::json suggestions_answer();
    static nlohmann::json not_ready_turn();
    static nlohmann::json mixed_turn(const std::string& key);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// "apply_email_label_structure_adjustment" on `gateway`, over the label and
// mail tables (served by `serve_labels`). It runs under the gateway's write
// lock from its first read to its last write, as one server transaction;
// `while_applying` runs in the middle of each apply that goes through, once
// its changes are worked out and before they are written (a test sends a
// concurrent write from there).
void serve_label_design(Gateway& gateway, std::function<void()> while_applying = {});
// The same server function called directly: applies the list or nothing,
// and gives its reply.
nlohmann::json apply_structure_adjustment(Gateway& gateway, const nlohmann::json& args,
                                          const std::function<void()>& while_applying = {});

}  // namespace tidepost::testsupport
