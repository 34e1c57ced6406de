// The analytics service behind the workflow "analytics-collect" on the
// gateway stand-in. A batch with "access_token" needs a live sign-in (the
// same token as the bearer); one without needs "client_key" equal to the
// stand-in's key and "install_id", and the service takes only the two
// anonymous events from it (others come back in "rejected"). A batch of
// more than 50 events is refused 400 "too_many_events". Otherwise the
// answer is 202 {"accepted": n, "rejected": [...]}. Tests may script the
// next answers, and every batch received is kept, answered or not.
// Loopback control routes for tests that run the stand-in as a program:
// "GET /control/analytics" gives {"batches": [...]} and
// "POST /control/analytics" with {"failing": true|false} makes every batch
// answer 503 until turned off.
#pragma once

#include "support/gateway.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::testsupport {

class AnalyticsCollect {
public:
    // `accepts` says whether an access token is a live sign-in.
    AnalyticsCollect(Gateway& gateway, std::function<bool(const std::string& token)> accepts);
    ~AnalyticsCollect();

    // The client key anonymous batches must carry.
    static constexpr const char* kClientKey = "pk_tide_0123456789abcdef0123456789abcdef0123456789abcdef";

    // The next batches get these answers, one each, in order.
    void script(std::vector<Answer> answers);
    // Every batch body received, in arrival order.
    std::vector<nlohmann::json> batches() const;
    // The events of every batch received, in order.
    std::vector<nlohmann::json> events() const;
    void clear();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// An answer with a retry-after header of `seconds`.
Answer with_retry_after(Answer a, std::uint64_t seconds);

}  // namespace tidepost::testsupport
