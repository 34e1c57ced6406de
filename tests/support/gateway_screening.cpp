/*
 * Plays two AI services on a test gateway, e-mail screening and label classification, and sets up
 * the screening queue's table and the app-enabled function. Both services record a call, wait the
 * script's delay with no lock held, and answer from a shared kind of script, falling back to a
 * built-in rule when the script has nothing. The screening rule reads example lines from the
 * guidance text and may add a work item; the classification rule matches label names against the
 * subject. Each service keeps its script and calls in a State shared with its handler and guarded
 * by one mutex. A script can be read from JSON and then applied to either service.
 */
#include "support/gateway_screening.hpp"

#include "core/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

namespace tidepost::testsupport {

using nlohmann::json;

// The Retry-After header gives the wait in seconds, so a client that honours it comes back after
// five.
Answer rate_limited_answer() {
    Answer a = Answer::json({{"success", false}, {"code", "AI_RATE_LIMITED"}, {"message", "AI 服务繁忙，请稍后再试"}}, 429);
    a.headers.emplace_back("Retry-After", "5");
    return a;
}

// Stops at the first wrong member and returns only its error, so a caller never gets a half-filled
// script. Members with other names are ignored.
std::expected<WorkflowScript, std::string> read_workflow_script(const json& spec) {
    if (!spec.is_object()) return std::unexpected("not an object");
    WorkflowScript out;
    // A missing member leaves the number as it was and passes; a negative number, a fraction or a
    // string such as "5" fails.
    auto count = [&](const char* name, std::uint64_t& n) -> bool {
        auto it = spec.find(name);
        if (it == spec.end()) return true;
        if (!it->is_number_unsigned()) return false;
        n = it->get<std::uint64_t>();
        return true;
    };
    std::uint64_t delay = 0, limited = 0;
    // count() must run before the comparison, since it fills in delay. 600000 ms, ten minutes, is
    // still accepted and 600001 is not.
    if (!count("delayMs", delay) || delay > 600'000) return std::unexpected("\"delayMs\" is not a whole number of milliseconds up to 600000");
    if (!count("rateLimited", limited)) return std::unexpected("\"rateLimited\" is not a whole number");
    out.delay = std::chrono::milliseconds(delay);
    out.rate_limited = limited;
    auto answer = [](const json& a) -> std::optional<Answer> {
        // Only the presence of "body" is required: {"status": 204, "body": null} is a valid answer
        // whose body is null.
        if (!a.is_object() || !a.contains("body")) return std::nullopt;
        auto status = a.value("status", json(200));
        if (!status.is_number_unsigned() || status.get<std::uint64_t>() < 100 || status.get<std::uint64_t>() > 599) return std::nullopt;
        // The status is known to lie in 100 to 599 by now, so the cast to int loses nothing.
        return Answer::json(a["body"], static_cast<int>(status.get<std::uint64_t>()));
    };
    if (auto it = spec.find("answers"); it != spec.end()) {
        if (!it->is_array()) return std::unexpected("\"answers\" is not a list");
        // One bad entry rejects the whole script, including the answers already read.
        for (const auto& a : *it) {
            auto one = answer(a);
            if (!one) return std::unexpected("an answer is not {\"status\", \"body\"}");
            out.answers.push_back(std::move(*one));
        }
    }
    if (auto it = spec.find("workFor"); it != spec.end()) {
        if (!it->is_array()) return std::unexpected("\"workFor\" is not a list of words");
        for (const auto& w : *it) {
            // An empty word is refused because it would be found in every subject and turn every
            // e-mail into one that needs action.
            if (!w.is_string() || w.get_ref<const std::string&>().empty())
                return std::unexpected("\"workFor\" is not a list of words");
            // Lowered here once, because screening_analysis lowers only the subject and then
            // compares the words as they are.
            out.work_for.push_back(core::util::ascii_lower(w.get<std::string>()));
        }
    }
    if (auto it = spec.find("fixed"); it != spec.end()) {
        out.fixed = answer(*it);
        if (!out.fixed) return std::unexpected("\"fixed\" is not {\"status\", \"body\"}");
    }
    return out;
}

// Replaces everything except the queue, which grows: a script without "fixed" clears an earlier
// fixed answer, and one without "rateLimited" sets the refusals still due back to 0. work_for is
// not kept here; ScreeningService::apply copies it itself. The caller holds the service's lock.
void ScriptedAnswers::apply(const WorkflowScript& s) {
    delay = s.delay;
    rate_limited = s.rate_limited;
    queue.insert(queue.end(), s.answers.begin(), s.answers.end());
    fixed = s.fixed;
}

// With one refusal left, one queued answer A and a fixed answer F, successive calls get 429, A, F,
// F and so on: refusals and queued answers are used up, the fixed one is copied out each time. The
// caller must hold the service's lock, as this changes the counter and the queue.
std::optional<Answer> ScriptedAnswers::next() {
    if (rate_limited > 0) {
        --rate_limited;
        return rate_limited_answer();
    }
    if (!queue.empty()) {
        auto a = std::move(queue.front());
        queue.pop_front();
        return a;
    }
    return fixed;
}

namespace {

using Script = ScriptedAnswers;


Answer by_rule(Gateway& gw, const json& body) {
    auto labels = gw.select("email_labels", {{"team_id", "eq." + text_of(body, "space_id")}});
    // A stable sort, so labels with equal sort_order keep the order in which select() returned
    // them; a label without one sorts as 0.
    std::stable_sort(labels.begin(), labels.end(), [](const json& a, const json& b) {
        return a.value("sort_order", 0) < b.value("sort_order", 0);
    });
    const auto subject = core::util::ascii_lower(text_of(body.value("email", json::object()), "subject"));
    for (const auto& l : labels) {
        // A label row without "enabled" counts as enabled.
        if (l.value("enabled", true) != true) continue;
        const auto name = core::util::ascii_lower(text_of(l, "name"));
        // A plain substring test: the label "Bill" matches the subject "Billing notice". An empty
        // name is skipped because it would match every subject. With "Bill" at order 1 and
        // "Invoice" at order 2, "Invoice and bill" gets "Bill", since order decides and not the
        // position in the subject.
        if (!name.empty() && subject.find(name) != std::string::npos)
            return Answer::json(
                {{"success", true}, {"data", {{"classification", {{"key", text_of(l, "key")}, {"probability", 0.9}}}}}});
    }
    return Answer::json({{"success", false}, {"code", "ZUL_NO_MATCH"}});
}

// The value after `label` up to the next full-width parenthesis, or empty.
std::string value_after(std::string_view line, std::string_view label) {
    const auto at = line.find(label);
    if (at == std::string_view::npos) return {};
    const auto from = at + label.size();
    // The search starts after the label, so a parenthesis earlier in the line does not cut the
    // value. With none after it, the value runs to the end of the line, and spaces are not
    // trimmed.
    const auto end = line.find("（", from);
    return std::string(line.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

}  // namespace

// Starts from a complete default analysis and changes it only when a guidance line names the
// sender's domain, so each early return still gives a full answer. For a sender at example.com,
// the line "1. 发件域 example.com：要不要处理应为 fyi（…），重要性应为 high（…）" gives action_type "fyi" and
// importance "high"; importance_score stays 0.5 either way.
json guided_analysis(const json& body) {
    json data = {{"importance", "medium"},
                 {"importance_score", 0.5},
                 {"action_type", "fyi"},
                 {"summary", "一封普通的信"},
                 {"reason", "没有需要处理的事"},
                 {"labels", json::array()}};
    const json input = body.is_object() ? body.value("input", json()) : json();
    if (!input.is_object()) return data;
    const auto guidance = text_of(input, "guidanceText");
    const auto sender = core::util::ascii_lower(text_of(input.value("email", json::object()), "sender_address"));
    // The last "@" is taken, since a quoted local part may hold one too. Without any "@" there is
    // no domain to look for and the default stands.
    const auto at = sender.rfind('@');
    if (guidance.empty() || at == std::string::npos) return data;
    // The marker begins with the dot that follows the example's number. The sender was lowered but
    // the guidance lines are not, so a domain written in capitals there does not match.
    const std::string marker = ". 发件域 " + sender.substr(at + 1);
    std::string_view rest = guidance;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const auto line = rest.substr(0, nl);
        // A last line without a newline is still examined, after which rest becomes empty and the
        // loop ends. Blank lines in the middle do not end it, because rest still holds what
        // follows.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const auto m = line.find(marker);
        if (m == std::string_view::npos) continue;
        const auto next = line.substr(m + marker.size());
        // the domain must end there: a subject, or the colon before the expectations
        if (!next.starts_with("，") && !next.starts_with("：")) continue;
        // The two expectations are read independently, so a line that names only one leaves the
        // other at its default. The values are passed on as written, without a check against a
        // list of known ones.
        if (auto a = value_after(line, "要不要处理应为 "); !a.empty()) data["action_type"] = a;
        if (auto i = value_after(line, "重要性应为 "); !i.empty()) data["importance"] = i;
        // Set for the first line that names the domain even if it holds neither expectation; later
        // lines for the same domain are not looked at.
        data["reason"] = "按团队的补充说明判断";
        break;
    }
    return data;
}

// work_for must already be in lower case, as read_workflow_script leaves it. The day is passed in,
// so the due date depends on the arguments alone and not on the clock.
json screening_analysis(const json& body, const std::vector<std::string>& work_for, std::chrono::sys_days today) {
    json data = guided_analysis(body);
    const json input = body.is_object() ? body.value("input", json()) : json();
    if (work_for.empty() || !input.is_object()) return data;
    const auto subject = text_of(input.value("email", json::object()), "subject");
    const auto lower = core::util::ascii_lower(subject);
    if (std::none_of(work_for.begin(), work_for.end(), [&](const auto& w) { return lower.find(w) != std::string::npos; }))
        return data;
    // Action is judged from the mail in every space; the work block only
    // when the call asks for one (the personal space's screening does).
    data["action_type"] = "action_required";
    // A matching word overrides the action type and reason that the guidance set, but an
    // importance taken from the guidance stays.
    data["reason"] = "邮件需要办理";
    // Only the JSON value true asks for a work item; a missing member, null or the string "true"
    // does not.
    if (input.value("work", json()) != true) return data;
    // The days are added on the day count and only then split into year, month and day, so month
    // and year ends roll over: 2024-12-30 becomes 2025-01-02.
    const std::chrono::year_month_day due{today + std::chrono::days(3)};
    data["work"] = {{"title", subject},
                    {"nextStep", "按邮件办理"},
                    {"dueDate", fmt::format("{:04}-{:02}-{:02}", static_cast<int>(due.year()),
                                            static_cast<unsigned>(due.month()), static_cast<unsigned>(due.day()))}};
    return data;
}

// Shared with the handler; mu guards every other member, the script included, since
// ScriptedAnswers has no lock of its own.
struct ZulService::State {
    std::mutex mu;
    Script script;
    std::vector<json> calls;
    bool unreachable = false;
};

// The unique key keeps an e-mail from having two jobs, and the defaults let a new job row be
// inserted without status or attempts.
void serve_screening(Gateway& gw) {
    gw.unique("email_ai_jobs", {"email_message_id"});
    gw.defaults("email_ai_jobs", {{"status", "pending"}, {"attempts", 0}});
    gw.on_rpc("organization_app_enabled", [&gw](const json& args) {
        const auto org = text_of(args, "p_organization_id");
        const auto app = text_of(args, "p_app_id");
        // Looks at the rows at the time of each call, so a purchase switched on or off counts from
        // the next call. A row without "enabled" counts as off.
        for (const auto& r : gw.rows("organization_app_purchases"))
            if (text_of(r, "organization_id") == org && text_of(r, "app_id") == app && r.value("enabled", false) == true)
                return json(true);
        return json(false);
    });
}

// work_for sits beside the script because ScriptedAnswers does not carry it. in_flight counts the
// calls now between the handler's two locked blocks, and most is the highest value it has reached.
struct ScreeningService::State {
    mutable std::mutex mu;
    Script script;
    std::vector<json> calls;
    std::size_t in_flight = 0;
    std::size_t most = 0;
    std::vector<std::string> work_for;
};

ScreeningService::ScreeningService(Gateway& gw) : state_(std::make_shared<State>()) {
    // The handler owns a share of the state, so it does not depend on the ScreeningService object
    // still being alive.
    gw.on_workflow("morvane-email-screening", [state = state_](const Call& call) {
        std::chrono::milliseconds delay;
        std::optional<Answer> scripted;
        std::vector<std::string> work_for;
        {
            std::lock_guard lock(state->mu);
            // Copied because the built-in answer is worked out after the lock is released, when
            // apply() may be replacing the words.
            work_for = state->work_for;
            state->calls.push_back(call.body);
            // Counted before the wait, so two calls that overlap in their delay raise the mark to
            // 2.
            state->most = std::max(state->most, ++state->in_flight);
            // a call turned away for now is answered at once: the gateway
            // refuses it before the workflow runs
            delay = state->script.rate_limited > 0 ? std::chrono::milliseconds(0) : state->script.delay;
            // Must come after the delay is chosen: next() lowers rate_limited, and with one
            // refusal left a later look would see 0 and make that refusal wait the full delay.
            scripted = state->script.next();
        }
        // Sleeping with the lock held would line the calls up one behind another, and
        // most_in_flight() could not rise above 1.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        {
            std::lock_guard lock(state->mu);
            --state->in_flight;
        }
        if (scripted) return *scripted;
        // The day is the UTC one, which near midnight can differ from the local date; the work
        // item's due date counts from it.
        const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
        return Answer::json({{"success", true}, {"data", screening_analysis(call.body, work_for, today)}});
    });
}

ScreeningService::~ScreeningService() = default;

void ScreeningService::push(Answer answer) {
    std::lock_guard lock(state_->mu);
    state_->script.queue.push_back(std::move(answer));
}

// push() takes the lock, so this and push_error must not hold it themselves.
void ScreeningService::push_data(json data) { push(Answer::json({{"success", true}, {"data", std::move(data)}})); }

void ScreeningService::push_error(std::string code, std::string message, int status) {
    push(Answer::json({{"success", false}, {"code", std::move(code)}, {"message", std::move(message)}}, status));
}

// Applies to calls that arrive afterwards; one already waiting keeps the delay it read.
void ScreeningService::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mu);
    state_->script.delay = delay;
}

