#include "support/gateway_analytics.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>

namespace tidepost::testsupport {

using nlohmann::json;

struct AnalyticsCollect::State {
    mutable std::mutex mu;
    std::deque<Answer> scripted;
    std::vector<json> batches;
    bool failing = false;
};

namespace {

// The object check comes first because `value` throws on any other JSON type.
bool anonymous_event(const json& e) {
    auto name = e.is_object() ? e.value("event_name", json()) : json();
    return name == "app_first_launch" || name == "app_session_started";
}

}  // namespace

AnalyticsCollect::AnalyticsCollect(Gateway& gateway, std::function<bool(const std::string& token)> accepts)
    : state_(std::make_shared<State>()) {
    // The gateway keeps the handlers, so they hold the state weakly: once this object is
    // destroyed, the workflow answers 503 instead of touching freed memory.
    std::weak_ptr<State> weak = state_;
    gateway.on_workflow("analytics-collect", [weak, accepts](const Call& call) {
        auto state = weak.lock();
        if (!state) return Answer::json({{"error", "gone"}}, 503);
        {
            std::lock_guard lock(state->mu);
            // Recorded before any check, so refused batches show up in `batches` too, as null when
            // the body was not JSON.
            state->batches.push_back(call.body);
            // Each scripted answer serves one request and wins even over `failing`.
            if (!state->scripted.empty()) {
                auto a = std::move(state->scripted.front());
                state->scripted.pop_front();
                return a;
            }
            if (state->failing) return Answer::json({{"error", "unavailable"}}, 503);
        }
        const auto& b = call.body;
        if (!b.is_object() || !b.contains("events") || !b["events"].is_array() || !b.contains("batch_id"))
            return Answer::json({{"error", "invalid_batch"}}, 400);
        const bool signed_in = b.contains("access_token");
        if (signed_in) {
            const auto token = text_of(b, "access_token");
            // The body's token must equal the bearer token as well; a missing header compares
            // unequal and gives 401.
            if (!accepts(token) || call.token != token) return Answer::json({{"code", 40110}, {"error", "SESSION_INVALID"}}, 401);
        } else if (text_of(b, "client_key") != kClientKey || !b.contains("install_id") || !b["install_id"].is_string()) {
            return Answer::json({{"error", "invalid_client_key"}}, 403);
        }
        const auto& events = b["events"];
        // 50 events pass; 51 refuse the whole batch.
        if (events.size() > 50) return Answer::json({{"error", "too_many_events"}}, 400);
        auto rejected = json::array();
        std::size_t accepted = 0;
        for (const auto& e : events) {
            // Without a token, an `app_first_launch` with an id, another event with an id and a
            // bare 7 give accepted 1 and two rejections, the last with a null `event_id`; the
            // status is still 202.
            if (!e.is_object() || !e.contains("event_id") || (!signed_in && !anonymous_event(e)))
                rejected.push_back({{"event_id", e.is_object() ? e.value("event_id", json()) : json()}, {"reason", "not_allowed"}});
            else
                ++accepted;
        }
        return Answer::json({{"accepted", accepted}, {"rejected", rejected}}, 202);
    });
    gateway.on_route("GET", "/control/analytics", [weak](const Logged&) {
        auto state = weak.lock();
        if (!state) return Answer::json({{"error", "gone"}}, 503);
        std::lock_guard lock(state->mu);
        return Answer::json({{"batches", state->batches}});
    });
    gateway.on_route("POST", "/control/analytics", [weak](const Logged& request) {
        auto state = weak.lock();
        // With exceptions off, malformed JSON yields a discarded value, which fails `is_object`
        // and gets the 400.
        auto body = json::parse(request.body, nullptr, false);
        if (!state || !body.is_object() || !body.contains("failing") || !body["failing"].is_boolean())
            return Answer::refused(400, "{\"failing\": true|false} expected");
        std::lock_guard lock(state->mu);
        state->failing = body["failing"].get<bool>();
        return Answer::json({{"failing", state->failing}});
    });
}

AnalyticsCollect::~AnalyticsCollect() = default;

void AnalyticsCollect::script(std::vector<Answer> answers) {
    std::lock_guard lock(state_->mu);
    for (auto& a : answers) state_->scripted.push_back(std::move(a));
}

std::vector<json> AnalyticsCollect::batches() const {
    std::lock_guard lock(state_->mu);
    return state_->batches;
}

std::vector<json> AnalyticsCollect::events() const {
    std::vector<json> out;
    // `batches` locks and returns a copy, so this must not hold the non-recursive mutex itself.
    for (const auto& b : batches())
        if (b.is_object() && b.contains("events") && b["events"].is_array())
            for (const auto& e : b["events"]) out.push_back(e);
    return out;
}

void AnalyticsCollect::clear() {
    std::lock_guard lock(state_->mu);
    state_->batches.clear();
    state_->scripted.clear();
    state_->failing = false;
}

Answer with_retry_after(Answer a, std::uint64_t seconds) {
    a.headers.emplace_back("retry-after", std::to_string(seconds));
    return a;
}

}  // namespace tidepost::testsupport
