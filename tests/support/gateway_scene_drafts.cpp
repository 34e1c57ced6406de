/*
 * Stands in for the two AI workflows that help a user define a custom plug-in. Each has its own
 * ScriptedWorkflow with its own queue and call record, and falls back to plain_draft or
 * plain_prompt. These fallbacks work from the input alone, so the same input gives the same
 * answer.
 */
#include "support/gateway_scene_drafts.hpp"

#include "core/pattern.hpp"
#include "core/util.hpp"
#include "support/gateway.hpp"

#include <set>
#include <string>

namespace tidepost::testsupport {

using nlohmann::json;

namespace {

constexpr const char* kDraft = "morvane-custom-scene-draft";
constexpr const char* kPrompt = "morvane-custom-scene-prompt";

// Lenient on purpose of the fallback: a missing member or one that is not an array gives an empty
// list, and entries that are not strings are skipped.
std::vector<std::string> texts(const json& input, const char* member) {
    std::vector<std::string> out;
    if (!input.is_object()) return out;
    auto it = input.find(member);
    if (it == input.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string w;
    // The added space flushes the last word. Only the plain space separates, so "a  b" gives two
    // words, while a Chinese subject without spaces is a single one.
    for (char c : text + " ") {
        if (c != ' ') {
            w += c;
        } else if (!w.empty()) {
            out.push_back(std::move(w));
            w.clear();
        }
    }
    return out;
}

json field(const char* name, const char* type, const char* hint, const char* label) {
    return {{"name", name}, {"type", type}, {"hint", hint}, {"label", label}};
}

}  // namespace

json SceneDrafts::plain_draft(const json& input) {
    // Only digits in this form count as a date: "2030-05-01" does, "5月1日" does not.
    static const core::pattern::Pattern date("[0-9]{4}-[0-9]{2}-[0-9]{2}");
    static const core::pattern::Pattern money("(?i)[¥$€£]|元|amount|金额");
    const std::string prompt =
        input.is_object() && input.value("prompt", json()).is_string() ? input["prompt"].get<std::string>() : "";
    const auto subjects = texts(input, "subjects");
    std::string all;
    // The line break keeps the end of one text and the start of the next from forming a date
    // together.
    for (const auto& s : subjects) all += s + "\n";
    for (const auto& b : texts(input, "bodies")) all += b + "\n";
    const bool has_date = date.search(all);
    const bool has_money = money.search(all);

    json fields = json::array({field("title", "text", "这封邮件说的是哪件事", "事项")});
    if (has_date) fields.push_back(field("dueDate", "date", "截止日期，写成 YYYY-MM-DD", "截止"));
    if (has_money) fields.push_back(field("amount", "money", "要付的金额", "金额"));
    json keywords = json::array();
    std::set<std::string> seen;
    for (const auto& s : subjects)
        for (const auto& w : words(s)) {
            // Leaves only the inner loop; later subjects are still visited but add nothing. The
            // subjects "Invoice A 42" and "Invoice 43" give "Invoice", "42" and "43": "A" is too
            // short and the second "Invoice" is already in `seen`.
            if (keywords.size() >= 5) break;
            if (core::util::char_length(w) >= 2 && seen.insert(w).second) keywords.push_back(w);
        }
    const std::string head = core::util::char_prefix(std::string(core::util::trim(prompt)), 20);
    // The templates may name only fields that exist, so `dueDateField`, the next step and the
    // reminder hang on the same has_date as the "dueDate" field. Without a date the first and last
    // are null.
    return {{"name", "AI 整理：" + head},
            {"description", "模型按样例邮件起草：" + head},
            {"icon", has_money ? "ReceiptText" : "MailCheck"},
            {"keywords", keywords},
            {"doneLabel", has_money ? "已付款" : "已处理"},
            {"fields", fields},
            {"matterKey", {"title"}},
            {"titleTemplate", "{title}"},
            {"nextStepTemplate", has_date ? "在 {dueDate} 前处理 {title}" : "查看 {title}"},
            {"dueDateField", has_date ? json("dueDate") : json(nullptr)},
            {"highlight", json::array()},
            {"reminders", has_date ? json{{"daysBefore", {1}}, {"textTemplate", "{title} 快到期了"}} : json(nullptr)}};
}

json SceneDrafts::plain_prompt(const json& input) {
    std::string name = "这个分类";
    // A label without a name given as text keeps the general wording; the name "账单" gives
    // "把「账单」下的邮件…".
    if (input.is_object())
        if (auto label = input.value("label", json::object()); label.is_object() && label.value("name", json()).is_string())
            name = "「" + label["name"].get<std::string>() + "」";
    return {{"prompt", "把" + name + "下的邮件整理成待办，标出金额和截止日期"}};
}

SceneDrafts::SceneDrafts(Gateway& gateway)
    : gw_(gateway), draft_(gateway, kDraft, plain_draft), prompt_(gateway, kPrompt, plain_prompt) {}

void SceneDrafts::push_draft(Answer answer) { draft_.push(std::move(answer)); }
void SceneDrafts::push_draft_data(json data) { draft_.push_data(std::move(data)); }
void SceneDrafts::push_prompt(Answer answer) { prompt_.push(std::move(answer)); }
void SceneDrafts::push_prompt_data(json data) { prompt_.push_data(std::move(data)); }

void SceneDrafts::hold_next_draft() {
    // The fault is tied to the draft workflow's path and to POST, so calls of the prompt workflow
    // go on being answered.
    Fault f = Fault::held(gw_.workflow_path(kDraft));
    f.method = "POST";
    gw_.inject(std::move(f));
}

std::vector<json> SceneDrafts::draft_calls() const { return draft_.calls(); }
std::vector<json> SceneDrafts::prompt_calls() const { return prompt_.calls(); }

}  // namespace tidepost::testsupport
