/*
 * Writes what a confirmed team feedback chat decided: the e-mail's labels, an example in the
 * guidance draft and an assignment rule. correct_labels applies the labels, creating a new one
 * first if asked; prepare_example checks an example and makes sure a draft exists, and
 * append_example later saves it; assign_rule creates a rule or adds labels to one. Refusals a user
 * should read about go into the shared Outcomes as notes and a status, while failures come back as
 * an Error. The steps are built to be repeated: a label, example or rule already in place is
 * recognised and not written twice.
 */
#include "feedback/team_apply.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "feedback/proposal.hpp"
#include "feedback/team_proposal.hpp"
#include "guidance/content/text.hpp"
#include "guidance/versions/versions.hpp"
#include "integrations/assign_rules.hpp"
#include "server/serverdb.hpp"

#include <algorithm>

namespace tidepost::feedback::team_feedback {

using nlohmann::json;
using server::serverdb::Query;
namespace util = core::util;
namespace versions = guidance::versions;

namespace {

// Each name is used both to call the database function and to unwrap its reply, so the two uses
// must stay the same.
constexpr const char* kCreateFunction = "create_email_label_with_correction";
constexpr const char* kApplyFunction = "apply_email_label_correction_with_evidence";
constexpr Pair kNameTaken{"已经有叫「{name}」的分类了，换个名字", "A category named “{name}” already exists. Choose another name."};
constexpr Pair kTooManyLabels{"一封邮件最多 {max} 个分类", "An email can have at most {max} categories"};
constexpr std::string_view kRuleMissing = "没找到要改的规则，条件没动";
constexpr std::string_view kVisibilityChanged = "邮件或分类的可见范围已经变化，请重新打开后再操作";

// A count that is missing, not an integer or out of range becomes 0, which correct_labels reports
// as no new material.
std::int64_t apply_count(const json& reply) {
    const auto& n = api::http::member_or_null(reply, "evidence_count");
    if (!n.is_number_integer()) return 0;
    return util::json_int64(n).value_or(0);
}

Error apply_name_taken(std::string_view lang, std::string_view name) {
    std::string text = kNameTaken.in(lang);
    // The 6 is the length of "{name}". Only the first marker is replaced, and the inserted name is
    // not scanned again, so a name that itself contains "{name}" does no harm.
    if (auto at = text.find("{name}"); at != std::string::npos) text.replace(at, 6, name);
    return Error(409, std::move(text));
}

// Drops repeats and keeps first places: b, a, b becomes b, a.
std::vector<std::string> apply_distinct(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys)
        if (!holds(out, k)) out.push_back(k);
    return out;
}

// Returns false on failure and leaves it to the caller whether that matters; `error` may be null
// when the text isn't wanted.
bool apply_audit_row(const account::remote::Remote& remote, json row, std::string* error) {
    auto written = remote.db->write(remote.token, "POST", "audit_logs", Query(), row);
    if (written) return true;
    if (error) *error = written.error().text();
    return false;
}

// The rules of the team with their "updated_at", for the compare-and-save
// of an added rule.
std::expected<std::vector<std::pair<Flow, json>>, Error> apply_rules_stamped(const account::remote::Remote& remote) {
    auto rows = flow_rows(remote, "id,name,enabled,priority,label_keys,assignee_profile_id,updated_at");
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::pair<Flow, json>> out;
    // The stamp is kept as raw JSON, because a null has to stay distinct from a text when
    // assign_rule builds its filter.
    for (const auto& r : *rows) out.emplace_back(Flow::from_row(r), api::http::member_or_null(r, "updated_at"));
    return out;
}

}  // namespace

// Reads the reply of the creating function, whose member names differ from those of the applying
// one.
Correction correction_of_created(const json& reply) {
    Correction c;
    c.email_changed = api::http::member_or_null(reply, "email_changed") == json(true);
    c.previous_labels = labels::catalog::string_list(api::http::member_or_null(reply, "previous_labels"));
    // Left unset when the reply has no labels. An empty list would instead say that the e-mail now
    // has none, and correct_labels would record that.
    if (const auto& l = api::http::member_or_null(reply, "labels"); !l.is_null()) c.labels = labels::catalog::string_list(l);
    c.evidence_count = apply_count(reply);
    return c;
}

