/*
 * Turns a confirmation into up to three writes. run_confirm loads the e-mail's context, resolves
 * the chosen labels, then checks the assignee and prepares the guidance example before the first
 * write, so a refusal there leaves nothing half done. The writes share one Outcomes object, which
 * collects a state and notes per item, and the labels left by the correction feed the assignment
 * rule. Once the labels are done, a failed step ends a single-item request but only marks its own
 * item in a mixed one.
 */
#include "feedback/team_confirm.hpp"

#include "core/logging.hpp"
#include "feedback/chat.hpp"
#include "feedback/team_apply.hpp"
#include "feedback/team_chat.hpp"
#include "feedback/team_context.hpp"
#include "feedback/team_proposal.hpp"
#include "labels/ai_map_keys.hpp"
#include "server/serverdb.hpp"

namespace tidepost::feedback::team_feedback {

using nlohmann::json;
using server::serverdb::Query;

namespace {

// Used for both ways the example can fail in a mixed request: an error from append_example, and
// its false result.
constexpr std::string_view kMixedNote = "其它已成功内容保持生效，但重要性 / 是否处理规则没有写入，请单独重新反馈这一项";

// The assignee of a new rule: an active member who is no viewer and has not
// left the organisation.
std::expected<bool, Error> confirm_assignee_ok(const account::remote::Remote& remote, const std::string& assignee) {
    // The status filter means an inactive member yields no row, the same as a stranger to the
    // team.
    auto member = remote.row("team_members", Query()
                                                 .param("select", "profile_id,role")
                                                 .filter("team_id", "eq", remote.scope.team_id)
                                                 .filter("profile_id", "eq", assignee)
                                                 .filter("status", "eq", "active"));
    if (!member) return std::unexpected(std::move(member.error()));
    // bindings belong to an organisation: one left behind elsewhere does not count here
    auto departed = remote.row("mail_alert_member_bindings", Query()
                                                                 .param("select", "is_departed")
                                                                 .filter("organization_id", "eq", remote.scope.organization_id)
                                                                 .filter("profile_id", "eq", assignee)
                                                                 .filter("is_departed", "eq", true));
    if (!departed) return std::unexpected(std::move(departed.error()));
    // The test for a row comes first because the role is read by dereferencing it. The departed
    // query asks only for rows marked departed, so a member with no binding, or with a current
    // one, passes; an active member with one departed binding in this organisation is refused.
    return *member && api::http::member_or_null(**member, "role") != json("viewer") && !*departed;
}

}  // namespace

api::http::Result run_confirm(const account::remote::Remote& remote, const json& body, const ConfirmRequest& request,
                              std::string_view lang) {
    const bool manager = remote.scope.team_role == "team_admin";
    // Decides how later failures are handled: in a mixed request they become outcome words and
    // notes, otherwise they become the answer.
    const bool mixed = request.issue_type == "mixed";
    auto loaded = load_chat(remote, request.email_id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (std::holds_alternative<NotFound>(*loaded)) return std::unexpected(Error(404, kEmailNotFound.in(lang)));
    const Chat& chat = std::get<Chat>(*loaded);

    // Distinct catalog keys in the order the page sent them. It stays empty when "labels" is
    // missing or not an array, and entries that are not strings or do not resolve are dropped, so
    // a list of unknown names is treated below like no choice at all.
    std::vector<std::string> requested;
    if (const auto& list = api::http::member_or_null(body, "labels"); list.is_array()) {
        // the page's list is read until it names one label too many
        const labels::ai_map::KeyIndex catalog(chat.labels);
        for (const auto& e : list) {
            if (!e.is_string()) continue;
            auto key = catalog.resolve(e.get_ref<const std::string&>());
            if (key && !holds(requested, *key)) requested.push_back(std::move(*key));
            // Counted after repeats are dropped: the same label sent twice uses one place, and the
            // refusal comes with distinct key number kMaxLabels + 1.
            if (requested.size() > kMaxLabels)
                return std::unexpected(
                    Error(400, with_max(lang, {"一封邮件最多 {max} 个分类", "An email can have at most {max} categories"}, kMaxLabels)));
        }
    }
    if (requested.empty() && request.asks_classification && !request.new_label)
        return std::unexpected(Error(400, Pair{"请至少留下一个分类，或新建一个", "Keep at least one category or create a new one"}.in(lang)));
    if (!request.keeps_rules()) {
        // A rule change needs labels to work on. An empty choice passes only if the classification
        // step is going to create a label, since that step runs before the rule is written.
        if (requested.empty() && !(request.new_label && request.asks_classification))
            return std::unexpected(Error(400, Pair{"请先选定分类，再改规则", "Select the categories before changing the rule"}.in(lang)));
        // Only a new rule names an assignee here, so other workflow choices skip the two lookups.
        if (const auto* create = std::get_if<CreateRule>(&request.workflow)) {
            auto ok = confirm_assignee_ok(remote, create->assignee_profile_id);
            if (!ok) return std::unexpected(std::move(ok.error()));
            if (!*ok)
                return std::unexpected(Error(400, Pair{"这位负责人不在成员里，或不能接指派",
                                                       "This assignee is not a member or cannot receive assignments"}
                                                      .in(lang)));
        }
    }
    // Stays empty unless an importance or handling rule was asked for, and later doubles as the
    // flag for that step. It is prepared this early because a refusal after the label write could
    // not undo the labels.
    std::optional<guidance::content::Example> example;
    if (request.asks_importance_action) {
        auto prepared = prepare_example(remote, body, request, chat, lang);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        example = std::move(*prepared);
    }

    // Only requested items become pending; the steps below replace the word with their result.
    Outcomes out;
    if (request.asks_classification) out.classification = "pending";
    if (request.asks_workflow) out.workflow = "pending";
    if (example) out.importance = "pending";

    Corrected corrected;
    if (request.asks_classification) {
        // An error here ends even a mixed request: the rule step depends on the resulting labels,
        // and neither the rule nor the example has been written yet.
        auto done = correct_labels(remote, request, requested, chat, manager, out, lang);
        if (!done) return std::unexpected(std::move(done.error()));
        corrected = std::move(*done);
    }
    // The corrected list wins because it can differ from the page's choice, for instance when a
    // label was created in the same step. Without a correction, as in a request for a rule alone,
    // the requested keys are used.
    const auto& effective = corrected.labels ? *corrected.labels : requested;

    bool workflow_applied = false;
    if (auto ok = assign_rule(remote, manager, request, effective, chat, out, workflow_applied); !ok) {
        if (!mixed) return std::unexpected(std::move(ok.error()));
        core::logging::write("[AI_FEEDBACK_CONFIRM] 混合方案工作流分支失败：" + ok.error().message);
        // A mixed request carries on to the example after this, so one failed rule does not block
        // the remaining item.
        out.workflow = "failed";
        out.notes.emplace_back("分类等其它已成功内容保持生效，但规则修改失败，未重复执行");
    }

    // Null tells the page that no corrected list is available, which differs from an empty list.
    const json labels_answer = corrected.labels ? json(*corrected.labels) : json();
    if (example) {
        // Three results are told apart: an error, true for an example now in the draft, and false
        // for one that could not be added.
        auto added = append_example(remote, *example);
        if (!added) {
            if (!mixed) return std::unexpected(std::move(added.error()));
            core::logging::write("[AI_FEEDBACK_CONFIRM] 混合方案重要性分支失败：" + added.error().message);
            out.importance = "failed";
            out.notes.emplace_back(kMixedNote);
        } else if (*added) {
            out.importance = "applied";
            out.notes.push_back(std::string("重要性 / 是否处理规则已写入 AI 智能优化草稿") +
                                (request.asks_classification ? "" : "，未修改分类判断规则") + "。试一试并发布后，初筛才会带上");
        } else {
            out.importance = "failed";
            // This 409 is returned as a finished response, not as an Error, so confirm passes it
            // on without running it through failure(), and the page also receives the labels.
            if (!mixed)
                return api::http::Resp::json({{"error", Pair{"分类已经保存，但草稿刚被别人改过，请再到「AI 智能优化」里补上这句规则",
                                                             "The category was saved, but someone changed the draft. Add this rule "
                                                             "again in AI Optimization."}
                                                            .in(lang)},
                                              {"labels", labels_answer},
                                              {"partial", true}},
                                             409);
            out.notes.emplace_back(kMixedNote);
        }
    }

    // Reached by mixed requests with a failed item too: "success" is then still true, and
    // "partial" and "outcomes" carry the difference.
    return api::http::Resp::json({{"success", true},
                                  {"message", out.message()},
                                  {"labels", labels_answer},
                                  {"workflowApplied", workflow_applied},
                                  {"ruleSuggestionCount", corrected.evidence_count},
                                  {"partial", out.partial()},
                                  {"outcomes", out.words()}});
}

api::http::Result confirm(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (!remote->scope.can_act()) return std::unexpected(Error(403, kReadOnlyConfirm.in(req.lang)));
    const json body = req.json().value_or(json());
    // The caller's team role goes into the parsing, so a request can be judged against it before
    // the e-mail is loaded.
    auto request = read_confirm_request(body, remote->scope.team_role, req.lang);
    if (!request) return std::unexpected(std::move(request.error()));
    auto answer = run_confirm(*remote, body, *request, req.lang);
    // Errors from the run all pass through failure() with the save message as its fallback text,
    // while the refusals above are returned as they are.
    if (!answer) return std::unexpected(failure(req.lang, std::move(answer.error()), kSaveFailed));
    return answer;
}

}  // namespace tidepost::feedback::team_feedback
