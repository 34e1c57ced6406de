#include "support/gateway_screening.hpp"

#include "core/util.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace tidepost::testsupport {

using nlohmann::json;

struct ZulService::State {
    std::mutex mu;
    std::deque<Answer> script;
    std::vector<json> calls;
};

namespace {

std::string text_of(const json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Answer by_rule(Gateway& gw, const json& body) {
    auto labels = gw.select("email_labels", {{"team_id", "eq." + text_of(body, "space_id")}});
    std::stable_sort(labels.begin(), labels.end(), [](const json& a, const json& b) {
        return a.value("sort_order", 0) < b.value("sort_order", 0);
    });
    const auto subject = core::util::ascii_lower(text_of(body.value("email", json::object()), "subject"));
    for (const auto& l : labels) {
        if (l.value("enabled", true) != true) continue;
        const auto name = core::util::ascii_lower(text_of(l, "name"));
        if (!name.empty() && subject.find(name) != std::string::npos)
            return Answer::json(
                {{"success", true}, {"data", {{"classification", {{"key", text_of(l, "key")}, {"probability", 0.9}}}}}});
    }
    return Answer::json({{"success", false}, {"code", "ZUL_NO_MATCH"}});
}

}  // namespace

ZulService::ZulService(Gateway& gw) : state_(std::make_shared<State>()) {
    gw.on_workflow("desktop-zul-classify", [&gw, state = state_](const Call& call) {
        {
            std::lock_guard lock(state->mu);
            state->calls.push_back(call.body);
        }
        if (text_of(call.body, "access_token").empty())
            return Answer::json({{"error", "SESSION_INVALID"}, {"message", "登录已失效"}}, 401);
        {
            std::lock_guard lock(state->mu);
            if (!state->script.empty()) {
                auto next = std::move(state->script.front());
                state->script.pop_front();
                return next;
            }
        }
        return by_rule(gw, call.body);
    });
}

ZulService::~ZulService() = default;

void ZulService::push(Answer answer) {
    std::lock_guard lock(state_->mu);
    state_->script.push_back(std::move(answer));
}

void ZulService::push_key(json key, json probability, json confidence, json min_confidence) {
    json classification = {{"key", std::move(key)}};
    if (!probability.is_null()) classification["probability"] = std::move(probability);
    if (!confidence.is_null()) classification["confidence"] = std::move(confidence);
    json body = {{"success", true}, {"data", {{"classification", std::move(classification)}}}};
    if (!min_confidence.is_null()) body["min_confidence"] = std::move(min_confidence);
    push(Answer::json(body));
}

void ZulService::push_failure(std::optional<std::string> code, int status) {
    json body = {{"success", false}};
    if (code) body["code"] = *code;
    push(Answer::json(body, status));
}

std::vector<json> ZulService::calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

}  // namespace tidepost::testsupport
