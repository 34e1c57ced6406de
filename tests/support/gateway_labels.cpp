#include "support/gateway_labels.hpp"

#include "support/gateway_mailboxes.hpp"

#include "support/gateway_inbox.hpp"

#include "core/util.hpp"
#include "labels/catalog/catalog.hpp"

#include <algorithm>

namespace tidepost::testsupport {

namespace {

using nlohmann::json;

bool same_space(const json& a, const json& b) {
    return a.value("organization_id", json()) == b.value("organization_id", json()) &&
           a.value("team_id", json()) == b.value("team_id", json());
}

// Who may see an e-mail by its labels: null for everyone, else the members
// listed by every members-only label it carries.
json viewers_of(const json& email, const std::vector<json>& labels) {
    std::optional<std::vector<std::string>> viewers;
    for (const auto& key : labels::catalog::string_list(email.value("ai_labels", json()))) {
        for (const auto& l : labels) {
            if (!same_space(l, email) || l.value("key", json()) != key) continue;
            auto ids = labels::catalog::string_list(l.value("visible_profile_ids", json()));
            if (l.value("visibility", json()) != "members" || ids.empty()) break;
            if (!viewers) {
                viewers = ids;
            } else {
                std::erase_if(*viewers, [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) == ids.end(); });
            }
            break;
        }
    }
    if (!viewers) return nullptr;
    std::string text = ",";
    for (const auto& id : *viewers) text += id + ",";
    return text;
}

std::vector<json> feed(const Gateway::Tables& tables) {
    static const std::vector<json> none;
    auto table = [&](const char* name) -> const std::vector<json>& {
        auto it = tables.find(name);
        return it == tables.end() ? none : it->second;
    };
    const auto& labels = table("email_labels");
    std::vector<json> out;
    for (const auto& email : table("email_messages")) {
        if (!email.value("deleted_at", json()).is_null()) continue;
        json row = email;
        row["email_id"] = email.value("id", json());
        std::string text = ",";
        for (const auto& key : labels::catalog::string_list(email.value("ai_labels", json()))) text += key + ",";
        row["labels_text"] = text == "," ? ",," : text;
        row["label_viewers_text"] = viewers_of(email, labels);
        if (!row.contains("handling_state")) row["handling_state"] = "triaging";
        // an open e-mail nobody runs a workflow on shows as to-do, as on the server
        row["effective_display_state"] = row["handling_state"] == "open" ? json("todo") : row["handling_state"];
        const json plain = {{"conversation_id", nullptr},       {"conversation_run_id", nullptr}, {"conversation_hidden", false},
                            {"conversation_sort_at", email.value("received_at", json())},
                            {"is_merged_email", false},          {"mail_workflow_is_merged", false},
                            {"mail_workflow_run_id", nullptr},   {"run_id", nullptr},
                            {"thread_search_text", email.value("subject", json(""))}};
        for (const auto& [k, v] : plain.items())
            if (!row.contains(k)) row[k] = v;
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace

void serve_labels(Gateway& gw) {
    serve_mail_tables(gw);
    gw.declare("email_labels",
               "id text, organization_id text, team_id text, key text, parent_key text, parent_id text, name text, "
               "description text, examples text, color text, enabled bool, allow_overlap bool, visibility text, "
               "visible_profile_ids text[], sort_order int, created_by text, updated_by text, created_at timestamptz, updated_at timestamptz");
    gw.unique("email_labels", {"team_id", "key"});
    gw.unique_by("email_labels", "email_labels_team_name_key", [](const json& row) -> std::optional<std::string> {
        auto team = row.value("team_id", json());
        auto name = row.value("name", json());
        if (!team.is_string() || !name.is_string()) return std::nullopt;
        return team.get<std::string>() + "|" + core::util::lower_full(name.get<std::string>());
    });
    gw.defaults("email_messages", {{"handling_state", "triaging"}});
    // the conversation columns the server joins into the feed, seeded on the e-mail row
    gw.declare("email_messages", "conversation_id text, conversation_run_id text, conversation_hidden bool, "
                                 "conversation_subject text, conversation_latest_at timestamptz, conversation_sort_at timestamptz");
    gw.view("inbox_mail_workflow_feed", feed);
    gw.view("inbox_mail_workflow_label_feed", feed);
    serve_inbox_functions(gw);  // the facet counts, over these views
}

}  // namespace tidepost::testsupport
