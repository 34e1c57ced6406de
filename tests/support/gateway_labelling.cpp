/*
 * Answers the classification and relabelling workflows for tests. Each call is recorded first,
 * then takes the oldest queued answer for its workflow; with none queued, the answer is worked out
 * by looking for label names in the mail text. The handlers and the service object share one
 * mutex-guarded state, so tests can queue answers and read calls while requests arrive. Two free
 * helpers at the end write the team and app rows.
 */
#include "support/gateway_labelling.hpp"

#include "core/util.hpp"
#include "support/gateway_screening.hpp"

#include <deque>
#include <map>
#include <mutex>

namespace tidepost::testsupport {

using nlohmann::json;

// Held through a shared pointer that each handler copies, so the handlers stay usable after the
// service object is destroyed.
struct LabelAiService::State {
    mutable std::mutex mu;
    std::map<std::string, std::deque<Answer>> script;
    std::map<std::string, std::vector<json>> calls;
};

namespace {


// Plain substring search, so a label "Bill" is found in "billing". An empty name is ruled out
// first because it would be found in any text.
bool mentions(const std::string& text, const json& label) {
    const auto name = core::util::ascii_lower(text_of(label, "name"));
    return !name.empty() && core::util::ascii_lower(text).find(name) != std::string::npos;
}

json enabled_labels(const json& input) {
    json out = json::array();
    // A label without an `enabled` field counts as enabled; entries that aren't objects are
    // skipped.
    for (const auto& l : input.value("labels", json::array()))
        if (l.is_object() && l.value("enabled", true) == true) out.push_back(l);
    return out;
}

// The workflows' own answers: labels named in the text.
json classify_by_rule(const json& input) {
    json labels = json::array();
    const auto text = text_of(input, "subject") + "\n" + text_of(input, "body");
    for (const auto& l : enabled_labels(input))
        if (mentions(text, l)) labels.push_back({{"key", text_of(l, "key")}, {"reason", "提到了「" + text_of(l, "name") + "」"}});
    return {{"labels", labels}, {"note", ""}};
}

json relabel_by_rule(const json& input) {
    json results = json::array();
    const auto emails = input.value("emails", json::array());
    for (std::size_t i = 0; i < emails.size(); ++i) {
        json keys = json::array();
        for (const auto& l : enabled_labels(input))
            if (mentions(text_of(emails[i], "subject"), l)) keys.push_back(text_of(l, "key"));
        // `n` counts from 1, so the first e-mail is 1. An e-mail that names no label still gets an
        // entry, with an empty list.
        results.push_back({{"n", i + 1}, {"labels", keys}});
    }
    return {{"results", results}};
}

}  // namespace

LabelAiService::LabelAiService(Gateway& gw) : state_(std::make_shared<State>()) {
    for (const char* name : {kClassify, kRelabel}) {
        gw.on_workflow(name, [state = state_, workflow = std::string(name)](const Call& call) {
            {
                // Recording and taking the answer share one lock, which is released before the
                // rule-based answer is computed.
                std::lock_guard lock(state->mu);
                state->calls[workflow].push_back(call.body);
                auto& queued = state->script[workflow];
                if (!queued.empty()) {
                    auto next = std::move(queued.front());
                    queued.pop_front();
                    return next;
                }
            }
            // Only reached with nothing queued: a call without a token is still recorded and can
            // still receive a scripted answer.
            if (!call.token) return Answer::json({{"error", "SESSION_INVALID"}}, 401);
            const json input = call.body.is_object() ? call.body.value("input", json::object()) : json::object();
            const json data = workflow == kClassify ? classify_by_rule(input) : relabel_by_rule(input);
            return Answer::json({{"success", true}, {"data", data}});
        });
    }
    // the smart-classification app switch and the screening queue that relabelling fills
    serve_screening(gw);
}

LabelAiService::~LabelAiService() = default;

void LabelAiService::push(const std::string& workflow, Answer answer) {
    std::lock_guard lock(state_->mu);
    state_->script[workflow].push_back(std::move(answer));
}

void LabelAiService::push_data(const std::string& workflow, json data) {
    push(workflow, Answer::json({{"success", true}, {"data", std::move(data)}}));
}

void LabelAiService::push_error(const std::string& workflow, std::string code, int status) {
    push(workflow, Answer::json({{"success", false}, {"code", std::move(code)}}, status));
}

std::vector<json> LabelAiService::calls(const std::string& workflow) const {
    std::lock_guard lock(state_->mu);
    // Looked up with `find`, so asking about a workflow that was never called gives an empty list
    // and adds no entry.
    auto it = state_->calls.find(workflow);
    return it == state_->calls.end() ? std::vector<json>{} : it->second;
}

void pay_for(Gateway& gw, const std::string& team_id, const std::string& organization_id) {
    gw.seed("teams", {{{"id", team_id}, {"organization_id", organization_id}, {"name", "团队"}, {"status", "active"}}});
}

void set_sorting(Gateway& gw, const std::string& organization_id, bool enabled) {
    gw.update("organization_app_purchases", [&](std::vector<json>& rows) {
        // Earlier rows for this app are removed first, leaving the organization exactly one.
        // Switching off stores a row with `enabled` false instead of leaving none.
        std::erase_if(rows, [&](const json& r) {
            return r.value("organization_id", json()) == organization_id && r.value("app_id", json()) == "smart-inbox";
        });
        rows.push_back({{"id", core::util::new_id()}, {"organization_id", organization_id}, {"app_id", "smart-inbox"}, {"enabled", enabled}});
    });
}

}  // namespace tidepost::testsupport
