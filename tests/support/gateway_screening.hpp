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

#include <memory>
#include <optional>
#include <string>

namespace tidepost::testsupport {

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