// Unlike the reading of a created label's reply, this always sets `labels`, to the target keys the
// database reports back.
Correction correction_of_applied(const json& reply) {
    Correction c;
    const auto& changed = api::http::member_or_null(reply, "changed");
    c.email_changed = changed.is_boolean() && changed.get<bool>();
    c.previous_labels = labels::catalog::string_list(api::http::member_or_null(reply, "previous_label_keys"));
    c.labels = labels::catalog::string_list(api::http::member_or_null(reply, "target_label_keys"));
    c.evidence_count = apply_count(reply);
    return c;
}

// Sets the e-mail's labels to `keys` as a whole, not as an addition. Any reply without a literal
// true in "ok" counts as failed; the reason goes to the log and the caller gets a general error.
std::expected<Correction, Error> apply_correction(const account::remote::Remote& remote, std::string_view email_id,
                                                  const std::vector<std::string>& keys, std::string_view instruction) {
    const json args = {{"p_organization_id", remote.scope.organization_id},
                       {"p_team_id", remote.scope.team_id},
                       {"p_email_message_id", email_id},
                       {"p_target_label_keys", apply_distinct(keys)},
                       {"p_instruction", units_prefix(util::trim(instruction), kCorrectionInstructionUnits)},
                       {"p_actor_profile_id", remote.scope.profile_id}};
    auto reply = remote.db->rpc(remote.token, kApplyFunction, args);
    if (!reply) return std::unexpected(account::remote::db_error(std::move(reply.error())));
    const json result = server::serverdb::rpc_result(*reply, kApplyFunction);
    if (api::http::member_or_null(result, "ok") == json(true)) return correction_of_applied(result);
    const auto& error = api::http::member_or_null(result, "error");
    // The replacing error handler matters: by default dump() throws on invalid UTF-8, and writing
    // the log line would then break the error path.
    core::logging::write("[AI_FEEDBACK_CONFIRM] 邮件分类纠错写入失败：" +
                         error.dump(-1, ' ', false, json::error_handler_t::replace));
    // the server's refusal of a label or e-mail the caller may no longer see
    // is the caller's to resolve, as every other caller of this function says
    if (error == json("permission_denied")) return std::unexpected(Error(403, std::string(kVisibilityChanged)));
    return std::unexpected(Error(500, "邮件分类纠错写入失败"));
}

