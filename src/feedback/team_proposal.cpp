/*
 * Turns the AI's untrusted answer into JSON the page can show and the confirmation can apply.
 * read_reply checks the reply text first, then has read_proposal match labels and rules against
 * the Chat, and offers quick replies only when no proposal survives. read_proposal settles labels,
 * rule choice and issue type before it fills the instructions, because each instruction's fallback
 * depends on them, and runs its refusals last. The keyword patterns serve both infer_issue_type,
 * over the user's turns, and split_legacy_mixed, over single pieces of a rule.
 */
#include "feedback/team_proposal.hpp"

#include "core/page_text.hpp"
#include "core/pattern.hpp"
#include "core/util.hpp"
#include "feedback/proposal.hpp"
#include "guidance/content/text.hpp"
#include "labels/ai_map_keys.hpp"

#include <algorithm>
#include <array>

namespace tidepost::feedback::team_feedback {

using nlohmann::json;
namespace util = core::util;

namespace {

// The enumerator's value is the index, so the patterns must stand in the order of Asks: Split is 4
// and picks the fifth, the separators. The two Split… topic patterns know one word more than their
// counterparts, 归类 and 分配, so a piece can match a topic that infer_issue_type would not see in it.
const core::pattern::Pattern& team_pattern(Asks which) {
    static const std::array<core::pattern::Pattern, 7> all = {
        core::pattern::Pattern("(?i)分类|标签|categor|label"),
        core::pattern::Pattern("(?i)重要|紧急|处理|回复|无需|important|urgent|handle|reply"),
        core::pattern::Pattern("(?i)规则|工作流|负责人|派单|rule|workflow|assignee|owner"),
        core::pattern::Pattern("(?i)多处|都不对|several|multiple"),
        core::pattern::Pattern("[。！？；，,\\n]+|(?:而且|并且|同时|以及)"),
        core::pattern::Pattern("(?i)分类|标签|归类|categor|label"),
        core::pattern::Pattern("(?i)规则|工作流|负责人|派单|分配|rule|workflow|assignee|owner"),
    };
    return all[static_cast<std::size_t>(which)];
}

std::string team_clean(const json& object, const char* member, std::size_t max) { return cleaned_text(object, member, max); }

// The rule a proposal asks to create under `name`. The confirmation does not
// create a rule whose name another rule of the team already has (it reports
// that rule as failed), so such a proposal is turned into what can be applied
// before the page shows it: an addition to that rule where the page offers
// one (an enabled rule with labels), else the first free name "name 2",
// "name 3", ... within the name's limit.
json rule_to_create(const std::string& name, const std::vector<Flow>& flows) {
    const auto holder = [&](std::string_view n) {
        return std::find_if(flows.begin(), flows.end(), [&](const Flow& f) { return same_rule_name(f.name, n); });
    };
    const auto create = [](std::string n) { return json{{"mode", "create"}, {"name", std::move(n)}, {"assigneeProfileId", ""}}; };
    const auto same = holder(name);
    if (same == flows.end()) return create(name);
    if (same->enabled && !same->label_keys.empty()) return {{"mode", "add"}, {"ruleId", same->id}};
    // Each candidate ends in a different number, so with a finite list of rules a free name is
    // always reached.
    for (std::size_t n = 2;; ++n) {
        const std::string suffix = " " + std::to_string(n);
        // The suffix is ASCII, so its byte size equals its UTF-16 units: " 2" leaves 38 of the 40
        // units for the name, " 10" leaves 37. Trimming the cut name avoids a double space before
        // the number.
        auto candidate = std::string(util::trim(units_prefix(name, kRuleNameUnits - suffix.size()))) + suffix;
        if (holder(candidate) == flows.end()) return create(std::move(candidate));
    }
}

// The joining mark is itself one of the Split separators, so a joined text splits into the same
// pieces again.
std::string join_pieces(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) {
        if (!out.empty()) out += "；";
        out += p;
    }
    return out;
}

}  // namespace

bool matches(Asks which, std::string_view text) { return team_pattern(which).search(text); }

// Two topics make "mixed", and so does a word such as "都不对" with one topic or none. "label is
// wrong, and the owner too" matches classification and workflow, hence "mixed"; text that matches
// nothing falls back to "classification".
std::string infer_issue_type(const json& messages) {
    std::string joined;
    bool first = true;
    if (messages.is_array())
        for (const auto& m : messages) {
            // The object test must come first, since value() throws on anything else; a role that
            // is not the text "user" is skipped.
            if (!m.is_object() || m.value("role", json()) != "user") continue;
            if (!first) joined += '\n';
            first = false;
            joined += api::http::text_or_empty(m, "content");
        }
    const bool c = matches(Asks::Classification, joined);
    const bool i = matches(Asks::ImportanceAction, joined);
    const bool w = matches(Asks::Workflow, joined);
    if (int(c) + int(i) + int(w) >= 2) return "mixed";
    if (matches(Asks::Several, joined)) return "mixed";
    if (i) return "importance_action";
    if (w) return "workflow";
    return "classification";
}

