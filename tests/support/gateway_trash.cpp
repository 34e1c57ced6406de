/*
 * Answers the trash's three server functions from the rows of `email_messages`. A row counts as
 * trash while `deleted_at` is set and `purged_at` is null: restoring clears the deletion, purging
 * stamps `purged_at` and leaves the row in the table, and either takes it out of the listing. Both
 * changes run through one lookup whose success flag becomes the reply, and all three replies pass
 * through `shaped_reply`.
 */
#include "support/gateway_trash.hpp"

#include "core/util.hpp"

#include <algorithm>

namespace tidepost::testsupport {

namespace {

using nlohmann::json;

bool is_null(const json& row, const char* key) { return !row.contains(key) || row[key].is_null(); }

// Changes the e-mail when it sits in the trash of the caller's space.
bool in_trash_change(Gateway& gw, const json& args, const std::function<void(json&)>& change) {
    bool done = false;
    gw.update("email_messages", [&](std::vector<json>& rows) {
        for (auto& row : rows) {
            if (row.value("id", json()) != args.value("p_email_id", json()) || !in_space(row, args)) continue;
            // The first row with this id in the space decides. If it is not in the trash, `done`
            // stays false, so a second restore or purge answers false and changes nothing.
            if (is_null(row, "deleted_at") || !is_null(row, "purged_at")) return;
            change(row);
            done = true;
            return;
        }
    });
    return done;
}

}  // namespace

// A missing key reads as null on both sides, so a row without `team_id` matches a call whose
// `p_team_id` is null or absent.
bool in_space(const nlohmann::json& row, const nlohmann::json& args) {
    return row.value("organization_id", json()) == args.value("p_organization_id", json()) &&
           row.value("team_id", json()) == args.value("p_team_id", json());
}

nlohmann::json shaped_reply(ReplyShape shape, const std::string& function, nlohmann::json value) {
    switch (shape) {
    case ReplyShape::Bare: return value;
    case ReplyShape::Named: return nlohmann::json{{function, std::move(value)}};
    case ReplyShape::Listed: return nlohmann::json::array({std::move(value)});
    }
    return value;
}

void serve_trash_functions(Gateway& gw, ReplyShape shape) {
    gw.on_rpc("list_deleted_emails", [&gw, shape](const json& args) {
        std::vector<json> trash;
        for (const auto& row : gw.rows("email_messages"))
            if (in_space(row, args) && !is_null(row, "deleted_at") && is_null(row, "purged_at")) trash.push_back(row);
        // Compares timestamps as text, which is order in time only while all share one ISO format.
        // Rows deleted at the same moment keep their table order.
        std::stable_sort(trash.begin(), trash.end(), [](const json& a, const json& b) {
            return a["deleted_at"].get<std::string>() > b["deleted_at"].get<std::string>();
        });
        auto emails = json::array();
        const auto limit = args.value("p_limit", 200);
        for (const auto& row : trash) {
            if (static_cast<int>(emails.size()) >= limit) break;
            json item;
            // A column the row lacks is sent as null, so each item has all eight keys.
            for (const char* key : {"id", "subject", "sender_name", "sender_address", "received_at", "deleted_at",
                                    "deleted_by", "ai_labels"})
                item[key] = row.value(key, json());
            emails.push_back(std::move(item));
        }
        return shaped_reply(shape, "list_deleted_emails", {{"emails", std::move(emails)}});
    });
    gw.on_rpc("restore_deleted_email", [&gw, shape](const json& args) {
        bool ok = in_trash_change(gw, args, [](json& row) {
            row["deleted_at"] = nullptr;
            row["deleted_by"] = nullptr;
        });
        return shaped_reply(shape, "restore_deleted_email", ok);
    });
    gw.on_rpc("purge_deleted_email", [&gw, shape](const json& args) {
        bool ok = in_trash_change(gw, args, [](json& row) { row["purged_at"] = core::util::now_iso(); });
        return shaped_reply(shape, "purge_deleted_email", ok);
    });
}

}  // namespace tidepost::testsupport
