#include "support/gateway_screening.hpp"

#include "core/util.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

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

void serve_screening(Gateway& gw) {
    gw.declare("email_ai_jobs", "id int, organization_id text, email_message_id text, status text, attempts int, "
                                "available_at timestamptz, started_at timestamptz, completed_at timestamptz, "
                                "last_error text, created_at timestamptz, updated_at timestamptz");
    gw.unique("email_ai_jobs", {"email_message_id"});
    gw.defaults("email_ai_jobs", {{"status", "pending"}, {"attempts", 0}});
    gw.declare("email_messages", "ai_error text, ai_enforcement text, ai_enforce_deadline text, ai_work jsonb, "
                                 "ai_guidance_version_id text, ai_attachment_rescreens int, state_changed_by text");
    gw.declare("teams", "space_kind text");
    gw.declare("platform_smtp_configurations", "id text, singleton_key text, from_email text");
    gw.declare("mail_alert_configurations", "id text, organization_id text, team_id text, ai_auto_archive bool");
    gw.declare("mail_alerts", "id text, organization_id text, team_id text, email_message_id text, created_at timestamptz");
    gw.declare("email_attachments", "id text, organization_id text, team_id text, email_message_id text, filename text, "
                                    "content_hash text, extracted_text text, analysis_summary text, parsed_by text, "
                                    "extraction_status text, created_at timestamptz, updated_at timestamptz");
    gw.on_rpc("organization_app_enabled", [&gw](const json& args) {
        const auto org = text_of(args, "p_organization_id");
        const auto app = text_of(args, "p_app_id");
        for (const auto& r : gw.rows("organization_app_purchases"))
            if (text_of(r, "organization_id") == org && text_of(r, "app_id") == app && r.value("enabled", false) == true)
                return json(true);
        return json(false);
    });
}

struct ScreeningService::State {
    mutable std::mutex mu;
    std::deque<Answer> script;
    std::vector<json> calls;
    std::chrono::milliseconds delay{0};
    std::size_t in_flight = 0;
    std::size_t most = 0;
};

ScreeningService::ScreeningService(Gateway& gw) : state_(std::make_shared<State>()) {
    gw.on_workflow("morvane-email-screening", [state = state_](const Call& call) {
        std::chrono::milliseconds delay;
        std::optional<Answer> scripted;
        {
            std::lock_guard lock(state->mu);
            state->calls.push_back(call.body);
            state->most = std::max(state->most, ++state->in_flight);
            delay = state->delay;
            if (!state->script.empty()) {
                scripted = std::move(state->script.front());
                state->script.pop_front();
            }
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        {
            std::lock_guard lock(state->mu);
            --state->in_flight;
        }
        if (scripted) return *scripted;
        return Answer::json({{"success", true},
                             {"data",
                              {{"importance", "medium"},
                               {"importance_score", 0.5},
                               {"action_type", "fyi"},
                               {"summary", "一封普通的信"},
                               {"reason", "没有需要处理的事"},
                               {"labels", json::array()}}}});
    });
}

ScreeningService::~ScreeningService() = default;

void ScreeningService::push(Answer answer) {
    std::lock_guard lock(state_->mu);
    state_->script.push_back(std::move(answer));
}

void ScreeningService::push_data(json data) { push(Answer::json({{"success", true}, {"data", std::move(data)}})); }

void ScreeningService::push_error(std::string code, std::string message, int status) {
    push(Answer::json({{"success", false}, {"code", std::move(code)}, {"message", std::move(message)}}, status));
}

void ScreeningService::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mu);
    state_->delay = delay;
}

std::vector<json> ScreeningService::calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

std::size_t ScreeningService::most_in_flight() const {
    std::lock_guard lock(state_->mu);
    return state_->most;
}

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
