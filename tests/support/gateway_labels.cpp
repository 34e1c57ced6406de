/*
 * Derives the inbox views from the raw mail, label and workflow-run tables, so that a test seeds
 * plain rows and reads back what the inbox would list. serve_labels() is the entry point: it
 * installs the mail rules, the label keys, the e-mail defaults and the views, and last the inbox
 * functions that count over those views. feed() and search_feed() work only from the tables handed
 * to them and keep nothing between calls. label_viewers() and may_see() share one text form, ids
 * with a comma on both sides, so a change to one needs the same change in the other.
 */
#include "support/gateway_labels.hpp"

#include "support/gateway_mailboxes.hpp"

#include "support/gateway_inbox.hpp"

#include "core/util.hpp"
#include "labels/catalog/catalog.hpp"

#include <algorithm>
#include <map>

namespace tidepost::testsupport {

namespace {

using nlohmann::json;

// An absent column reads as null here, so two rows that both lack a team match, and so do an
// absent and a null one.
bool same_space(const json& a, const json& b) {
    return a.value("organization_id", json()) == b.value("organization_id", json()) &&
           a.value("team_id", json()) == b.value("team_id", json());
}

}  // namespace

// Intersects the id lists of the restricting labels. With lists a,b and b,c the result is ",b,";
// with a and c nothing is left and the result is ",", in which may_see() finds nobody. A key
// without a label row in the e-mail's own space restricts nothing.
json label_viewers(const json& email, const std::vector<json>& labels) {
    std::optional<std::vector<std::string>> viewers;
    for (const auto& key : labels::catalog::string_list(email.value("ai_labels", json()))) {
        for (const auto& l : labels) {
            if (!same_space(l, email) || l.value("key", json()) != key) continue;
            auto ids = labels::catalog::string_list(l.value("visible_profile_ids", json()));
            // A label that is not members-only, or that lists no ids, leaves the viewers as they
            // are. The search still ends, because the row for this key has been found.
            if (l.value("visibility", json()) != "members" || ids.empty()) break;
            if (!viewers) {
                viewers = ids;
            } else {
                // The list may become empty here but stays set, which keeps "nobody" apart from
                // the unset "everyone".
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

// The commas around the id make it match whole: "p1" is not found in ",p12,". A value that is
// neither null nor text lets nobody in.
bool may_see(const json& viewers, const std::string& profile_id) {
    return viewers.is_null() || (viewers.is_string() && viewers.get<std::string>().find("," + profile_id + ",") != std::string::npos);
}

namespace {

std::vector<json> feed(const Gateway::Tables& tables) {
    // Lives beyond the call so that the lambda below can return a reference even for a table that
    // does not exist yet.
    static const std::vector<json> none;
    auto table = [&](const char* name) -> const std::vector<json>& {
        auto it = tables.find(name);
        return it == tables.end() ? none : it->second;
    };
    const auto& labels = table("email_labels");
    // each e-mail's latest workflow run
    std::map<std::string, const json*> runs;
    for (const auto& run : table("mail_workflow_runs")) {
        auto id = run.value("email_id", json());
        if (!id.is_string()) continue;
        auto& latest = runs[id.get<std::string>()];
        // The times are compared as JSON text, which puts them in time order as long as they share
        // one format. On equal times the later row of the table wins, and a run without a time
        // loses to one that has a time.
        if (!latest || run.value("created_at", json("")).dump() >= latest->value("created_at", json("")).dump()) latest = &run;
    }
    std::vector<json> out;
    out.reserve(table("email_messages").size());
    for (const auto& email : table("email_messages")) {
        if (!email.value("deleted_at", json()).is_null()) continue;
        // Starts from all columns of the e-mail. The label texts, "email_id" and
        // "effective_display_state" are then overwritten, while the columns guarded by contains()
        // keep a seeded value.
        json row = email;
        row["email_id"] = email.value("id", json());
        std::string text = ",";
        for (const auto& key : labels::catalog::string_list(email.value("ai_labels", json()))) text += key + ",";
        row["labels_text"] = text == "," ? ",," : text;
        row["label_viewers_text"] = label_viewers(email, labels);
        if (!row.contains("handling_state")) row["handling_state"] = "triaging";
        // an open e-mail nobody runs a workflow on shows as to-do, as on the server
        row["effective_display_state"] = row["handling_state"] == "open" ? json("todo") : row["handling_state"];
        // the workflow run the e-mail is in: none leaves it pending, waiting for an owner
        const json* run = nullptr;
        if (auto id = email.value("id", json()); id.is_string())
            if (auto r = runs.find(id.get<std::string>()); r != runs.end()) run = r->second;
        // the server searches a lower-cased copy of the thread's subject
        json subject = email.value("conversation_subject", json());
        // An e-mail without a thread subject is searched by its own subject, and by an empty text
        // if it has neither.
        if (!subject.is_string()) subject = email.value("subject", json(""));
        const json plain = {{"conversation_id", nullptr},       {"conversation_run_id", nullptr}, {"conversation_hidden", false},
                            {"conversation_sort_at", email.value("received_at", json())},
                            {"is_merged_email", false},          {"mail_workflow_is_merged", false},
                            {"mail_workflow_run_id", run ? run->value("id", json()) : json()},
                            {"mail_workflow_id", run ? run->value("workflow_id", json()) : json()},
                            {"mail_workflow_status", run ? run->value("status", json("pending")) : json("pending")},
                            {"run_id", run ? run->value("id", json()) : json()},
                            {"thread_search_text", core::util::to_lower(subject.is_string() ? subject.get<std::string>() : "")}};
        // Fills gaps only. A column seeded as null counts as present and stays null, so a test can
        // override the run columns as well as the conversation ones.
        for (const auto& [k, v] : plain.items())
            if (!row.contains(k)) row[k] = v;
        out.push_back(std::move(row));
    }
    return out;
}

// The plug-in sample picker's search view: one row per e-mail that is not
// deleted, its "search_text" the subject, sender and preview lower-cased,
// as the server keeps it.
std::vector<json> search_feed(const Gateway::Tables& tables) {
    std::vector<json> out;
    auto it = tables.find("email_messages");
    if (it == tables.end()) return out;
    // Null and non-text columns read as empty, so the search text can be joined without checking
    // each part.
    auto text = [](const json& row, const char* name) {
        auto v = row.value(name, json());
        return v.is_string() ? v.get<std::string>() : std::string();
    };
    for (const auto& email : it->second) {
        if (!email.value("deleted_at", json()).is_null()) continue;
        json row = {{"email_id", email.value("id", json())}};
        for (const char* c : {"organization_id", "team_id", "subject", "sender_address", "sender_name", "received_at"})
            row[c] = email.value(c, json());
        // The line breaks keep a search term from matching across the end of one column and the
        // start of the next.
        row["search_text"] = core::util::lower_full(text(email, "subject") + "\n" + text(email, "sender_name") + "\n" +
                                                    text(email, "sender_address") + "\n" + text(email, "body_preview"));
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace

void serve_labels(Gateway& gw) {
    serve_mail_tables(gw);
    gw.unique("email_labels", {"team_id", "key"});
    // "Invoices" and "INVOICES" in team t1 both give "t1|invoices" and so clash. A row without a
    // team or a name gives no key and takes no part.
    gw.unique_by("email_labels", "email_labels_team_name_key", [](const json& row) -> std::optional<std::string> {
        auto team = row.value("team_id", json());
        auto name = row.value("name", json());
        if (!team.is_string() || !name.is_string()) return std::nullopt;
        return team.get<std::string>() + "|" + core::util::lower_full(name.get<std::string>());
    });
    // the server's column defaults: a registered e-mail is untagged and waits for triage
    gw.defaults("email_messages", {{"handling_state", "triaging"}, {"ai_labels", json::array()}});
    const std::vector<std::string> sources = {"email_messages", "email_labels", "mail_workflow_runs"};
    gw.view("inbox_mail_workflow_feed", sources, feed);
    gw.view("inbox_mail_workflow_label_feed", sources, feed);
    // Depends on the e-mails alone, since search_feed() reads no other table.
    gw.view("inbox_feed", {"email_messages"}, search_feed);
    serve_inbox_functions(gw);  // the facet counts, over these views
}

}  // namespace tidepost::testsupport