// Sorts the pieces between separators by topic. "newsletters get label News, urgent ones first"
// gives the first piece to classification and the second to importance; "label urgent mail"
// matches two topics and is dropped, as is a piece that matches none.
SplitRule split_legacy_mixed(std::string_view rule) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    team_pattern(Asks::Split).for_each(rule, [&](const core::pattern::Match& m) {
        // The offset comes from pointer subtraction, which is valid only while the match's text is
        // a view into rule itself.
        const auto at = static_cast<std::size_t>(m.text.data() - rule.data());
        pieces.emplace_back(rule.substr(from, at - from));
        from = at + m.text.size();
        return true;
    });
    // The text behind the last separator, or the whole rule when there is none.
    pieces.emplace_back(rule.substr(from));
    std::vector<std::string> c, i, w;
    for (const auto& raw : pieces) {
        const std::string piece(core::page_text::js_trim(raw));
        if (piece.empty()) continue;
        const bool is_c = matches(Asks::SplitClassification, piece);
        const bool is_i = matches(Asks::ImportanceAction, piece);
        const bool is_w = matches(Asks::SplitWorkflow, piece);
        if (int(is_c) + int(is_i) + int(is_w) != 1) continue;
        (is_c ? c : is_i ? i : w).push_back(piece);
    }
    return {join_pieces(c), join_pieces(i), join_pieces(w)};
}