// Settles first whether a wanted new label already exists, then makes one database call: create
// and apply together, or apply alone. Nothing is written before the name and limit checks are
// through. `outcomes` gets its classification status only when that call succeeded.
std::expected<Corrected, Error> correct_labels(const account::remote::Remote& remote, const ConfirmRequest& request,
                                               const std::vector<std::string>& requested, const Chat& chat, bool manager,
                                               Outcomes& outcomes, std::string_view lang) {
    std::optional<std::string> reused;
    bool create = false;
    if (request.new_label) {
        const auto& wanted = *request.new_label;
        auto catalog = labels::catalog::load_catalog(remote);
        if (!catalog) return std::unexpected(std::move(catalog.error()));
        // Names are compared in lower case, so "Billing" and "billing" count as the same label.
        const auto lowered = util::lower_full(wanted.name);
        auto same = std::find_if(catalog->begin(), catalog->end(), [&](const auto& l) { return util::lower_full(l.name) == lowered; });
        if (same != catalog->end()) {
            const bool visible = manager || same->visible_to(remote.scope.profile_id);
            // An existing label is reused only if the caller can see it and its description is the
            // one asked for, as when the same plan is sent again. Otherwise the name is simply
            // reported as taken, also for a label hidden from the caller.
            if (!visible || util::trim(same->description) != wanted.description) return std::unexpected(apply_name_taken(lang, wanted.name));
            reused = same->key;
        } else if (requested.size() >= kMaxLabels) {
            return std::unexpected(Error(400, with_max(lang,
                                                       {"一封邮件最多 {max} 个分类，先去掉一个再新建",
                                                        "An email can have at most {max} categories. Remove one before creating another."},
                                                       kMaxLabels)));
        } else {
            // Reached only with fewer than kMaxLabels requested, which leaves room for the new
            // label on this e-mail.
            create = true;
        }
    }

    Correction c;
    if (create) {
        const auto& wanted = *request.new_label;
        // The new label has no key yet, so only the existing ones are sent. Creating it and
        // labelling the e-mail happen in this one call, so there is no separate second step here
        // that could fail and leave an unused label.
        auto reply = remote.rpc(kCreateFunction, {{"p_organization_id", remote.scope.organization_id},
                                                  {"p_team_id", remote.scope.team_id},
                                                  {"p_email_message_id", chat.email_id},
                                                  {"p_actor_profile_id", remote.scope.profile_id},
                                                  {"p_name", wanted.name},
                                                  {"p_description", wanted.description},
                                                  {"p_existing_target_label_keys", requested},
                                                  {"p_instruction", request.classification_instruction}});
        if (!reply) return std::unexpected(std::move(reply.error()));
        const json result = server::serverdb::rpc_result(*reply, kCreateFunction);
        // Checked before result["ok"] is read: on a const JSON object, operator[] with a missing
        // key is undefined behaviour, not null.
        if (!result.is_object() || !result.contains("ok")) return std::unexpected(Error(500, "新建分类原子操作返回了无法识别的结果"));
        if (result["ok"] != json(true)) {
            const auto* error = api::http::text_member(result, "error");
            const std::string code = error ? *error : "unknown";
            // The checks above worked on a catalog read earlier. The database repeats them at the
            // moment of writing, so a label added in between ends here with the same kind of
            // answer.
            if (code == "label_limit") return std::unexpected(Error(409, with_max(lang, kTooManyLabels, kMaxLabels)));
            if (code == "duplicate_name") return std::unexpected(apply_name_taken(lang, wanted.name));
            return std::unexpected(Error(500, "原子新建分类失败：" + code));
        }
        c = correction_of_created(result);
        outcomes.notes.push_back("已新建分类「" + wanted.name + "」");
    } else {
        // A copy, since the reused key is added to it. If that key was requested as well,
        // apply_correction removes the repeat.
        auto keys = requested;
        if (reused) keys.push_back(*reused);
        auto applied = apply_correction(remote, chat.email_id, keys, request.classification_instruction);
        if (!applied) return std::unexpected(std::move(applied.error()));
        c = std::move(*applied);
        if (reused) outcomes.notes.push_back("分类「" + request.new_label->name + "」已存在，本次没有重复创建");
    }

    // The event needs both label lists, so it is skipped when the reply gave no new labels. By now
    // the labels are saved, so a failed event is only logged; returning an error would make a
    // finished change look undone.
    if (c.email_changed && c.labels) {
        auto event = remote.add_action_event(chat.email_id, "labels_edited", std::nullopt, {{"from", c.previous_labels}, {"to", *c.labels}});
        if (!event) core::logging::write("[AI_FEEDBACK_CONFIRM] 分类已改，处理记录没写上：" + event.error().message);
        outcomes.notes.push_back("这封邮件的分类已改，之后重新分析不会覆盖");
    }
    // Evidence is counted apart from the e-mail's own change, which is why the status below looks
    // at `email_changed` and not at this number.
    if (c.evidence_count <= 0)
        outcomes.notes.push_back("分类没有变化，因此没有新增分类规则优化素材");
    else
        outcomes.notes.push_back("本次分类纠错已加入 " + std::to_string(c.evidence_count) + " 个分类的规则优化素材" +
                                 (request.asks_importance_action ? "" : "，未写入 AI 智能优化"));
    outcomes.classification = c.email_changed ? "applied" : "unchanged";
    return Corrected{std::move(c.labels), c.evidence_count};
}

