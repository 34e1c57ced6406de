/*
 * Answers one gateway workflow through a handler that shares a locked state with the test. A call
 * with a live token is recorded, then takes the oldest queued answer or, failing that, one made by
 * plain.
 */
#include "support/scripted_workflow.hpp"

#include "support/gateway.hpp"

#include <deque>
#include <mutex>

namespace tidepost::testsupport {

using nlohmann::json;

struct ScriptedWorkflow::State {
    mutable std::mutex mu;
    std::deque<Answer> queued;
    std::vector<json> calls;
};

ScriptedWorkflow::ScriptedWorkflow(Gateway& gateway, std::string name, Plain plain) : state_(std::make_shared<State>()) {
    // Nothing here unregisters the handler, so it holds the state weakly and answers a live token
    // with 503 once this object is gone.
    std::weak_ptr<State> weak = state_;
    Gateway* gw = &gateway;
    gateway.on_workflow(std::move(name), [weak, gw, plain = std::move(plain)](const Call& call) {
        if (!call.token || !gw->live(*call.token))
            return Answer::json({{"success", false}, {"code", "SESSION_INVALID"}, {"message", "登录已失效"}}, 401);
        auto st = weak.lock();
        if (!st) return Answer::json({{"success", false}, {"code", "AI_SERVICE_UNAVAILABLE"}}, 503);
        std::lock_guard lock(st->mu);
        st->calls.push_back(call.body);
        if (!st->queued.empty()) {
            auto a = std::move(st->queued.front());
            st->queued.pop_front();
            return a;
        }
        const json input = call.body.is_object() ? call.body.value("input", json::object()) : json::object();
        // plain runs with the lock held, so it must not call push or calls on this workflow.
        return Answer::json({{"success", true}, {"data", plain(input)}});
    });
}

ScriptedWorkflow::~ScriptedWorkflow() = default;

void ScriptedWorkflow::push(Answer answer) {
    std::lock_guard lock(state_->mu);
    state_->queued.push_back(std::move(answer));
}

void ScriptedWorkflow::push_data(json data) { push(Answer::json({{"success", true}, {"data", std::move(data)}})); }

std::vector<json> ScriptedWorkflow::calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

}  // namespace tidepost::testsupport
