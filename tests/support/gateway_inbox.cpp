#include "support/gateway_inbox.hpp"

#include "support/gateway_handling.hpp"
#include "support/gateway_mailboxes.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace tidepost::testsupport {

namespace {

using nlohmann::json;

std::vector<std::string> labels_of(const json& row) {
    std::vector<std::string> out;
    auto it = row.find("ai_labels");
    if (it == row.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

void serve_inbox_functions(Gateway& gw) {
    serve_mail_tables(gw);
    // what the inbox reads besides the feed: the space's time zone, works and
    // workflow runs of e-mails, the team's assignment rules
    gw.declare("organizations", "id text, name text, timezone text, created_at timestamptz");
    gw.declare("mail_alert_rules", "id text, organization_id text, team_id text, name text, created_at timestamptz, "
                                   "updated_at timestamptz");
    gw.declare("work_emails", "id text, organization_id text, team_id text, email_id text, work_id text, created_at timestamptz");
    gw.declare("mail_workflow_runs", "id text, organization_id text, team_id text, email_id text, workflow_id text, "
                                     "status text, created_at timestamptz, updated_at timestamptz");
    gw.declare("team_work_assign_rules", "id text, organization_id text, team_id text, name text, enabled bool, priority int, "
                                         "app_ids text[], label_keys text[], assignee_profile_id text, "
                                         "created_at timestamptz, updated_at timestamptz");
    for (const char* view : {"inbox_mail_workflow_feed", "inbox_mail_workflow_label_feed"}) {
        gw.declare(view, kEmailMessageColumns);
        // what the inbox export reads of each row's alert and workflow
        gw.declare(view, "has_run bool, rule_id text, owner_profile_id text, level text, effective_deadline_at timestamptz, "
                         "resolved_at timestamptz, status_note text, mail_workflow_name text, mail_workflow_level text, "
                         "mail_workflow_deadline_at timestamptz");
        gw.declare(view,
                   "email_id text, alert_no text, labels_text text, label_viewers_text text, effective_display_state text, "
                   "conversation_id text, conversation_run_id text, conversation_hidden bool, conversation_subject text, "
                   "conversation_latest_at timestamptz, conversation_sort_at timestamptz, is_merged_email bool, "
                   "mail_workflow_is_merged bool, mail_workflow_run_id text, run_id text, thread_search_text text, "
                   "mail_workflow_deadline_sort_key text, mail_workflow_assignee_profile_id text, mail_workflow_run_type text, "
                   "has_run bool, mail_workflow_id text, mail_workflow_status text, "
                   "alert_id text");
    }
    gw.on_rpc("count_inbox_label_facet_counts", [&gw](const json& args) {
        std::map<std::string, json> united;  // e-mail id to row
        for (const auto& variant : args.value("p_variants", json::array())) {
            std::vector<std::pair<std::string, std::string>> filters;
            bool label_view = false;
            for (const auto& [k, v] : variant.items()) {
                filters.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
                if (k.starts_with("label_viewers_text.")) label_view = true;
            }
            for (auto& row : gw.select(label_view ? "inbox_mail_workflow_label_feed" : "inbox_mail_workflow_feed", filters))
                united.emplace(row.value("email_id", ""), std::move(row));
        }
        json counts = json::object();
        for (const auto& group : args.value("p_label_groups", json::array())) {
            std::set<std::string> keys;
            for (const auto& k : group.value("matchKeys", json::array())) keys.insert(k.get<std::string>());
            std::size_t n = 0;
            for (const auto& [id, row] : united) {
                auto ls = labels_of(row);
                if (std::any_of(ls.begin(), ls.end(), [&](const std::string& l) { return keys.contains(l); })) ++n;
            }
            counts[group.value("label", "")] = n;
        }
        std::size_t untagged = 0;
        for (const auto& [id, row] : united) untagged += labels_of(row).empty();
        return json{{"counts", counts}, {"untagged", untagged}};
    });
}

void serve_mark_inbox_read(Gateway& gw, CountReply shape) {
    gw.on_rpc("mark_inbox_read", [&gw, shape](const json& args) {
        const json marked = mark_inbox_read(gw, args);
        switch (shape) {
        case CountReply::List: return json::array({marked});
        case CountReply::Named: return json{{"mark_inbox_read", marked}};
        case CountReply::Bare: break;
        }
        return marked;
    });
}

void seed_feed(Gateway& gw, const std::vector<json>& rows) {
    gw.seed("inbox_mail_workflow_feed", rows);
    std::vector<json> labelled = rows;
    for (auto& r : labelled)
        if (!r.contains("label_viewers_text")) r["label_viewers_text"] = nullptr;
    gw.seed("inbox_mail_workflow_label_feed", labelled);
}

}  // namespace tidepost::testsupport