// ---- the guidance example ----

std::expected<guidance::content::Example, Error> prepare_example(const account::remote::Remote& remote, const json& body,
                                                                 const ConfirmRequest& request, const Chat& chat,
                                                                 std::string_view lang) {
    // Digits are masked so the example fits later mail too: a hint "Invoice 20418" becomes
    // "Invoice #", while "Invoice 42" stays as it is. Masking comes last and can only shorten the
    // text.
    const json raw = {{"sender_domain", guidance::content::normalize_domain(chat.sender_domain).value_or("")},
                      {"subject", mask_numbers(cleaned_text(body, "subjectHint", kSubjectHintChars))},
                      {"note", request.importance_action_instruction}};
    auto example = guidance::content::read_one_example(raw);
    // An unusable rule is refused before the draft is touched, so no draft is created for it.
    if (!example) return std::unexpected(Error(400, Pair{"这句规则没法写进草稿", "This rule cannot be added to the draft"}.in(lang)));
    if (auto ok = versions::ensure_draft(remote); !ok) return std::unexpected(std::move(ok.error()));
    auto draft = versions::load_version(remote, "draft");
    if (!draft) return std::unexpected(std::move(draft.error()));
    // The draft is loaded again after ensure_draft and may still be absent; going on would
    // dereference an empty optional.
    if (!*draft)
        return std::unexpected(Error(409, Pair{"没能建好草稿，请稍后再试", "Could not create the draft. Try again later."}.in(lang)));
    const auto content = guidance::content::read_content(api::http::member_or_null(**draft, "content"));
    // An example already in the draft passes even when the draft is full, because append_example
    // will not add it a second time.
    const bool there = std::find(content.examples.begin(), content.examples.end(), *example) != content.examples.end();
    if (!there && content.examples.size() >= kMaxExamples)
        return std::unexpected(Error(409, with_max(lang,
                                                   {"草稿里的示例已满 {max} 条，请先到「AI 智能优化」删掉一些再确认",
                                                    "The draft already has {max} examples. Delete some in AI Optimization before confirming."},
                                                   kMaxExamples))
                                   .with_code("examples_full"));
    // The example as read_one_example returned it, not the raw input. append_example compares by
    // equality, so it needs this same form to recognise a repeat.
    return std::move(*example);
}

// Sets the team and source itself, over any such members in `details`. A failed write is returned
// as an error, whereas workflow_audit only logs one and returns false.
std::expected<void, Error> guidance_audit(const account::remote::Remote& remote, std::string_view version_id, json details) {
    details["team_id"] = remote.scope.team_id;
    details["source"] = "feedback_chat";
    const json row = {{"organization_id", remote.scope.organization_id},
                      {"actor_profile_id", remote.scope.profile_id},
                      {"action", "ai_guidance.save_draft"},
                      {"resource_type", "ai_guidance_version"},
                      {"resource_id", version_id},
                      {"changes", std::move(details)}};
    auto written = remote.db->write(remote.token, "POST", "audit_logs", Query(), row);
    if (!written) return std::unexpected(account::remote::db_error(std::move(written.error())));
    return {};
}

