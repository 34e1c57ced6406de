/*
 * Checks the bodies of the two team requests and words the result of a confirmation.
 * read_chat_turn and read_confirm_request stop at the first fault and answer 400 in the caller's
 * language, so the order of the checks decides which message the user sees. The confirm reader
 * settles the issue type and instructions first, because they decide whether the rule choice is
 * read at all and what counts as a complete request. Outcomes then condenses the results of the
 * three parts into a flag, a sentence and a JSON object.
 */
#include "feedback/team_request.hpp"

#include "core/util.hpp"
#include "feedback/team_context.hpp"
#include "feedback/team_proposal.hpp"

namespace tidepost::feedback::team_feedback {

using nlohmann::json;
namespace util = core::util;

namespace {

// A null pointer, for an absent member, fails as well. The length holds the id to the form with
// hyphens, and nothing is trimmed here, unlike in team_email_id.
bool request_uuid(const std::string* text) { return text && text->size() == 36 && util::is_uuid(*text); }

std::string request_clean(const json& body, const char* member) { return cleaned_text(body, member, kInstructionChars); }

}  // namespace

std::optional<std::string> team_email_id(const json& body) {
    const auto id = trimmed_text(body, "emailId");
    if (id.size() == 36 && util::is_uuid(id)) return id;
    return std::nullopt;
}

std::expected<ChatTurn, api::http::ApiError> read_chat_turn(const json& body, std::string_view lang) {
    const auto bad = [&](Pair p) { return std::unexpected(api::http::ApiError(400, p.in(lang))); };
    constexpr Pair kDescribe{"先说一下这封哪里不对", "Describe what AI got wrong first"};
    ChatTurn turn;
    auto id = team_email_id(body);
    if (!id) return bad({"请选择要讨论的邮件", "Select an email to discuss"});
    turn.email_id = std::move(*id);
    const auto& messages = api::http::member_or_null(body, "messages");
    if (!messages.is_array()) return bad({"没有收到对话", "No conversation was provided"});
    if (messages.empty()) return bad(kDescribe);
    std::size_t users = 0;
    for (const auto& m : messages) {
        const auto* role = api::http::text_member(m, "role");
        // One entry with another role, such as "system", refuses the whole conversation rather
        // than being skipped.
        if (!m.is_object() || !role || (*role != "user" && *role != "assistant"))
            return bad({"对话格式不对", "Invalid conversation format"});
        const auto content = trimmed_text(m, "content");
        if (content.empty()) return bad({"对话里有一句是空的", "A message in the conversation is empty"});
        if (*role == "user") ++users;
        // An overlong message is cut to the limit, not refused.
        turn.messages.push_back({{"role", *role}, {"content", units_prefix(content, kMessageUnits)}});
    }
    if (users == 0) return bad(kDescribe);
    // Checked after the loop, so a malformed or empty message is reported before the length.
    // Exactly the maximum number of turns or messages still passes.
    if (users > kMaxUserTurns || turn.messages.size() > kMaxMessages)
        return bad({"这轮对话已经够长了，直接改方案再确认，或关掉重开",
                    "This conversation is long enough. Edit and confirm the proposal, or close it and start again."});
    return turn;
}

std::expected<ConfirmRequest, api::http::ApiError> read_confirm_request(const json& body, std::string_view team_role,
                                                                        std::string_view lang) {
    // Both helpers build a 400; bad_max also puts the limit into the text, so message and check
    // use the same constant.
    const auto bad = [&](Pair p) { return std::unexpected(api::http::ApiError(400, p.in(lang))); };
    const auto bad_max = [&](Pair p, long long n) { return std::unexpected(api::http::ApiError(400, with_max(lang, p, n))); };
    ConfirmRequest r;
    auto id = team_email_id(body);
    if (!id) return bad({"请选择要确认的邮件", "Select an email to confirm"});
    r.email_id = std::move(*id);

    // Null, a missing member, and an object whose name and description are both blank all mean
    // that no new category is wanted. Once either is filled, both are required.
    if (const auto& nl = api::http::member_or_null(body, "newLabel"); !nl.is_null()) {
        if (!nl.is_object() && !nl.is_array()) return bad({"新分类的格式不对", "Invalid new-category data"});
        const auto name = trimmed_text(nl, "name");
        const auto description = trimmed_text(nl, "description");
        if (!name.empty() || !description.empty()) {
            if (name.empty()) return bad({"请填写新分类的名称", "Enter a name for the new category"});
            // Too long a name is refused here, while read_proposal cuts the AI's suggestion to its
            // limit.
            if (util::char_length(name) > kNewLabelNameChars)
                return bad_max({"分类名称最多 {max} 个字", "The category name can contain at most {max} characters"},
                               kNewLabelNameChars);
            if (name.find(',') != std::string::npos || name.find("，") != std::string::npos)
                return bad({"分类名称里不能有逗号", "Category names cannot contain commas"});
            if (description.empty())
                return bad({"写一下什么样的邮件该打这个分类", "Describe which emails should receive this category"});
            if (util::char_length(description) > kNewLabelDescriptionChars)
                return bad_max({"给 AI 的说明最多 {max} 字", "The AI description can contain at most {max} characters"},
                               kNewLabelDescriptionChars);
            r.new_label = NewLabel{name, description};
        }
    }

    const auto* issue = api::http::text_member(body, "issueType");
    // A missing or unknown type counts as "mixed", which asks for two instructions further down.
    r.issue_type = issue && (*issue == "classification" || *issue == "importance_action" || *issue == "workflow") ? *issue : "mixed";

    // The single rule text stands in only for the instruction of a one-topic issue. A mixed
    // request gets nothing from it, so a body with just a rule and no issue type ends in a 400.
    const std::string rule = request_clean(body, "rule");
    r.classification_instruction = request_clean(body, "classificationInstruction");
    if (r.classification_instruction.empty() && r.issue_type == "classification") r.classification_instruction = rule;
    r.importance_action_instruction = request_clean(body, "importanceActionInstruction");
    if (r.importance_action_instruction.empty() && r.issue_type == "importance_action") r.importance_action_instruction = rule;
    r.workflow_instruction = request_clean(body, "workflowInstruction");
    if (r.workflow_instruction.empty() && r.issue_type == "workflow") r.workflow_instruction = rule;
    const bool mixed = r.issue_type == "mixed";
    // An instruction outside the issue type stays in the request but is not asked for: with type
    // "workflow", a filled classification text leaves asks_classification false.
    r.asks_classification = (mixed || r.issue_type == "classification") && !r.classification_instruction.empty();
    r.asks_importance_action = (mixed || r.issue_type == "importance_action") && !r.importance_action_instruction.empty();
    r.asks_workflow = (mixed || r.issue_type == "workflow") && !r.workflow_instruction.empty();

    const bool manager = team_role == "team_admin";
    constexpr Pair kPickRule{"请选择要加上这些分类的规则", "Select a rule for these categories"};
    constexpr Pair kBadMode{"规则的选择不对", "Invalid rule selection"};
    // The rule choice is read only for a team_admin who asks for a workflow change; for other
    // roles even a malformed workflow member goes unnoticed.
    if (manager && r.asks_workflow) {
        const auto& wf = api::http::member_or_null(body, "workflow");
        // The test for "mode" guards the lookup below, since operator[] on a const object must not
        // be given a missing key. Without a mode the request is left as it is for "keep".
        if ((wf.is_object() || wf.is_array()) && wf.is_object() && wf.contains("mode")) {
            const auto& mode = wf["mode"];
            if (!mode.is_string()) return bad(kBadMode);
            const auto& m = mode.get_ref<const std::string&>();
            if (m == "add") {
                const auto* rule_id = api::http::text_member(wf, "ruleId");
                if (!request_uuid(rule_id)) return bad(kPickRule);
                r.workflow = AddTo{*rule_id};
            } else if (m == "create") {
                const auto name = trimmed_text(wf, "name");
                if (name.empty()) return bad({"请填写规则名称", "Enter a rule name"});
                const auto* assignee = api::http::text_member(wf, "assigneeProfileId");
                // rule_to_create proposes an empty assignee, so a proposed new rule fails here
                // until one has been chosen.
                if (!request_uuid(assignee)) return bad({"请选择负责人", "Select an assignee"});
                // stored rule owners are lower case; every comparison with member ids relies on it
                r.workflow = CreateRule{units_prefix(name, kRuleNameUnits), util::ascii_lower(*assignee)};
            } else if (m != "keep") {
                return bad(kBadMode);
            }
        }
    }

    const int asked = int(r.asks_classification) + int(r.asks_importance_action) + int(r.asks_workflow);
    // A one-topic request needs its own instruction; a mixed one needs at least two of the three.
    const bool something = r.issue_type == "classification"      ? r.asks_classification
                           : r.issue_type == "importance_action" ? r.asks_importance_action
                           : r.issue_type == "workflow"          ? r.asks_workflow
                                                                 : asked >= 2;
    if (!something) return bad({"请写一句给以后邮件用的规则", "Write a rule for similar emails in the future"});
    // A manager's workflow request must name a rule to extend or create; other roles may send the
    // instruction alone.
    if (r.issue_type == "workflow" && manager && r.keeps_rules()) return bad(kPickRule);
    // Compares each pair of filled instructions once: with three texts these are 0-1, 0-2 and 1-2.
    // The pointers refer into r, which must not change or move while they are in use.
    if (mixed) {
        std::vector<const std::string*> texts;
        if (!r.classification_instruction.empty()) texts.push_back(&r.classification_instruction);
        if (!r.importance_action_instruction.empty()) texts.push_back(&r.importance_action_instruction);
        if (r.asks_workflow) texts.push_back(&r.workflow_instruction);
        for (std::size_t a = 0; a < texts.size(); ++a)
            for (std::size_t b = a + 1; b < texts.size(); ++b)
                if (*texts[a] == *texts[b]) return bad({"这句规则没法写进草稿", "This rule cannot be added to the draft"});
    }
    return r;
}

// One part that failed, was not allowed or was applied with a warning is enough; any other word
// does not count.
bool Outcomes::partial() const {
    for (const auto* w : {&classification, &workflow, &importance})
        if (*w == "applied_with_warning" || *w == "not_allowed" || *w == "failed") return true;
    return false;
}

// Puts the full stop between notes and once at the end: "A" and "B" give "A。B。". A note should
// therefore not bring its own.
std::string Outcomes::message() const {
    std::string out;
    for (const auto& n : notes) {
        if (!out.empty()) out += "。";
        out += n;
    }
    return out + "。";
}

// The importance member goes out as "importanceAction", unlike its name here.
json Outcomes::words() const {
    return {{"classification", classification}, {"workflow", workflow}, {"importanceAction", importance}};
}

}  // namespace tidepost::feedback::team_feedback
