// The confirmation of a handling rule: the new example lists of the active
// and the draft guidance, one publication through the server function
// (retried once when only the draft moved meanwhile), the e-mail's handling
// corrected through the state machine, the audit record and the notices.
#include "core/logging.hpp"
#include "core/util.hpp"
#include "feedback/confirm.hpp"
#include "feedback/trial.hpp"
#include "guidance/versions/versions.hpp"
#include "labels/handling/machine.hpp"

#include <algorithm>
#include <set>

namespace tidepost::feedback {

using nlohmann::json;
namespace content = guidance::content;

namespace {

// An absent example becomes null, so the member stays present in the audit record and the answer.
json example_json(const std::optional<content::Example>& e) { return e ? e->to_json() : json(); }

// Starting from an array makes an empty list come out as [] and not as null.
json examples_json(const content::Examples& list) {
    json out = json::array();
    for (const auto& e : list) out.push_back(e.to_json());
    return out;
}

}  // namespace

// Other members of the stored content are carried over untouched. Null content, as when there is
// no active version, gives an object holding just the examples.
json with_examples(const json& stored, const content::Examples& examples) {
    json out = stored.is_object() && !stored.empty() ? stored : json::object();
    out["examples"] = examples_json(examples);
    return out;
}

// Conflicts are positions in the active list, so they are valid only for the version the proposal
// was based on; the caller checks that first. The draft may be ordered differently and is
// therefore matched by example key. With active [A, B], conflict 1 and new rule C, B is removed
// from active, and a draft [B, D] also loses B, keeps D and receives C.
Change rule_change(const content::Examples& active, const std::optional<content::Examples>& draft,
                   const content::Example& added, const std::vector<std::uint64_t>& conflicts) {
    Change c;
    // Walking the active list keeps the removed examples in their stored order, and a conflict
    // position beyond its end matches nothing.
    for (std::size_t i = 0; i < active.size(); ++i)
        if (std::find(conflicts.begin(), conflicts.end(), i) != conflicts.end()) c.removed.push_back(active[i]);
    const auto key = content::example_key(added);
    // A rule already in the list counts as unchanged only if there is no conflict to remove;
    // otherwise the removal alone still needs a publication. On this early return the draft result
    // stays empty.
    if (c.removed.empty() &&
        std::any_of(active.begin(), active.end(), [&](const auto& e) { return content::example_key(e) == key; })) {
        c.examples = active;
        c.unchanged = true;
        return c;
    }
    std::tie(c.examples, c.replaced) = with_new_example(active, added, conflicts);
    // Collects the keys of both the conflicting examples and the one pushed out, so the draft
    // loses the same rules as the active version.
    std::set<std::string> dropped;
    for (const auto& e : c.removed) dropped.insert(content::example_key(e));
    if (c.replaced) dropped.insert(content::example_key(*c.replaced));
    if (draft) {
        content::Examples kept;
        for (const auto& e : *draft)
            if (!dropped.contains(content::example_key(e))) kept.push_back(e);
        // A draft that already holds the new rule is kept as it is, which avoids adding it twice.
        // Otherwise it is added with no conflicts, since those were filtered out above, and
        // whatever that addition replaces in the draft is not reported.
        const bool holds = std::any_of(kept.begin(), kept.end(), [&](const auto& e) { return content::example_key(e) == key; });
        c.draft = holds ? std::move(kept) : with_new_example(kept, added, {}).first;
    }
    return c;
}

// Publishes the rule first and corrects the e-mail second. Errors up to and including the
// publication end the request; a failure to correct the e-mail goes into its outcome and a notice,
// because the rule is already in force.
std::expected<json, Error> confirm_handling(const core::state::AppState& state, const account::remote::Remote& remote,
                                            const Context& c, const HandlingProposal& proposal) {
    const auto& lang = c.lang;
    const auto example = example_of_proposal(proposal);
    if (!example) return std::unexpected(Error(400, kPlanIncomplete.in(lang)));
    // Used twice: as the reason in the seed and as the note of the e-mail's own state change.
    const std::string note = Pair{"按你的规则：", "By your rule: "}.in(lang) + proposal.rule;
    const json seed = {{"handling", proposal.handling},
                       {"sender_domain", example->sender_domain},
                       {"subject_hint", proposal.subject_hint.empty() ? c.subject : proposal.subject_hint},
                       {"reason", note},
                       {"current_email_id", c.id},
                       {"since", thirty_days_ago()}};

    Change change;
    json reply;
    // Stays false when the rule was already in use. The e-mail is still corrected then, but the
    // publication's audit record and notices are left out.
    bool published = false;
    // Runs at most twice. Each round loads both versions again and recomputes the change, so the
    // second call carries the draft's new revision and is built on its new examples.
    for (bool retry = true;;) {
        auto active = guidance::versions::load_version(remote, "active");
        if (!active) return std::unexpected(std::move(active.error()));
        auto draft = guidance::versions::load_version(remote, "draft");
        if (!draft) return std::unexpected(std::move(draft.error()));
        const std::optional<std::string> active_id = *active ? text_opt(**active, "id") : std::nullopt;
        // Two empty values also match, which covers a proposal made while no version was active.
        // The check is repeated on every round because the conflict positions mean nothing against
        // another active list.
        if (active_id != proposal.base_version_id) return std::unexpected(rules_changed(lang));
        const json no_content;
        const json& active_content = *active ? api::http::member_or_null(**active, "content") : no_content;
        std::optional<content::Examples> draft_list;
        if (*draft) draft_list = content::read_content(api::http::member_or_null(**draft, "content")).examples;
        change = rule_change(content::read_content(active_content).examples, draft_list, *example, proposal.conflicts);
        // Leaves before the server call, so an unchanged rule creates no version and does not
        // touch the draft.
        if (change.unchanged) break;
        // The base version and the draft revision tell the server what this change was computed
        // from, and it can answer base_changed or draft_changed. Without a draft its three values
        // are null. Reading change.draft is valid when a draft exists, because rule_change then
        // fills it except in the unchanged case, which has already left the loop.
        const json args = {
            {"p_organization_id", remote.scope.organization_id},
            {"p_team_id", remote.scope.team_id},
            {"p_actor_profile_id", remote.scope.profile_id},
            {"p_base_version_id", active_id ? json(*active_id) : json()},
            {"p_content", with_examples(active_content, change.examples)},
            {"p_notes", core::util::char_prefix(proposal.rule, 200)},
            {"p_draft_id", *draft ? api::http::member_or_null(**draft, "id") : json()},
            {"p_draft_revision", *draft ? api::http::member_or_null(**draft, "revision") : json()},
            {"p_draft_content",
             *draft ? with_examples(api::http::member_or_null(**draft, "content"), *change.draft) : json()},
            {"p_seed", seed}};
        auto called = call_function(remote, kPublishRule, args, lang);
        if (!called) return std::unexpected(std::move(called.error()));
        reply = std::move(*called);
        const auto& ok = api::http::member_or_null(reply, "ok");
        // The type is tested first because get<bool> throws on a value that is not a boolean.
        if (ok.is_boolean() && ok.get<bool>()) {
            published = true;
            break;
        }
        const auto* raw_code = api::http::text_member(reply, "code");
        const std::string code = raw_code ? *raw_code : "unknown";
        // Only a moved draft is worth a second try, since the user's proposal does not rest on it.
        // A moved base, or a draft that moves again, is answered as changed rules.
        if (code == "draft_changed" && retry) {
            retry = false;
            continue;
        }
        if (code == "draft_changed" || code == "base_changed") return std::unexpected(rules_changed(lang));
        core::logging::write("[FEEDBACK] 发布规则失败：" + code);
        return std::unexpected(Error(502, kConfirmFailed.in(lang)));
    }

    // The e-mail itself follows the rule.
    json email = {{"outcome", "unchanged"}, {"state", c.handling_state}, {"workChanged", false}};
    // Stays empty when the e-mail already agrees with the rule: "handle" on an open e-mail does
    // nothing, "handle" on no_action reopens it, and "skip" on a snoozed one sets no_action. An
    // e-mail still in triaging is moved by either kind of rule.
    std::optional<std::string_view> action;
    const auto& s = c.handling_state;
    if (proposal.handling == "handle" && (s == "triaging" || s == "no_action")) action = "reopen";
    if (proposal.handling == "skip" && (s == "open" || s == "snoozed" || s == "triaging")) action = "no_action";
    if (action) {
        auto done = labels::handling::act(state, remote, c.id, *action, note, labels::handling::Scope::Email, false);
        if (done) {
            email["outcome"] = done->unchanged ? "unchanged" : "changed";
            email["state"] = done->state;
            email["workChanged"] = done->work_changed.value_or(false);
        } else {
            core::logging::write("[FEEDBACK] 规则已发布，改这一封失败：" + done.error().message);
            email["outcome"] = "failed";
            // Messages below 500 are shown to the user as they are; server failures get a general
            // hint, and their text goes only to the log.
            email["error"] = done.error().status < 500
                                 ? done.error().message
                                 : Pair{"请稍后在收件箱里手动改", "please change it in the inbox later"}.in(lang);
        }
    }
    // The reply is still null when nothing was published, so both conditions have to hold.
    const bool draft_synced = published && api::http::member_or_null(reply, "draft_synced") == json(true);
    // Recorded after the e-mail step so that the state before and after fits in one record; after
    // a failed correction both are the same.
    if (published)
        remote.audit("ai_guidance.publish", "ai_guidance_version", api::http::text_or_empty(reply, "version_id"),
                     {{"team_id", remote.scope.team_id},
                      {"source", "works_feedback_chat"},
                      {"version_no", api::http::member_or_null(reply, "version_no")},
                      {"retired_version_id", api::http::member_or_null(reply, "retired_version_id")},
                      {"rule", example->to_json()},
                      {"replaced", example_json(change.replaced)},
                      {"removed", examples_json(change.removed)},
                      {"draft_synced", api::http::member_or_null(reply, "draft_synced")},
                      {"email_message_id", c.id},
                      {"email_before_state", c.handling_state},
                      {"email_after_state", email["state"]},
                      {"email_outcome", email["outcome"]}});

    const bool en = lang == "en";
    json notices = json::array();
    if (published) {
        // dump turns the number into text, so 7 reads as "version 7".
        const auto v = api::http::member_or_null(reply, "version_no").dump();
        notices.push_back(en ? "In effect (version " + v + "). New emails like this will follow this rule"
                             : "已生效（第 " + v + " 版），以后同类的新邮件按这条判断");
    } else {
        notices.push_back(Pair{"这条规则已经在用了", "This rule is already in use"}.in(lang));
    }
    if (change.replaced)
        notices.push_back(en ? "The rule list was full, so \"" + change.replaced->note + "\" was replaced"
                             : "规则满了，替换掉了「" + change.replaced->note + "」");
    if (!change.removed.empty()) {
        const auto n = change.removed.size();
        notices.push_back(en ? "Removed " + std::to_string(n) + (n == 1 ? " old rule" : " old rules") + " that said the opposite"
                             : "去掉了 " + std::to_string(n) + " 条意思相反的旧规则");
    }
    if (draft_synced)
        notices.push_back(Pair{"草稿里也加上了，草稿要重新试一试才能发布",
                               "Also added to your draft. The draft needs a new trial before it can be published"}
                              .in(lang));
    if (published)
        notices.push_back(Pair{"最近 30 天同类的邮件正在后台按新规则重新判断",
                               "Similar emails from the last 30 days are being re-checked with the new rule in the background"}
                              .in(lang));
    // The error member is set only together with the failed outcome, so it can be read as a string
    // here.
    if (email["outcome"] == "failed")
        notices.push_back(Pair{"这一封没改：", "This email wasn't changed: "}.in(lang) + email["error"].get<std::string>());
    if (email["outcome"] == "changed") {
        std::string text = proposal.handling == "handle" ? Pair{"这一封已改为要处理", "This email now needs action"}.in(lang)
                                                         : Pair{"这一封已改为不用处理", "This email now needs no action"}.in(lang);
        if (email["workChanged"] == true) text += Pair{"，所属工作也跟着变了", ", and its task changed too"}.in(lang);
        notices.push_back(std::move(text));
        if (proposal.handling == "skip" && email["workChanged"] != true) {
            auto work = work_of_email(remote, c.id);
            if (work && *work && api::http::text_or_empty(**work, "status") == "todo") {
                const auto& count = api::http::member_or_null(**work, "email_count");
                // A count of 2 is the first that means another e-mail besides this one; a count
                // that does not fit a 64-bit integer is treated as 0.
                if (count.is_number_integer() && core::util::json_int64(count).value_or(0) >= 2) {
                    const auto title = api::http::text_or_empty(**work, "title");
                    notices.push_back(en ? "\"" + title + "\" has other emails, so decide on the task whether it's finished"
                                         : "「" + title + "」里还有别的往来，要不要结束请在工作上决定");
                }
            }
        }
    }
    // When nothing was published, versionNo and replaced are null and conflictsRemoved is 0, since
    // an unchanged rule implies no removals.
    return json{{"published", published},
                {"versionNo", published ? api::http::member_or_null(reply, "version_no") : json()},
                {"replaced", example_json(change.replaced)},
                {"conflictsRemoved", change.removed.size()},
                {"draftSynced", draft_synced},
                {"email", std::move(email)},
                {"notices", std::move(notices)}};
}

}  // namespace tidepost::feedback