// True means the example is in the draft and audited. False means it was not added: there is no
// draft, the draft is full, or it changed under both attempts. The draft is read afresh each time,
// since it may have changed after prepare_example looked at it.
std::expected<bool, Error> append_example(const account::remote::Remote& remote, const guidance::content::Example& example) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto draft = versions::load_version(remote, "draft");
        if (!draft) return std::unexpected(std::move(draft.error()));
        if (!*draft) return false;
        const std::string id = api::http::text_or_empty(**draft, "id");
        const auto content = guidance::content::read_content(api::http::member_or_null(**draft, "content"));
        const auto count = content.examples.size();
        // This also serves a retry after the example was saved but its audit row failed: the
        // second call finds the example, adds nothing and writes the missing row. The search must
        // come before the limit test, or a full draft would turn such a retry away.
        if (std::find(content.examples.begin(), content.examples.end(), example) != content.examples.end()) {
            if (auto ok = guidance_audit(remote, id, {{"examples", count}, {"idempotent_retry", true}}); !ok)
                return std::unexpected(std::move(ok.error()));
            return true;
        }
        if (count >= kMaxExamples) return false;
        auto examples = content.examples;
        examples.push_back(example);
        // The row as read goes along with the new content, so that a draft changed in the meantime
        // is noticed and not overwritten.
        auto written = versions::write_draft(remote, **draft, content.with_examples(std::move(examples)));
        if (!written) return std::unexpected(std::move(written.error()));
        if (!*written) continue;  // the draft changed since the read: read it again once
        // `count` was taken before the addition, hence the + 1.
        if (auto ok = guidance_audit(remote, api::http::text_or_empty(**written, "id"), {{"examples", count + 1}}); !ok)
            return std::unexpected(std::move(ok.error()));
        return true;
    }
    return false;
}

// ---- the assignment rule ----

std::vector<std::string> same_keys(std::vector<std::string> keys) {
    // Sorting makes == ignore order: (b, a) equals (a, b). Repeats still count, so (a, a, b)
    // differs from (a, b).
    std::sort(keys.begin(), keys.end());
    return keys;
}

// A priority for a rule that should come first, where lower numbers go first. It leaves a gap of
// 10 below the lowest one in use and never returns less than 0: lowest 30 gives 20, 15 gives 5, 10
// or 3 gives 0. Without any usable priority it starts at 10.
std::int64_t front_priority(const std::vector<Flow>& flows) {
    std::optional<std::int64_t> lowest;
    for (const auto& f : flows) {
        // A priority that is null or not an integer is passed over and has no part in the lowest
        // value.
        if (!f.priority.is_number_integer()) continue;
        const auto p = util::json_int64(f.priority);
        if (p && (!lowest || *p < *lowest)) lowest = *p;
    }
    if (!lowest) return 10;
    return *lowest <= 10 ? 0 : *lowest - 10;
}

// Called after the rule has been dealt with, so a failed write is logged and reported as false
// rather than as an error; the caller turns it into a warning.
bool workflow_audit(const account::remote::Remote& remote, std::string_view action, std::string_view rule_id, const json& details) {
    json changes = {{"team_id", remote.scope.team_id}};
    // Members of `details` are put in last, so one named "team_id" would replace the value set
    // above.
    for (const auto& [k, v] : details.items()) changes[k] = v;
    const json row = {{"organization_id", remote.scope.organization_id},
                      {"team_id", remote.scope.team_id},
                      {"actor_profile_id", remote.scope.profile_id},
                      {"action", action},
                      {"resource_type", "team_assign_rule"},
                      {"resource_id", rule_id},
                      {"changes", std::move(changes)}};
    std::string error;
    if (apply_audit_row(remote, row, &error)) return true;
    core::logging::write("[AI_FEEDBACK_CONFIRM] 工作流已处理，但审计日志写入失败：" + error);
    return false;
}

