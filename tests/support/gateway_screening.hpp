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
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::testsupport {

// Declares the screening tables and columns and serves
// "organization_app_enabled" (true when the organisation has an enabled
// `organization_app_purchases` row of the app).
void serve_screening(Gateway& gateway);

// The workflow "morvane-email-screening". Tests queue answers, taken one per
// call in order; with none queued the workflow answers a plain analysis
// (importance "medium", action type "fyi", no labels). Every answer can be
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
    // The bodies of the calls received, oldest first.
    std::vector<nlohmann::json> calls() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tidepost::testsupport
