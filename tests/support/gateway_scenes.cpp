/*
 * Answers three extraction workflows on a test gateway and sets the unique keys of the plug-in
 * tables. The constructor registers one handler per workflow name; a handler records the body it
 * was called with, then takes the oldest queued answer, else reads the input when that is switched
 * on, else returns empty data. Handlers and the Extractions object share one State behind a
 * shared_ptr, and its mutex guards the queues, the recorded calls and the switch. Tests queue
 * answers before the call that should take them, and read the recorded bodies afterwards.
 */
#include "support/gateway_scenes.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <regex>

namespace tidepost::testsupport {

using nlohmann::json;

namespace {

// The names double as keys of the queues and of the recorded calls. An answer pushed under a name
// outside this list is stored, but no handler registered here takes it.
constexpr const char* kWorkflows[] = {"morvane-bill-extraction", "morvane-trip-extraction", "morvane-custom-extraction"};

// Gives "" for a non-object, a missing member and a non-string alike, so callers only test for
// empty. The contains() check has to come before v[name], because operator[] on a const json must
// not be given a missing key.
std::string text_at(const json& v, const char* name) {
    return v.is_object() && v.contains(name) && v[name].is_string() ? v[name].get<std::string>() : "";
}

// Takes the leftmost match only; "" means no match, which is how the callers decide to leave a
// member out.
std::string first(const std::string& text, const std::regex& re, int group = 0) {
    std::smatch m;
    return std::regex_search(text, m, re) ? m[group].str() : "";
}

// What the demo's extraction finds in an e-mail: read from the body and
// the subject the kit sent, with plain patterns.
json read_input(const std::string& workflow, const json& envelope) {
    // value() throws on anything but an object, hence the is_object() test at each level. Its
    // default covers a missing member only: an "input" of null arrives here as null and is caught
    // by the test on the next line.
    const json input = envelope.is_object() ? envelope.value("input", json::object()) : json::object();
    const json email = input.is_object() ? input.value("email", json::object()) : json::object();
    // The full body stands before the preview, so a match in the preview counts only when the body
    // has none. The newline keeps digits at the end of one from running into digits at the start
    // of the other.
    const std::string body = text_at(email, "body_text") + "\n" + text_at(email, "body_preview");
    const std::string subject = text_at(email, "subject");
    static const std::regex date(R"((\d{4}-\d{2}-\d{2}))");
    // Up to 12 characters without a digit may stand between the label and the number: "Amount due:
    // CNY 1,234.50" has 6 and captures "1,234.50". std::regex counts bytes of a std::string here,
    // so a Chinese character in UTF-8 uses up three of the 12.
    static const std::regex amount(R"((?:应还|Amount due)[^0-9]{0,12}([0-9][0-9,]{0,12}(?:\.[0-9]{1,2})?))");
    // Exactly two decimals are required so that a date such as 2024-05-01 or a plain count is not
    // taken for money.
    static const std::regex any_amount(R"(([0-9][0-9,]{0,12}\.[0-9]{2}))");
    static const std::regex flight(R"(\b([A-Z0-9]{2}[0-9]{3,4})\b)");
    // Commas go first because stod stops at the first one and would read "1,234.50" as 1. The
    // patterns that feed this start with a digit, so stod has a number to read.
    const auto number = [](std::string t) {
        std::erase(t, ',');
        return std::stod(t);
    };
    json out = json::object();
    const std::string day = first(body, date, 1);
    if (workflow == "morvane-bill-extraction") {
        // The outer braces make the value a list holding one {"amount", "currency"} object, not
        // the object itself. With no labelled amount the member is left out instead of being set
        // to null or 0.
        if (auto a = first(body, amount, 1); !a.empty()) out["amountDue"] = {{{"amount", number(a)}, {"currency", "CNY"}}};
        if (!day.empty()) out["dueDate"] = day;
        // The lazy match ends at the first 信用卡 or whitespace: "甲行信用卡账单" gives "甲行". A subject that
        // has neither after its first word gives no bank.
        if (auto bank = first(subject, std::regex(R"(^(\S+?)(信用卡|\s))"), 1); !bank.empty()) out["bank"] = bank;
    } else if (workflow == "morvane-trip-extraction") {
        // The subject is searched before the body, so a flight number there wins: "Trip CA1234"
        // gives "CA1234" whatever the body holds.
        if (auto f = first(subject + " " + body, flight, 1); !f.empty()) out["flightNumber"] = f;
        if (!day.empty()) out["date"] = day;
    } else if (input.is_object() && input.contains("fields") && input["fields"].is_array()) {
        // Any workflow name other than the two above ends up here and is driven by the field list
        // of the call: {"name": "due", "type": "date"} sets out["due"] to the first date. A field
        // of another type, or one for which nothing was found, is left out.
        for (const auto& f : input["fields"]) {
            const std::string name = text_at(f, "name"), type = text_at(f, "type");
            if (name.empty()) continue;
            // A text field takes the whole subject, even an empty one, whereas date and money
            // fields appear only when found.
            if (type == "text") out[name] = subject;
            else if (type == "date" && !day.empty()) out[name] = day;
            else if (type == "money")
                if (auto a = first(body, any_amount, 1); !a.empty()) out[name] = {{{"amount", number(a)}, {"currency", "CNY"}}};
        }
    }
    return out;
}

}  // namespace

// One row per scene and version number, and one enable row per scene for each organisation and
// each team.
void serve_user_scenes(Gateway& gw) {
    gw.unique("user_scene_versions", {"scene_id", "version_no"});
    gw.unique("organization_user_scene_enables", {"organization_id", "scene_id"});
    gw.unique("team_user_scene_enables", {"team_id", "scene_id"});
}

// Held jointly by the Extractions object and its handlers; take mu before touching any of the
// other members.
struct Extractions::State {
    mutable std::mutex mu;
    bool from_input = false;
    std::map<std::string, std::deque<Answer>> script;
    std::map<std::string, std::vector<json>> calls;
};

Extractions::Extractions(Gateway& gw) : state_(std::make_shared<State>()) {
    for (const char* name : kWorkflows) {
        // The handler holds its own reference to the state and its own copy of the name, so it
        // depends on neither the loop nor the life of the Extractions object.
        gw.on_workflow(name, [state = state_, name = std::string(name)](const Call& call) {
            // Held until the answer is built, so calls to the three workflows are answered one
            // after another and the order of recorded calls matches the order in which answers
            // were taken.
            std::lock_guard lock(state->mu);
            state->calls[name].push_back(call.body);
            auto& queued = state->script[name];
            if (!queued.empty()) {
                auto next = std::move(queued.front());
                queued.pop_front();
                return next;
            }
            // Reached only with an empty queue: a queued answer goes out first even when reading
            // the input is switched on.
            if (state->from_input) return Answer::json({{"success", true}, {"data", read_input(name, call.body)}});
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
    // No lock here: push() takes the mutex, which is not recursive, so locking it first would
    // deadlock.
    push(workflow, Answer::json({{"success", true}, {"data", std::move(data)}}));
}

void Extractions::push_error(const std::string& workflow, std::string code, std::string message, int status) {
    push(workflow, Answer::json({{"success", false}, {"code", std::move(code)}, {"message", std::move(message)}}, status));
}

void Extractions::answer_from_input(bool on) {
    std::lock_guard lock(state_->mu);
    state_->from_input = on;
}

// Returns a copy made under the lock, so later calls do not change it. find() is used so that
// asking about a workflow not yet called gives an empty list without adding an entry.
std::vector<json> Extractions::calls(const std::string& workflow) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->calls.find(workflow);
    return it == state_->calls.end() ? std::vector<json>{} : it->second;
}

}  // namespace tidepost::testsupport
