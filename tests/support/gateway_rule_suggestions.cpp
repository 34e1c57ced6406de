/*
 * Plays the server's side of rule suggestions over the gateway's in-memory tables. A label
 * correction files evidence under a pending suggestion, a save puts a draft on that suggestion and
 * raises its revision, and an accept copies the draft into the label while a reject only closes
 * the row. Saves and accepts compare what the caller or the row last saw with what is stored now,
 * and refuse with "conflict" when they differ. The rule chat is separate: it answers from a script
 * or from rule_turn and writes to no table here.
 */
#include "support/gateway_rule_suggestions.hpp"

#include "support/gateway_trash.hpp"
#include "support/scripted_workflow.hpp"

#include "core/util.hpp"
#include "labels/catalog/catalog.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

namespace tidepost::testsupport {

namespace {

using nlohmann::json;

bool holds(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The id of the open suggestion of `key` in the space, made when missing.
std::string open_suggestion(std::vector<json>& rows, const json& args, const std::string& key, const std::string& email_id,
                            const std::vector<std::string>& source, const std::vector<std::string>& target,
                            const std::string& now) {
    // Points into `rows`, so it must not be used after the push_back below, which may move the
    // rows; the early return keeps to that. On equal `created_at` the later row wins because of
    // the >=. The stamps are compared as text, which follows time only while they share one
    // format.
    const json* newest = nullptr;
    for (const auto& s : rows)
        if (in_space(s, args) && s.value("label_key", json()) == key && s.value("status", json()) == "pending" &&
            (!newest || s.value("created_at", "") >= newest->value("created_at", "")))
            newest = &s;
    if (newest) return newest->value("id", "");
    const auto id = core::util::new_id();
    // Revision 0 with generation status "pending" marks a suggestion that has evidence but no
    // draft yet; accept_rule_suggestion answers "not_ready" for it until a save has raised the
    // revision to 1.
    rows.push_back({{"id", id},
                    {"organization_id", args.value("p_organization_id", json())},
                    {"team_id", args.value("p_team_id", json())},
                    {"email_message_id", email_id},
                    {"label_id", nullptr},
                    {"label_key", key},
                    {"source_label_keys", source},
                    {"target_label_keys", target},
                    {"current_description", ""},
                    {"proposed_description", ""},
                    {"current_examples", ""},
                    {"proposed_examples", ""},
                    {"reason", ""},
                    {"status", "pending"},
                    {"generation_status", "pending"},
                    {"revision", 0},
                    {"generated_at", nullptr},
                    {"evidence_updated_at", now},
                    {"created_by", args.value("p_actor_profile_id", json())},
                    {"reviewed_by", nullptr},
                    {"created_at", now},
                    {"reviewed_at", nullptr}});
    return id;
}


// One decision or save at a time: each reads one table and writes another.
std::mutex& rule_lock() {
    // One mutex for the whole process, shared by all gateways. It is not recursive, so code
    // holding it must not call save_rule_generation, accept_rule_suggestion or
    // reject_rule_suggestion, which each take it.
    static std::mutex m;
    return m;
}

// The space's label `key` among `labels`, or null.
json space_label(const std::vector<json>& labels, const json& args, const json& key) {
    for (const auto& l : labels)
        if (in_space(l, args) && l.value("key", json()) == key) return l;
    return nullptr;
}

// A suggestion id as the server's uuid column compares it (case ignored).
bool same_id(const json& stored, const json& given) {
    // A null or missing id matches no row, not even one whose own id is null.
    return stored.is_string() && given.is_string() &&
           core::util::ascii_lower(stored.get<std::string>()) == core::util::ascii_lower(given.get<std::string>());
}

// Marks the space's suggestion `args`."p_suggestion_id" decided, after
// `check` (given the row) found nothing to refuse; the reply.
json decide(Gateway& gw, const json& args, const std::string& status, const std::function<json(const json&)>& check) {
    // Stays "not_found" when no row of the space has the id.
    json reply = function_refusal("not_found");
    gw.update("email_label_rule_suggestions", [&](std::vector<json>& rows) {
        for (auto& s : rows) {
            if (!in_space(s, args) || !same_id(s.value("id", json()), args.value("p_suggestion_id", json()))) continue;
            // A suggestion is decided once: a reject after an accept gets "handled" and leaves the
            // first decision as it was.
            if (s.value("status", json()) != "pending") {
                reply = function_refusal("handled");
                return;
            }
            // `check` runs inside the table update, between the test for "pending" and the change
            // of status, so nothing it judged on this row changes in between. When it refuses, the
            // row stays pending and can be decided later.
            reply = check(s);
            if (reply.value("ok", false) != true) return;
            s["status"] = status;
            s["reviewed_by"] = args.value("p_actor_profile_id", json());
            s["reviewed_at"] = core::util::now_iso();
            return;
        }
    });
    return reply;
}

// Counts line breaks, not lines: ten lines joined by nine breaks fit, but the same ten lines with
// a break after the last have ten and are refused.
bool examples_fit(const std::string& examples) {
    return std::count(examples.begin(), examples.end(), '\n') < 10 &&
           core::util::char_length(examples) <= labels::catalog::kExamplesLimit;
}

// Each user message overwrites the one before, so the last one remains; without any the text is
// empty, and rule_turn then asks its question.
std::string last_user_message(const json& input) {
    std::string message;
    for (const auto& m : input.value("messages", json::array()))
        if (text_of(m, "role") == "user") message = text_of(m, "content");
    return message;
}

// The plain turn: a draft when asked for one, else a question back.
json rule_turn(const json& input) {
    // Lower case lets "Draft" and "DRAFT" match the English word below.
    const auto message = core::util::ascii_lower(last_user_message(input));
    const bool asks = message.find("草稿") != std::string::npos || message.find("生成") != std::string::npos ||
                      message.find("draft") != std::string::npos;
    if (!asks) return RuleOptimizeService::question();
    const auto key = text_of(input, "focus_label_key");
    // Takes the first three e-mails the label gained, in evidence order; evidence with the effect
    // "removed" or without an e-mail object is passed over. The result is an array, whereas
    // save_rule_generation accepts examples only as one string.
    json examples = json::array();
    for (const auto& e : input.value("evidence", json::array()))
        if (text_of(e, "effect") == "added" && e.value("email", json()).is_object() && examples.size() < 3)
            examples.push_back(text_of(e["email"], "subject"));
    auto answer = RuleOptimizeService::ready_draft(key, examples);
    // Builds on the label's present description when it has one; otherwise the fixed text from
    // ready_draft stays.
    for (const auto& l : input.value("labels", json::array()))
        if (text_of(l, "key") == key && !text_of(l, "description").empty())
            answer["suggestion"]["description"] = text_of(l, "description") + "；也包括纠错里补充的同类邮件";
    // Counts all the evidence, not just what became an example: four records of which one is
    // "added" give one example and the number 4.
    answer["suggestion"]["reason"] = "根据 " + std::to_string(input.value("evidence", json::array()).size()) + " 条纠错记录整理";
    return answer;
}
}  // namespace

void serve_rule_suggestions(Gateway& gw) {
    gw.on_rpc("save_email_label_rule_suggestion_generation", [&gw](const json& args) { return save_rule_generation(gw, args); });
    gw.on_rpc("accept_email_label_rule_suggestion_with_edits", [&gw](const json& args) { return accept_rule_suggestion(gw, args); });
    gw.on_rpc("reject_email_label_rule_suggestion", [&gw](const json& args) { return reject_rule_suggestion(gw, args); });
}

void file_rule_evidence(Gateway& gw, const json& args, const std::string& email_id, const std::vector<std::string>& source,
                        const std::vector<std::string>& target) {
    // Collects the labels that only one side has. With source {a, b} and target {b, c} these are a
    // and c; b was kept, so it gets no evidence. A correction that changes nothing leaves both
    // tables alone.
    std::vector<std::string> touched;
    for (const auto& k : source)
        if (!holds(target, k)) touched.push_back(k);
    for (const auto& k : target)
        if (!holds(source, k)) touched.push_back(k);
    if (touched.empty()) return;
    const auto now = core::util::now_iso();
    // Carries the suggestion ids from the first table update to the second, so that the evidence
    // rows can point at their suggestions.
    std::vector<std::pair<std::string, std::string>> filed;  // suggestion id, label key
    gw.update("email_label_rule_suggestions", [&](std::vector<json>& rows) {
        for (const auto& key : touched) {
            // Works with the id instead of a pointer, since making a suggestion for the next key
            // may move the rows. The new stamp matters for a suggestion that was already open: a
            // draft built before this evidence then fails the stamp check in save_rule_generation.
            const auto id = open_suggestion(rows, args, key, email_id, source, target, now);
            for (auto& s : rows)
                if (s.value("id", "") == id) s["evidence_updated_at"] = now;
            filed.emplace_back(id, key);
        }
    });
    gw.update("email_label_rule_suggestion_evidence", [&](std::vector<json>& rows) {
        for (const auto& [id, key] : filed)
            rows.push_back({{"id", core::util::new_id()},
                            {"organization_id", args.value("p_organization_id", json())},
                            {"team_id", args.value("p_team_id", json())},
                            {"suggestion_id", id},
                            {"email_message_id", email_id},
                            {"effect", holds(target, key) ? "added" : "removed"},
                            {"source_label_keys", source},
                            {"target_label_keys", target},
                            {"instruction", args.value("p_instruction", json())},
                            {"created_at", now}});
    });
}

json save_rule_generation(Gateway& gw, const json& args) {
    std::lock_guard lock(rule_lock());
    const json label = space_label(gw.rows("email_labels"), args, args.value("p_label_key", json()));
    if (label.is_null()) return function_refusal("label_not_found");
    // The draft must have been built on the label's present text. The stored text is compared as a
    // string, so a request that leaves an expected text out, or sends null, is a conflict even
    // when the label's text is empty.
    if (json(text_of(label, "description")) != args.value("p_expected_description", json()) ||
        json(text_of(label, "examples")) != args.value("p_expected_examples", json()))
        return function_refusal("conflict");
    const auto status = args.value("p_generation_status", json());
    const auto description = args.value("p_proposed_description", json());
    const auto examples = args.value("p_proposed_examples", json());
    // The type tests come first because get<std::string>() throws on anything but a string. The
    // limits are the ones accept_rule_suggestion applies again to edited text.
    if ((status != "ready" && status != "conflict") || !description.is_string() || !examples.is_string() ||
        core::util::char_length(description.get<std::string>()) > labels::catalog::kDescriptionLimit ||
        !examples_fit(examples.get<std::string>()))
        return function_refusal("invalid_draft");
    const auto now = core::util::now_iso();
    // The early returns in the update below all leave this reply standing, with no row changed.
    json reply = function_refusal("conflict");
    gw.update("email_label_rule_suggestions", [&](std::vector<json>& rows) {
        // Picks the newest pending row by the same rule as open_suggestion, so evidence and drafts
        // land on the same suggestion.
        json* open = nullptr;
        for (auto& s : rows)
            if (in_space(s, args) && s.value("label_key", json()) == label["key"] && s.value("status", json()) == "pending" &&
                (!open || s.value("created_at", "") >= open->value("created_at", "")))
                open = &s;
        const auto& expected_id = args.value("p_expected_suggestion_id", json());
        // The caller must know whether a suggestion is open: with one open it names its id, with
        // none it sends null. Someone who saw no suggestion is thus refused once another save or a
        // correction has opened one.
        if (open ? !same_id(open->value("id", json()), expected_id) : !expected_id.is_null()) return;
        // Without an open suggestion the caller must expect revision 0; a missing expected
        // revision is null and does not equal it.
        const std::int64_t revision = open ? labels::catalog::count(*open, "revision") : 0;
        if (args.value("p_expected_revision", json()) != revision) return;
        // New evidence moves this stamp without raising the revision, so the revision check alone
        // would let a draft through that ignores it. A suggestion made by a save has a null stamp
        // until evidence arrives, and the caller must then expect null.
        if (open && open->value("evidence_updated_at", json()) != args.value("p_expected_evidence_updated_at", json())) return;
        if (!open) {
            rows.push_back({{"id", core::util::new_id()}, {"organization_id", args.value("p_organization_id", json())},
                            {"team_id", args.value("p_team_id", json())}, {"email_message_id", nullptr},
                            {"label_key", label["key"]}, {"source_label_keys", json::array()},
                            {"target_label_keys", json::array()}, {"status", "pending"}, {"evidence_updated_at", nullptr},
                            {"created_by", args.value("p_actor_profile_id", json())}, {"reviewed_by", nullptr},
                            {"created_at", now}, {"reviewed_at", nullptr}});
            // Taken only after the push_back, which may have moved the rows. The members missing
            // from the new row are filled in just below, as for an existing one.
            open = &rows.back();
        }
        auto& s = *open;
        s["label_id"] = label.value("id", json());
        // Keeps the label text the draft was built on; accept_rule_suggestion compares it with the
        // label and refuses if the label was edited in between.
        s["current_description"] = json(text_of(label, "description"));
        s["current_examples"] = json(text_of(label, "examples"));
        s["proposed_description"] = description;
        s["proposed_examples"] = examples;
        s["reason"] = args.value("p_reason", json(""));
        s["generation_status"] = status;
        // A first save turns 0 into 1 and the reply says 1; the next save must expect 1 and stores
        // 2. A second save still expecting 0 gets "conflict".
        s["revision"] = revision + 1;
        s["generated_at"] = now;
        reply = {{"ok", true}, {"suggestion_id", s["id"]}, {"revision", revision + 1}};
    });
    return reply;
}

json accept_rule_suggestion(Gateway& gw, const json& args) {
    std::lock_guard lock(rule_lock());
    // Filled by the check inside decide and used after it, because the label is written in an
    // update of its own once the suggestion is settled.
    json written;  // the label's new description and examples
    json label_id;
    const auto labels = gw.rows("email_labels");  // read before the suggestions are locked
    auto reply = decide(gw, args, "accepted", [&](const json& s) -> json {
        // Both draft states may be accepted, "conflict" as well as "ready", provided a save has
        // happened.
        const auto& status = s.value("generation_status", json());
        if ((status != "ready" && status != "conflict") || labels::catalog::count(s, "revision") < 1)
            return function_refusal("not_ready");
        const json label = space_label(labels, args, s.value("label_key", json()));
        if (label.is_null()) return function_refusal("label_not_found");
        if (json(text_of(label, "description")) != s.value("current_description", json()) ||
            json(text_of(label, "examples")) != s.value("current_examples", json()))
            return function_refusal("conflict");
        // A null or missing edit keeps the proposed text. An empty string is an edit and clears
        // the label's text.
        const auto& edited_description = args.value("p_proposed_description", json());
        const auto& edited_examples = args.value("p_proposed_examples", json());
        const json description = edited_description.is_null() ? s.value("proposed_description", json("")) : edited_description;
        const json examples = edited_examples.is_null() ? s.value("proposed_examples", json("")) : edited_examples;
        // Edited text has not been through save_rule_generation, so the limits are checked here
        // before anything is marked accepted.
        if (!description.is_string() || !examples.is_string() ||
            core::util::char_length(description.get<std::string>()) > labels::catalog::kDescriptionLimit ||
            !examples_fit(examples.get<std::string>()))
            return function_refusal("invalid_edit");
        written = {{"description", description}, {"examples", examples}};
        label_id = label.value("id", json());
        return {{"ok", true}, {"label_key", s.value("label_key", json())}, {"description", description}, {"examples", examples}};
    });
    // A refusal ends here, before the label is touched.
    if (reply.value("ok", false) != true) return reply;
    gw.update("email_labels", [&](std::vector<json>& rows) {
        for (auto& l : rows)
            if (in_space(l, args) && l.value("id", json()) == label_id) {
                l["description"] = written["description"];
                l["examples"] = written["examples"];
                l["updated_by"] = args.value("p_actor_profile_id", json());
                l["updated_at"] = core::util::now_iso();
            }
    });
    return reply;
}

json reject_rule_suggestion(Gateway& gw, const json& args) {
    std::lock_guard lock(rule_lock());
    // The check has nothing to refuse, so a suggestion without a draft can be rejected too. The
    // next evidence for that label then opens a new suggestion, since only pending rows are
    // reused.
    return decide(gw, args, "rejected", [](const json& s) -> json {
        return {{"ok", true}, {"label_key", s.value("label_key", json())}};
    });
}

// The rule chat's workflow, played from its script.
struct RuleOptimizeService::State {
    ScriptedWorkflow workflow;
    // rule_turn is the answer for calls that find the queue empty.
    explicit State(Gateway& gw) : workflow(gw, kWorkflow, rule_turn) {}
};

RuleOptimizeService::RuleOptimizeService(Gateway& gw) : state_(std::make_shared<State>(gw)) {}

RuleOptimizeService::~RuleOptimizeService() = default;

void RuleOptimizeService::push(Answer answer) { state_->workflow.push(std::move(answer)); }

void RuleOptimizeService::push_data(json data) { state_->workflow.push_data(std::move(data)); }

std::vector<json> RuleOptimizeService::calls() const { return state_->workflow.calls(); }

// Carries no "suggestion" member, unlike the answers built from ready_draft.
json RuleOptimizeService::question() {
    return {{"ready", false},
            {"reply", "这些纠错说明这个分类的规则还不够清楚。要我按纠错记录起草一版新规则吗？"},
            {"replies", {"生成草稿", "先看看纠错记录"}},
            {"structure_issue", false},
            {"structure_note", ""}};
}

json RuleOptimizeService::ready_draft(const std::string& key, json examples) {
    return {{"ready", true},
            {"reply", "草稿好了：描述写得更具体，补上了纠错里的例子。"},
            {"replies", {"采纳", "再改改"}},
            {"structure_issue", false},
            {"structure_note", ""},
            {"suggestion",
             {{"label_key", key}, {"description", "客户发来的账单和付款通知"}, {"examples", std::move(examples)},
              {"reason", "纠错里多次把账单归到这里"}}}};
}

json RuleOptimizeService::structure_issue(const std::string& key) {
    auto answer = ready_draft(key);
    // Puts a text where the other answers have a boolean, while "ready" stays true and the
    // suggestion stays in place.
    answer["structure_issue"] = "这个分类和另一个分类收的邮件重叠";
    answer["structure_note"] = "建议先合并两个分类";
    return answer;
}

json RuleOptimizeService::not_ready(const std::string& key) {
    auto answer = ready_draft(key);
    // Only the flag and the reply change; the suggestion is kept, so a reader has to go by "ready"
    // and not by whether a draft is present.
    answer["ready"] = false;
    answer["reply"] = "还需要更多纠错记录才能起草";
    return answer;
}

}  // namespace tidepost::testsupport
