/*
 * Scripts both sides of the workflow suggestions on a gateway: the answers of the AI workflow and
 * the behaviour of the table that stores them. Queued answers and recorded calls live in the
 * `ScriptedWorkflow` member, to which the push functions and `calls` pass through. Faults on the
 * table are injected into the gateway instead, for a given number of requests, so a test sets them
 * before the request they should hit.
 */
#include "support/gateway_workflow_suggest.hpp"

#include "support/gateway.hpp"


namespace tidepost::testsupport {

using nlohmann::json;

namespace {
// The uniqueness rule, the defaults and both fault switches use this one name, so they all act on
// the same table.
constexpr const char* kTable = "mail_workflow_suggestions";
constexpr const char* kWorkflow = "morvane-mail-workflow-suggest";
}  // namespace

// Input of the wrong shape falls back to empty values. A focus label with name "账单" and key "bill"
// gives the suggestion "账单跟进" on ["bill"]; without members the assignee is null.
json WorkflowSuggestions::plain_answer(const json& input) {
    const json focus = input.is_object() ? input.value("focus_label", json::object()) : json::object();
    const json members = input.is_object() ? input.value("members", json::array()) : json::array();
    const json first = members.is_array() && !members.empty() ? members.front() : json::object();
    const auto name = focus.is_object() ? focus.value("name", std::string()) : std::string();
    return {{"ready", true},
            {"reply", "建议把「" + name + "」的邮件交给处理最多的同事。"},
            {"replies", {"换一个负责人", "排到最前面"}},
            {"suggestion",
             {{"name", name + "跟进"},
              {"label_keys", {focus.is_object() ? focus.value("key", json()) : json()}},
              {"assignee_profile_id", first.is_object() ? first.value("id", json()) : json()},
              {"notify_via", "auto"},
              {"position", "last"},
              {"reason", "这类邮件需要专人跟进"},
              {"assignee_reason", "近期处理这类邮件最多"}}}};
}

WorkflowSuggestions::WorkflowSuggestions(Gateway& gateway)
    : gw_(gateway), workflow_(gateway, kWorkflow, plain_answer) {
    gateway.unique(kTable, {"team_id", "label_key"});
    gateway.defaults(kTable, {{"created_at", "now()"}, {"updated_at", "now()"}});
}

WorkflowSuggestions::~WorkflowSuggestions() = default;

void WorkflowSuggestions::push(Answer answer) { workflow_.push(std::move(answer)); }

void WorkflowSuggestions::push_data(json data) { workflow_.push_data(std::move(data)); }

void WorkflowSuggestions::push_ready(std::string assignee, std::vector<std::string> label_keys, std::string notify_via) {
    push_data({{"ready", true},
               {"reply", "这样安排"},
               {"replies", json::array()},
               {"suggestion",
                {{"name", "跟进"},
                 {"label_keys", std::move(label_keys)},
                 {"assignee_profile_id", std::move(assignee)},
                 {"notify_via", std::move(notify_via)},
                 {"position", "last"}}}});
}

std::vector<json> WorkflowSuggestions::calls() const { return workflow_.calls(); }

// The answer is a success with an empty list, which a client reads as "no row matched", not as an
// error.
void WorkflowSuggestions::miss_updates(int times) {
    Fault f;
    f.method = "PATCH";
    f.path = gw_.table_path(kTable);
    f.times = times;
    f.answer = Answer::json(json::array());
    gw_.inject(std::move(f));
}

void WorkflowSuggestions::clash_inserts(int times) {
    // 23505 is PostgreSQL's code for a unique violation. Narrowing the fault to POST leaves reads
    // and updates on the same path alone.
    Fault f = Fault::status(gw_.table_path(kTable), 409,
                            {{"code", "23505"}, {"message", "duplicate key value violates unique constraint"}});
    f.method = "POST";
    f.times = times;
    gw_.inject(std::move(f));
}

}  // namespace tidepost::testsupport