// Parts that cannot be used are dropped one by one, leaving no label, no new label or the "keep"
// mode; only the checks at the end refuse the whole proposal.
std::optional<json> read_proposal(const json& p, const Chat& chat, std::string_view chat_issue_type) {
    if (!p.is_object()) return std::nullopt;
    const std::string rule = team_clean(p, "rule", kInstructionChars);

    // the first five labels the list names; nothing after them is read
    std::vector<std::string> keys;
    if (const auto& list = api::http::member_or_null(p, "labels"); list.is_array()) {
        const labels::ai_map::KeyIndex catalog(chat.labels);
        for (const auto& e : list) {
            // Unknown names and repeats take up none of the five places, because the limit counts
            // the keys kept, not the entries read.
            if (keys.size() == kMaxLabels) break;
            if (!e.is_string()) continue;
            auto key = catalog.resolve(e.get_ref<const std::string&>());
            if (key && !holds(keys, *key)) keys.push_back(std::move(*key));
        }
    }

    json new_label = nullptr;
    if (const auto& nl = api::http::member_or_null(p, "newLabel"); nl.is_object()) {
        const auto name = units_prefix(trimmed_text(nl, "name"), kNewLabelNameUnits);
        const auto description = units_prefix(trimmed_text(nl, "description"), kNewLabelDescriptionUnits);
        // A comma of either width is refused here because read_confirm_request refuses it too.
        if (!name.empty() && !description.empty() && name.find(',') == std::string::npos &&
            name.find("，") == std::string::npos)
            new_label = {{"name", name}, {"description", description}};
    }

    json workflow = {{"mode", "keep"}};
    if (const auto& wf = api::http::member_or_null(p, "workflow"); wf.is_object()) {
        const auto* mode = api::http::text_member(wf, "mode");
        if (mode && *mode == "add") {
            if (const auto* rule_id = api::http::text_member(wf, "ruleId")) {
                // The rule must be one of the team's loaded rules, enabled and with labels;
                // otherwise the mode stays "keep".
                const bool known = std::any_of(chat.flows.begin(), chat.flows.end(), [&](const Flow& f) {
                    return f.id == *rule_id && f.enabled && !f.label_keys.empty();
                });
                if (known) workflow = {{"mode", "add"}, {"ruleId", *rule_id}};
            }
        } else if (mode && *mode == "create") {
            const auto name = trimmed_text(wf, "name");
            if (!name.empty()) workflow = rule_to_create(units_prefix(name, kRuleNameUnits), chat.flows);
        }
    }
    const bool keep = workflow["mode"] == "keep";

    const std::string subject_hint = mask_numbers(team_clean(p, "subjectHint", kSubjectHintChars));

    // The AI's own issue type wins when it is one of the four words; otherwise the type passed in
    // stands.
    std::string issue(chat_issue_type);
    if (const auto* t = api::http::text_member(p, "issueType");
        t && (*t == "classification" || *t == "importance_action" || *t == "workflow" || *t == "mixed"))
        issue = *t;

    const std::optional<SplitRule> parts = issue == "mixed" ? std::optional(split_legacy_mixed(rule)) : std::nullopt;

    std::string ci = team_clean(p, "classificationInstruction", kInstructionChars);
    // A missing instruction falls back to the whole rule when the issue is this one topic, or to
    // this topic's pieces when it is mixed. The two instructions below follow the same pattern.
    if (ci.empty()) ci = issue == "classification" ? rule : parts ? parts->classification : std::string();
    std::string ii = team_clean(p, "importanceActionInstruction", kInstructionChars);
    if (ii.empty()) ii = issue == "importance_action" ? rule : parts ? parts->importance_action : std::string();
    std::string wi;
    // With the rules kept there is nothing to assign, so an instruction the AI gave for it is
    // ignored.
    if (!keep) {
        wi = team_clean(p, "workflowInstruction", kInstructionChars);
        if (wi.empty()) wi = issue == "workflow" ? rule : parts ? parts->workflow : std::string();
    }

    // A rule change needs labels to act on, so the e-mail's present ones stand in when the AI
    // named none. This must precede the checks below, which refuse a workflow proposal without
    // labels.
    if (!keep && !wi.empty() && keys.empty())
        for (const auto& k : chat.label_keys) {
            if (keys.size() == kMaxLabels) break;
            keys.push_back(k);
        }

    const int filled = int(!ci.empty()) + int(!ii.empty()) + int(!wi.empty());
    // A mixed proposal with a single instruction left is renamed to that topic: with only ii
    // filled it becomes "importance_action".
    if (issue == "mixed" && filled == 1) issue = !ci.empty() ? "classification" : !ii.empty() ? "importance_action" : "workflow";

    // Applies to every issue type: a classification instruction needs a label or a new label to
    // point at.
    if (!ci.empty() && keys.empty() && new_label.is_null()) return std::nullopt;
    if (issue == "mixed") {
        if (filled < 2) return std::nullopt;
        // Two equal instructions are refused here as read_confirm_request refuses them; the empty
        // tests keep two blanks from counting as equal.
        if ((!ci.empty() && (ci == ii || ci == wi)) || (!ii.empty() && ii == wi)) return std::nullopt;
    }
    if (issue == "workflow" && (keep || wi.empty() || keys.empty())) return std::nullopt;
    if (issue == "classification" && ci.empty()) return std::nullopt;
    if (issue == "importance_action" && ii.empty()) return std::nullopt;

    return json{{"issueType", issue},
                {"labels", keys},
                {"newLabel", std::move(new_label)},
                {"workflow", std::move(workflow)},
                {"classificationInstruction", ci},
                {"importanceActionInstruction", ii},
                {"workflowInstruction", wi},
                {"subjectHint", subject_hint}};
}

json read_reply(const json& data, const Chat& chat, std::string_view issue_type) {
    const std::string reply = trimmed_text(data, "reply");
    if (!data.is_object() || reply.empty())
        return {{"reply", "我没听清。用一句话说这封哪里不对，正确应该怎么分。"},
                {"replies", {"分类打错了", "不该交给这个人", "我来说明"}},
                {"proposal", nullptr},
                {"proposalDropped", false}};
    const auto& proposed = api::http::member_or_null(data, "proposal");
    // The optional stays engaged when its content is moved out in the return below, so the later
    // test for a dropped proposal still reads correctly. A null or missing proposal is not
    // reported as dropped, one that read_proposal refused is.
    auto proposal = read_proposal(proposed, chat, issue_type);
    json replies = json::array();
    if (const auto& offered = api::http::member_or_null(data, "replies"); !proposal && offered.is_array())
        for (const auto& r : offered) {
            if (replies.size() == kQuickReplies) break;
            if (!r.is_string()) continue;
            const auto text = core::page_text::js_trim(r.get_ref<const std::string&>());
            if (!text.empty()) replies.push_back(units_prefix(text, kQuickReplyUnits));
        }
    // The AI's reply may announce a proposal ("确认后生效") that could not be
    // used: the page then says there is nothing to apply, and how to go on.
    return {{"reply", units_prefix(reply, kReplyUnits)},
            {"replies", std::move(replies)},
            {"proposal", proposal ? std::move(*proposal) : json()},
            {"proposalDropped", !proposed.is_null() && !proposal}};
}

}  // namespace tidepost::feedback::team_feedback