// Creates a rule or adds labels to one, for managers only. A refusal such as a taken name, a
// missing rule or too many labels returns success with `outcomes.workflow` set to "failed" and a
// note. An Error is kept for reads and writes that break. `workflow_applied` becomes true only
// when a rule was really written.
std::expected<void, Error> assign_rule(const account::remote::Remote& remote, bool manager, const ConfirmRequest& request,
                                       const std::vector<std::string>& labels, const Chat& chat, Outcomes& outcomes,
                                       bool& workflow_applied) {
    if (!manager) {
        // A caller who isn't a manager is told only if the request asked for a rule change;
        // otherwise the outcome stays as it was.
        if (request.asks_workflow) {
            outcomes.notes.emplace_back("规则要团队管理者改，这次没改");
            outcomes.workflow = "not_allowed";
        }
        return {};
    }
    // Past this point the request must hold either a CreateRule or an AddTo, because
    // std::get<AddTo> further down throws on anything else. A new kind of workflow request needs
    // its own branch before that.
    if (request.keeps_rules() || labels.empty()) return {};

    if (const auto* create = std::get_if<CreateRule>(&request.workflow)) {
        // One list serves both the search for the name and the choice of a priority in front of
        // the existing rules.
        auto flows = list_flows(remote);
        if (!flows) return std::unexpected(std::move(flows.error()));
        const std::string taken_note = "已经有叫「" + create->name + "」的规则了，没有新建；换个名字再试";
        auto same = std::find_if(flows->begin(), flows->end(), [&](const Flow& f) { return same_rule_name(f.name, create->name); });
        std::string id;
        bool reused = false;
        if (same != flows->end()) {
            // A rule of the same name counts as the one asked for if its assignee and its labels,
            // in any order, are the same. is_string() comes first because get<std::string>()
            // throws on a null assignee.
            const bool identical = same->assignee_profile_id.is_string() &&
                                   same->assignee_profile_id.get<std::string>() == create->assignee_profile_id &&
                                   same_keys(same->label_keys) == same_keys(labels);
            if (!identical) {
                outcomes.notes.push_back(taken_note);
                outcomes.workflow = "failed";
                return {};
            }
            id = same->id;
            reused = true;
        } else {
            const auto now = util::now_iso();
            auto written = integrations::team_assign::insert_rule(remote, {{"organization_id", remote.scope.organization_id},
                                                                           {"team_id", remote.scope.team_id},
                                                                           {"name", create->name},
                                                                           {"enabled", true},
                                                                           {"priority", front_priority(*flows)},
                                                                           {"label_keys", labels},
                                                                           {"app_ids", json::array()},
                                                                           {"assignee_profile_id", create->assignee_profile_id},
                                                                           {"created_at", now},
                                                                           {"updated_at", now},
                                                                           {"created_by", remote.scope.profile_id},
                                                                           {"updated_by", remote.scope.profile_id}});
            if (!written) {
                // The list was read before the insert, so another writer may have taken the name
                // since. That conflict gets the same note as a name found in the list, and the
                // request doesn't fail as a whole.
                if (written.error().is_conflict()) {
                    outcomes.notes.push_back(taken_note);
                    outcomes.workflow = "failed";
                    return {};
                }
                return std::unexpected(account::remote::db_error(std::move(written.error())));
            }
            id = written->empty() ? std::string() : api::http::text_or_empty(written->front(), "id");
            // The id is what the audit row refers to, so going on without it would leave a record
            // that points to no rule.
            if (id.empty()) return std::unexpected(Error(500, "规则已写入但没有返回编号"));
        }
        // Written for a reused rule as well; "reused_existing" tells the two cases apart.
        const bool audited = workflow_audit(remote, "ai_feedback.workflow_create", id,
                                            {{"source", "feedback_chat"},
                                             {"email_message_id", chat.email_id},
                                             {"issue_type", request.issue_type},
                                             {"workflow_name", create->name},
                                             {"workflowInstruction", request.workflow_instruction},
                                             {"labels", labels},
                                             {"assignee_profile_id", create->assignee_profile_id},
                                             {"reused_existing", reused}});
        outcomes.notes.push_back(reused ? "规则「" + create->name + "」已存在，本次没有重复创建"
                                        : "已新建规则「" + create->name + "」，排在最前面");
        workflow_applied = !reused;
        // The rule stands whether or not the audit row was written, so a missing row only weakens
        // the status to a warning, and the note asks the user not to submit the whole plan again.
        if (audited) {
            outcomes.workflow = "applied";
        } else {
            outcomes.workflow = "applied_with_warning";
            outcomes.notes.emplace_back("规则已处理，但审计日志暂未写入；请勿重复提交整个方案");
        }
        return {};
    }

    // Add: the merged keys are saved only over the rule as read (its
    // "updated_at"), so keys another writer added meanwhile are kept; a
    // miss reads the rules again and merges once more.
    const auto& rule_id = std::get<AddTo>(request.workflow).rule_id;
    // Everything that depends on the rule is worked out inside the loop, so the second attempt
    // uses the labels and stamp of the fresh read.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto rules = apply_rules_stamped(remote);
        if (!rules) return std::unexpected(std::move(rules.error()));
        auto it = std::find_if(rules->begin(), rules->end(), [&](const auto& r) { return r.first.id == rule_id; });
        if (it == rules->end()) {
            outcomes.notes.emplace_back(kRuleMissing);
            outcomes.workflow = "failed";
            return {};
        }
        const Flow& rule = it->first;
        // Existing keys keep their order and new ones go to the end: a, b with b, c added gives a,
        // b, c.
        auto merged = rule.label_keys;
        for (const auto& l : labels)
            if (!holds(merged, l)) merged.push_back(l);
        // Tested on the merged list, so labels the rule already has don't count twice. Going over
        // the limit adds none of the labels, not just those that fit.
        if (merged.size() > kMaxRuleKeys) {
            outcomes.notes.push_back("「" + rule.name + "」最多认 " + std::to_string(kMaxRuleKeys) + " 个分类，条件没动");
            outcomes.workflow = "failed";
            return {};
        }
        json details = {{"source", "feedback_chat"},
                        {"email_message_id", chat.email_id},
                        {"issue_type", request.issue_type},
                        {"workflow_name", rule.name},
                        {"workflowInstruction", request.workflow_instruction},
                        {"before_labels", rule.label_keys},
                        {"after_labels", merged},
                        {"assignee_profile_id", rule.assignee_profile_id}};
        // Merging only ever adds, so an equal size means the rule already had every label. The
        // rule is not written, but an audit row is, marked as a repeat.
        if (merged.size() == rule.label_keys.size()) {
            details["idempotent_retry"] = true;
            if (workflow_audit(remote, "ai_feedback.workflow_update", rule.id, details)) {
                outcomes.workflow = "unchanged";
            } else {
                outcomes.workflow = "applied_with_warning";
                outcomes.notes.emplace_back("规则条件无需重复修改，但审计日志暂未写入");
            }
            return {};
        }
        Query q;
        q.filter("id", "eq", rule.id).filter("team_id", "eq", remote.scope.team_id).param("select", "id");
        // In SQL an equality test against NULL never matches, so a rule without a stamp needs "is
        // null" or it could never be updated.
        if (it->second.is_string()) q.filter("updated_at", "eq", it->second.get<std::string>());
        else q.filter("updated_at", "is", "null");
        auto updated = remote.update("team_work_assign_rules", q,
                                     {{"label_keys", merged}, {"updated_at", util::now_iso()}, {"updated_by", remote.scope.profile_id}});
        if (!updated) return std::unexpected(std::move(updated.error()));
        // No row back means the id, team and stamp no longer fit together. Nothing was written, so
        // trying again can't add the labels twice.
        if (updated->empty()) continue;  // changed by someone else since the read
        const bool audited = workflow_audit(remote, "ai_feedback.workflow_update", rule.id, details);
        outcomes.notes.push_back("「" + rule.name + "」以后也认这些分类");
        workflow_applied = true;
        if (audited) {
            outcomes.workflow = "applied";
        } else {
            outcomes.workflow = "applied_with_warning";
            outcomes.notes.emplace_back("规则已修改，但审计日志暂未写入；请勿重复提交整个方案");
        }
        return {};
    }
    // Both updates missed, so the rule was not changed by this call and the result says so.
    outcomes.notes.emplace_back(kRuleMissing);
    outcomes.workflow = "failed";
    return {};
}

}  // namespace tidepost::feedback::team_feedback
