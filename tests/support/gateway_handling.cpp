/*
 * Adds to the gateway what the server does around handling e-mail: an update hook that writes an
 * event when handling_state changes, two uniqueness rules and the bulk marking of mail as read.
 * The hook compares the row before and after the update and appends to the events table it is
 * handed. mark_inbox_read is also callable directly, so that another registration can reply with
 * its count in a different form.
 */
#include "support/gateway_handling.hpp"

#include "support/gateway_labels.hpp"
#include "support/gateway_mailboxes.hpp"

#include "core/util.hpp"

#include <algorithm>

namespace tidepost::testsupport {

namespace {

using nlohmann::json;

// An absent column and a non-object row both read as null, so comparing a missing value with a
// stored null finds no difference.
json column(const json& row, const char* name) { return row.is_object() ? row.value(name, json()) : json(); }

void record_state_event(const json& before, const json& after, Gateway::Tables& tables, const std::string& now) {
    const json from = column(before, "handling_state"), to = column(after, "handling_state");
    if (from == to) return;
    auto& events = tables["email_handling_events"];
    // The next id is the highest integer id plus one: 3 and 7 give 8, an empty table gives 1. Ids
    // of other types are passed over.
    std::int64_t last = 0;
    for (const auto& e : events)
        if (auto id = column(e, "id"); id.is_number_integer()) last = std::max(last, id.get<std::int64_t>());
    // Taken from the row before the update, since the same update may overwrite the snooze time.
    // Going from snoozed to done therefore records the old snooze_until together with done_source.
    json metadata = {{"previous_snooze_until", column(before, "snooze_until")}};
    if (to == "snoozed") metadata["snooze_until"] = column(after, "snooze_until");
    if (to == "done") metadata["done_source"] = column(after, "done_source");
    events.push_back({{"id", last + 1},
                      {"organization_id", column(after, "organization_id")},
                      {"team_id", column(after, "team_id")},
                      {"email_message_id", column(after, "id")},
                      {"event_kind", "state"},
                      {"from_state", from},
                      {"to_state", to},
                      {"actor_type", column(after, "state_actor_type")},
                      {"actor_profile_id", column(after, "state_changed_by")},
                      {"reason", column(after, "state_reason")},
                      {"metadata", std::move(metadata)},
                      {"created_at", now}});
}

}  // namespace

void serve_handling(Gateway& gw) {
    serve_mail_tables(gw);  // email_messages, email_handling_events, email_read_states, audit_logs
    gw.on_update("email_messages",
                 [&gw](const json& before, const json& after, Gateway::Tables& tables) {
                     record_state_event(before, after, tables, gw.now_iso());
                 });
    gw.unique("email_read_states", {"email_message_id", "profile_id"});
    gw.unique("mail_workflow_settings", {"team_id"});
    gw.on_rpc("mark_inbox_read", [&gw](const json& args) { return json(mark_inbox_read(gw, args)); });
}

std::int64_t mark_inbox_read(Gateway& gw, const json& args) {
    const auto now = core::util::now_iso();
    std::int64_t marked = 0;
    // Mail and labels are fetched before the update starts; its callback then changes the read
    // states alone.
    const auto emails = gw.rows("email_messages");
    const auto labels = gw.rows("email_labels");
    const json profile = column(args, "p_profile_id");
    gw.update("email_read_states", [&](std::vector<json>& reads) {
        for (const auto& email : emails) {
            // Ids are compared as JSON values, so type and text must both agree. Deleted mail is
            // left out.
            if (column(email, "organization_id") != column(args, "p_organization_id") ||
                column(email, "team_id") != column(args, "p_team_id") || !column(email, "deleted_at").is_null())
                continue;
            // A null or absent p_mailbox_id means every mailbox of the team.
            if (auto box = column(args, "p_mailbox_id"); !box.is_null() && column(email, "mailbox_id") != box) continue;
            // mail a members-only label hides from the caller is not the caller's to mark
            if (!may_see(label_viewers(email, labels), profile.is_string() ? profile.get<std::string>() : std::string())) continue;
            // An existing row for the e-mail and profile is reused; adding a second would break
            // the unique pair.
            json* row = nullptr;
            for (auto& r : reads)
                if (column(r, "email_message_id") == column(email, "id") &&
                    column(r, "profile_id") == column(args, "p_profile_id"))
                    row = &r;
            if (!row) {
                reads.push_back({{"id", core::util::new_id()},
                                 {"organization_id", column(args, "p_organization_id")},
                                 {"email_message_id", column(email, "id")},
                                 {"profile_id", column(args, "p_profile_id")}});
                // The pointer is taken after push_back, which may have moved the rows, and is used
                // up before the next one.
                row = &reads.back();
            }
            (*row)["is_read"] = true;
            (*row)["read_at"] = now;
            (*row)["updated_at"] = now;
            // Counts every e-mail that passed the filters, including mail that was already read.
            ++marked;
        }
    });
    return marked;
}

}  // namespace tidepost::testsupport
