#include "support/gateway_scenes.hpp"

#include <deque>
#include <map>
#include <mutex>

namespace tidepost::testsupport {

using nlohmann::json;

namespace {

constexpr const char* kWorkflows[] = {"morvane-bill-extraction", "morvane-trip-extraction", "morvane-custom-extraction"};

}  // namespace

void serve_user_scenes(Gateway& gw) {
    gw.unique("user_scene_versions", {"scene_id", "version_no"});
    gw.unique("organization_user_scene_enables", {"organization_id", "scene_id"});
    gw.unique("team_user_scene_enables", {"team_id", "scene_id"});
}

struct Extractions::State {
    mutable std::mutex mu;
    std::map<std::string, std::deque<Answer>> script;
    std::map<std::string, std::vector<json>> calls;
};

Extractions::Extractions(Gateway& gw) : state_(std::make_shared<State>()) {
    for (const char* name : kWorkflows) {
        gw.on_workflow(name, [state = state_, name = std::string(name)](const Call& call) {
            std::lock_guard lock(state->mu);
            state->calls[name].push_back(call.body);
            auto& queued = state->script[name];
            if (!queued.empty()) {
                auto next = std::move(queued.front());
                queued.pop_front();
                return next;
            }
            return Answer::json({{"success", true}, {"data", json::object()}});
        });
    }
}

Extractions::~Extractions() = default;

void Extractions::push(const std::string& workflow, Answer answer) {
    std::lock_guard lock(state_->mu);
    state_->script[workflow].push_back(std::move(answer));
}

void Extractions::push_data(const std::string& workflow, json data) {
    push(workflow, Answer::json({{"success", true}, {"data", std::move(data)}}));
}

void Extractions::push_error(const std::string& workflow, std::string code, std::string message, int status) {
    push(workflow, Answer::json({{"success", false}, {"code", std::move(code)}, {"message", std::move(message)}}, status));
}

std::vector<json> Extractions::calls(const std::string& workflow) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->calls.find(workflow);
    return it == state_->calls.end() ? std::vector<json>{} : it->second;
}

}  // namespace tidepost::testsupport
