// Label AI on the gateway stand-in: the workflows "morvane-label-classify"
// (one typed sample mail against the catalogue) and "morvane-label-relabel"
// (a batch of stored e-mails), both reached through the AI envelope, and
// what relabelling needs of screening on the server (`serve_screening`:
// the app switch "organization_app_enabled" and the queue `email_ai_jobs`).
// Tests queue scripted answers per workflow, taken one per call in order;
// with none queued a workflow picks the
// enabled labels it was given whose name appears in the subject (or, for
// the classify workflow, the body), ignoring ASCII case. Whether the
// organisation may pay is the `teams` row (`pay_for`) and its credit
// (`Accounts::set_credit`).
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tidepost::testsupport {

class LabelAiService {
public:
    static constexpr const char* kClassify = "morvane-label-classify";
    static constexpr const char* kRelabel = "morvane-label-relabel";

    // Registers both workflows and the screening tables on `gateway` (which
    // must outlive this).
    explicit LabelAiService(Gateway& gateway);
    ~LabelAiService();
    LabelAiService(const LabelAiService&) = delete;
    LabelAiService& operator=(const LabelAiService&) = delete;

    // Queues an answer of `workflow` as it stands.
    void push(const std::string& workflow, Answer answer);
    // Queues {"success": true, "data": data}.
    void push_data(const std::string& workflow, nlohmann::json data);
    // Queues {"success": false, "code": code} with `status`.
    void push_error(const std::string& workflow, std::string code, int status);
    // The envelopes `workflow` received, oldest first.
    std::vector<nlohmann::json> calls(const std::string& workflow) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The active `teams` row through which `organization_id` pays for the AI use of `team_id`.
void pay_for(Gateway& gateway, const std::string& team_id, const std::string& organization_id);
// Switches the smart-classification app of the organisation on or off.
void set_sorting(Gateway& gateway, const std::string& organization_id, bool enabled);

}  // namespace tidepost::testsupport