// One lock covers both steps, so a call cannot see the new answers together with the old work
// words.
void ScreeningService::apply(const WorkflowScript& script) {
    std::lock_guard lock(state_->mu);
    state_->script.apply(script);
    state_->work_for = script.work_for;
}

std::vector<json> ScreeningService::calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

// A high-water mark over the life of the service; it does not fall when calls finish, so a test
// that needs a fresh count needs a new service.
std::size_t ScreeningService::most_in_flight() const {
    std::lock_guard lock(state_->mu);
    return state_->most;
}

ZulService::ZulService(Gateway& gw) : state_(std::make_shared<State>()) {
    // Takes gw by reference because the built-in rule reads the labels from it during the call.
    gw.on_workflow("desktop-zul-classify", [&gw, state = state_](const Call& call) {
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(state->mu);
            // Recorded before the checks below, so calls() also lists those refused for a missing
            // token or answered as unreachable.
            state->calls.push_back(call.body);
            delay = state->script.delay;
        }
        // Checked before the wait and before the script, so a call without a token is answered at
        // once and uses up neither a refusal nor a queued answer.
        if (text_of(call.body, "access_token").empty())
            return Answer::json({{"error", "SESSION_INVALID"}, {"message", "登录已失效"}}, 401);
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::optional<Answer> scripted;
        {
            // Locked anew after the wait, so the answer follows the state at that moment:
            // set_unreachable() or a push() during the delay still affects this call. Refused
            // calls wait the delay here too, unlike in screening.
            std::lock_guard lock(state->mu);
            // Returns before next(), which is what keeps the queue and the refusal count untouched
            // while the service is out of reach.
            if (state->unreachable) return Answer::json({{"success", false}, {"code", "ZUL_UNAVAILABLE"}}, 503);
            scripted = state->script.next();
        }
        // by_rule reads the gateway with this service's lock released, so a slow lookup does not
        // hold up other calls or the test.
        return scripted ? *scripted : by_rule(gw, call.body);
    });
}

ZulService::~ZulService() = default;

void ZulService::push(Answer answer) {
    std::lock_guard lock(state_->mu);
    state_->script.queue.push_back(std::move(answer));
}

// push_key("bill") queues a classification with probability 0.9 and no confidence. A null key is
// still sent as null, unlike the other three, and min_confidence goes at the top level of the
// body, not inside "data".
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

// The script's work_for has no effect here, as label classification does not use it.
void ZulService::apply(const WorkflowScript& script) {
    std::lock_guard lock(state_->mu);
    state_->script.apply(script);
}

void ZulService::set_unreachable(bool on) {
    std::lock_guard lock(state_->mu);
    state_->unreachable = on;
}

std::vector<json> ZulService::calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

}  // namespace tidepost::testsupport
