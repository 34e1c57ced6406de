/*
 * Confirms a proposal and, when it concerns labels, publishes the new descriptions before it
 * touches the e-mail. confirm loads a fresh context, reads the sent proposal against it, applies
 * the refusals that belong to its kind and hands over to confirm_labels or confirm_handling. Label
 * rules and e-mail are two separate writes: a failure of the first ends the request, while a
 * failure of the second is only reported in the outcome, because the rules are in effect by then.
 */
#include "feedback/confirm.hpp"

#include "core/logging.hpp"
#include "feedback/chat.hpp"
#include "labels/corrections.hpp"

#include <algorithm>

namespace tidepost::feedback {

using nlohmann::json;

// Sends all rewrites in one server call, corrects the e-mail if its labels differ, then writes an
// audit record and a notice for each label the server reports as changed. Proposals marked no_fit
// or without rewrites are refused by confirm beforehand and not checked again here.
std::expected<json, Error> confirm_labels(const core::state::AppState& state, const account::remote::Remote& remote,
                                          const Context& c, const LabelsProposal& proposal) {
    const auto& lang = c.lang;
    json rewrites = json::array();
    json keys = json::array();
    for (const auto& r : proposal.rewrites) {
        rewrites.push_back({{"key", r.label_key}, {"description", r.description}, {"original", r.original}});
        keys.push_back(r.label_key);
    }
    // The seed names the rewritten labels, this e-mail and a start time thirty days back, the same
    // span the background notice below promises.
    const json args = {{"p_organization_id", remote.scope.organization_id},
                       {"p_team_id", remote.scope.team_id},
                       {"p_actor_profile_id", remote.scope.profile_id},
                       {"p_rewrites", std::move(rewrites)},
                       {"p_seed",
                        {{"label_keys", std::move(keys)},
                         {"profile_id", remote.scope.profile_id},
                         {"current_email_id", c.id},
                         {"since", thirty_days_ago()}}}};
    auto reply = call_function(remote, kApplyLabelRule, args, lang);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Only a boolean true counts as success; a reply without ok reads as null and takes the
    // failure branch.
    if (api::http::member_or_null(*reply, "ok") != json(true)) {
        const auto* code = api::http::text_member(*reply, "code");
        // This code gets its own answer because the user can start again from the current rules;
        // other codes are logged and answered with a general 502.
        if (code && *code == "rules_changed") return std::unexpected(rules_changed(lang));
        core::logging::write("[FEEDBACK] 更新分类规则失败：" + (code ? *code : std::string("unknown")));
        return std::unexpected(Error(502, kConfirmFailed.in(lang)));
    }

    // The e-mail gets the proposed labels.
    const bool same = proposal.labels.size() == c.ai_labels.size() &&
                      std::all_of(c.ai_labels.begin(), c.ai_labels.end(), [&](const auto& k) {
                          // Order is ignored: current labels [a, b] against proposed [b, a] count
                          // as unchanged, while [a] against [a, b] already differs in size.
                          return std::find(proposal.labels.begin(), proposal.labels.end(), k) != proposal.labels.end();
                      });
    std::string outcome = "unchanged";
    // Starts as the current labels and switches to the proposed ones only after a successful
    // correction, so a failed one is audited and answered with the labels from before.
    std::vector<std::string> final_labels = c.ai_labels;
    if (!same) {
        auto corrected = labels::corrections::correct_email_labels(remote, c.id, c.ai_labels, proposal.labels,
                                                      "用户在「AI 判错了」里确认了这封邮件的正确分类");
        if (corrected) {
            labels::corrections::after_correction(state, remote, c.id, c.ai_labels, proposal.labels);
            outcome = "changed";
            final_labels = proposal.labels;
        } else {
            // No return here: the rules are already published, so the request still succeeds and
            // the user is told to change this e-mail by hand.
            core::logging::write("[FEEDBACK] 分类规则已更新，改这一封失败：" + corrected.error().message);
            outcome = "failed";
        }
    }

    // If the reply has no array here, the per-label audit records and notices are skipped and the
    // answer carries an empty list.
    const auto& changed = api::http::member_or_null(*reply, "labels");
    const bool en = lang == "en";
    json notices = json::array();
    if (changed.is_array())
        for (const auto& l : changed) {
            // Written after the correction so that each record can hold the e-mail's outcome and
            // its labels before and after.
            remote.audit("email_label.update", "email_label", api::http::text_or_empty(l, "key"),
                         {{"name", api::http::member_or_null(l, "name")},
                          {"changes",
                           {{"description",
                             {{"from", api::http::member_or_null(l, "before")},
                              {"to", api::http::member_or_null(l, "after")}}}}},
                          {"source", "works_feedback_chat"},
                          {"run_id", api::http::member_or_null(*reply, "run_id")},
                          {"email_message_id", c.id},
                          {"email_labels_before", c.ai_labels},
                          {"email_labels_after", final_labels},
                          {"email_outcome", outcome}});
            const auto name = api::http::text_or_empty(l, "name");
            notices.push_back(en ? "Updated the rule for \"" + name + "\". New emails will be categorized with it"
                                 : "已更新『" + name + "』的判断规则，以后的新邮件按新规则分类");
        }
    notices.push_back(Pair{"最近 30 天同类的邮件正在后台按新的判断规则重新分类",
                           "Similar emails from the last 30 days are being re-categorized with the new rule in the "
                           "background"}
                          .in(lang));
    if (outcome == "failed")
        notices.push_back(Pair{"这一封没改：请稍后在收件箱里手动改", "This email wasn't changed: please change it in the inbox later"}
                              .in(lang));
    if (outcome == "changed") {
        std::string names;
        // English quotes each name, giving "A", "B"; Chinese joins the bare names as A、B and the
        // notice puts one pair of brackets around them all.
        for (const auto& name : c.names_of(final_labels)) {
            if (en)
                names += (names.empty() ? "\"" : ", \"") + name + "\"";
            else
                names += (names.empty() ? "" : "、") + name;
        }
        notices.push_back(en ? "This email is now in " + names : "这一封的分类已改为『" + names + "』");
    }
    return json{{"labels", changed.is_array() ? changed : json::array()},
                {"runId", api::http::member_or_null(*reply, "run_id")},
                {"email", {{"outcome", outcome}, {"labels", final_labels}}},
                {"notices", std::move(notices)}};
}

api::http::Result confirm(const core::state::AppState& state, const api::http::Req& req) {
    auto opened = open_request(state, req, kReadOnlyConfirm);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const json& body = opened->body;
    const auto& remote = opened->remote;
    auto context = context_of(state, remote, opened->email_id, req.lang, kConfirmFailed);
    if (!context) return std::unexpected(std::move(context.error()));
    const auto& sent = api::http::member_or_null(body, "proposal");
    // Everything below works on this reading against the fresh context; the raw sent value is used
    // again only for the comparisons with the current rules.
    const auto proposal = read_proposal(sent, *context);
    if (!proposal) return std::unexpected(Error(400, kPlanIncomplete.in(req.lang)));
    std::expected<json, Error> done;
    if (const auto* labels = proposal->labels()) {
        // Tested before the empty-rewrites case so that the page receives the no_fit code and not
        // the general refusal.
        if (labels->no_fit)
            return std::unexpected(Error(400, Pair{"现有分类都不合适，请先到智能分类页新建一个分类",
                                                   "None of your categories fit. Create one on the Smart labels page first."}
                                                  .in(req.lang))
                                       .with_code("no_fit"));
        if (labels->rewrites.empty()) return std::unexpected(Error(400, kNothingToTry.in(req.lang)));
        // Without this check, a description edited since the proposal was made could be
        // overwritten by a rewrite of the older text.
        if (!same_label_rules(sent, labels->rewrites, context->labels)) return std::unexpected(rules_changed(req.lang));
        done = confirm_labels(state, remote, *context, *labels);
    } else {
        const auto& handling = *proposal->handling();
        if (!same_rules_version(sent, *context)) return std::unexpected(rules_changed(req.lang));
        // Only a rule that skips e-mails needs consent, and only a boolean true gives it. The 409
        // carries a code by which the page can recognise the case, ask the user and send the same
        // proposal again with confirmLooser set.
        if (handling.handling == "skip" && api::http::member_or_null(body, "confirmLooser") != json(true))
            return std::unexpected(Error(409, Pair{"这条规则会让以后变成工作的邮件变少，请确认后再改",
                                                   "This rule means fewer emails will become tasks. Please confirm first."}
                                                  .in(req.lang))
                                       .with_code("looser_unconfirmed"));
        done = confirm_handling(state, remote, *context, handling);
    }
    // Both confirm functions can hand back plain server errors; they are turned into user texts
    // here, in one place.
    if (!done) return std::unexpected(failed(std::move(done.error()), req.lang, kConfirmFailed));
    return api::http::Resp::json(merged(json{{"success", true}, {"proposal", proposal->to_json()}}, *done));
}

}  // namespace tidepost::feedback
