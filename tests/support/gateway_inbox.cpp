/*
 * Answers the inbox's label counts from the two feed views and lets a test choose the reply form
 * of mark_inbox_read. The counting function selects the rows of each variant, unites them by
 * e-mail id and then counts labels over the union. seed_feed fills both views from the same rows,
 * so either can serve a variant.
 */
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

// Empty strings and non-strings are dropped, so an e-mail whose ai_labels is missing or [""]
// counts as untagged.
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
    gw.on_rpc("count_inbox_label_facet_counts", [&gw](const json& args) {
        std::map<std::string, json> united;  // e-mail id to row
        for (const auto& variant : args.value("p_variants", json::array())) {
            std::vector<std::pair<std::string, std::string>> filters;
            bool label_view = false;
            for (const auto& [k, v] : variant.items()) {
                // Strings go in bare, because dump() would put quotes around them; true becomes
                // "true".
                filters.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
                // A filter on the viewers column moves the whole variant to the label feed, where
                // seed_feed ensures that column.
                if (k.starts_with("label_viewers_text.")) label_view = true;
            }
            // emplace keeps the first row of an id, so mail found by two variants counts once.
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
                // An e-mail adds one to a group however many of its keys it carries, but may count
                // in several groups.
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
        // Bare leaves the switch and returns the number itself.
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
