#include "support/gateway_workflows.hpp"

#include "core/util.hpp"
#include "support/gateway_mailboxes.hpp"

#include <algorithm>
#include <optional>

namespace tidepost::testsupport {

using nlohmann::json;

namespace {


bool screened_for_work(const json& row) {
    auto action = text_of(row, "action_type");
    return action == "reply_required" || action == "action_required";
}

// The first enabled workflow of the e-mail's team, by priority then
// creation, whose labels cover one of the e-mail's labels or its parent.
const json* covering_workflow(const json& email, Gateway::Tables& tables) {
    const auto team = text_of(email, "team_id");
    std::vector<std::string> labels;
    if (auto l = email.find("ai_labels"); l != email.end() && l->is_array())
        for (const auto& k : *l)
            if (k.is_string()) labels.push_back(k.get<std::string>());
    // each label's parent (by `parent_id`) covers it too
    const auto& catalogue = tables["email_labels"];
    const auto direct = labels;
    for (const auto& l : catalogue) {
        if (text_of(l, "team_id") != team || std::find(direct.begin(), direct.end(), text_of(l, "key")) == direct.end()) continue;
        const auto parent_id = text_of(l, "parent_id");
        for (const auto& p : catalogue)
            if (!parent_id.empty() && text_of(p, "id") == parent_id) labels.push_back(text_of(p, "key"));
    }
    std::vector<const json*> candidates;
    for (const auto& w : tables["mail_workflows"]) {
        if (text_of(w, "team_id") != team || w.value("enabled", false) != true) continue;
        const auto keys = w.value("label_keys", json::array());
        if (!keys.is_array()) continue;
        for (const auto& k : keys)
            if (k.is_string() && std::find(labels.begin(), labels.end(), k.get<std::string>()) != labels.end()) {
                candidates.push_back(&w);
                break;
            }
    }
    auto before = [](const json* a, const json* b) {
        auto pa = a->value("priority", json(0)), pb = b->value("priority", json(0));
        if (pa != pb) return pa < pb;
        return text_of(*a, "created_at") < text_of(*b, "created_at");
    };
    auto best = std::min_element(candidates.begin(), candidates.end(), before);
    return best == candidates.end() ? nullptr : *best;
}

void make_run(const json& before, const json& after, Gateway::Tables& tables) {
    if (!screened_for_work(after) || (screened_for_work(before) && before.value("ai_labels", json()) == after.value("ai_labels", json())))
        return;
    const auto* workflow = covering_workflow(after, tables);
    if (!workflow) return;
    const auto email_id = text_of(after, "id");
    auto& runs = tables["mail_workflow_runs"];
    for (const auto& r : runs)
        if (text_of(r, "email_id") == email_id && text_of(r, "run_type") == "assignment") return;
    const auto now = core::util::now_iso();
    runs.push_back({{"id", core::util::new_id()},
                    {"organization_id", after.value("organization_id", json())},
                    {"team_id", after.value("team_id", json())},
                    {"workflow_id", workflow->value("id", json())},
                    {"email_id", email_id},
                    {"assignee_profile_id", workflow->value("assignee_profile_id", json())},
                    {"run_type", "assignment"},
                    {"status", "pending"},
                    {"notified_at", nullptr},
                    {"notify_channel", nullptr},
                    {"completed_at", nullptr},
                    {"created_at", now},
                    {"updated_at", now}});
}

}  // namespace

void serve_workflows(Gateway& gw) {
    serve_mail_tables(gw);
    gw.unique("mail_workflows", {"team_id", "name"});
    gw.unique("mail_workflow_webhook_targets", {"workflow_id", "channel_id"});
    gw.on_update("email_messages", make_run);
    serve_workflow_notices(gw, {});
}

void serve_workflow_notices(Gateway& gw, Cards cards) {
    gw.on_rpc("enqueue_mail_workflow_notify_job", [&gw, cards](const json& args, const Call&) -> Answer {
        const auto run_id = text_of(args, "p_run_id");
        std::optional<json> run;
        for (const auto& r : gw.rows("mail_workflow_runs"))
            if (text_of(r, "id") == run_id) run = r;
        if (!run) return Answer::json({{"code", "P0002"}, {"message", "run not found"}}, 400);
        const auto workflow_id = text_of(*run, "workflow_id");
        std::vector<std::string> channel_ids;
        for (const auto& t : gw.rows("mail_workflow_webhook_targets"))
            if (text_of(t, "workflow_id") == workflow_id) channel_ids.push_back(text_of(t, "channel_id"));
        std::vector<json> channels;
        for (const auto& c : gw.rows("mail_alert_group_channels"))
            if (std::find(channel_ids.begin(), channel_ids.end(), text_of(c, "id")) != channel_ids.end() &&
                text_of(c, "provider") == "generic" && c.value("enabled", false) == true)
                channels.push_back(c);
        const auto now = core::util::now_iso();
        gw.seed("mail_workflow_notices", {{{"id", core::util::new_id()},
                                           {"run_id", run_id},
                                           {"workflow_id", workflow_id},
                                           {"team_id", run->value("team_id", json())},
                                           {"assignee_profile_id", run->value("assignee_profile_id", json())},
                                           {"channel_ids", channel_ids},
                                           {"created_at", now}}});
        gw.update("mail_workflow_runs", [&](std::vector<json>& rows) {
            for (auto& r : rows)
                if (text_of(r, "id") == run_id) {
                    r["notified_at"] = now;
                    r["notify_channel"] = "auto";
                }
        });
        if (cards) {
            std::string subject;
            for (const auto& e : gw.rows("email_messages"))
                if (text_of(e, "id") == text_of(*run, "email_id")) subject = text_of(e, "subject");
            json card = {{"event", "mail_workflow.assigned"},
                         {"runId", run_id},
                         {"workflowId", workflow_id},
                         {"assigneeProfileId", run->value("assignee_profile_id", json())},
                         {"subject", subject}};
            for (const auto& c : channels) cards(c, card);
        }
        return Answer::json(json(run_id));
    });
}

}  // namespace tidepost::testsupport
