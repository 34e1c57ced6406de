/*
 * Turns the posted form into a draft workflow and returns it next to everything needed to match
 * it, without deciding here which e-mails it takes. The body is parsed first, so bad fields are
 * refused before the workflows, sample and catalogue are read. Those three reads run one after
 * another, and the first that fails ends the request with its error.
 */
#include "workflows/preview.hpp"

#include "core/page_text.hpp"
#include "core/util.hpp"
#include "workflows/fields.hpp"
#include "workflows/listing.hpp"
#include "workflows/records.hpp"
#include "workflows/shapes.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::workflows {

using nlohmann::json;
using api::http::member_or_null;

api::http::Result preview(const core::state::AppState& state, const api::http::Req& req, const account::remote::Remote* as) {
    // The `false` leaves out the team-admin check, so members who cannot save a workflow can still
    // preview one.
    auto remote = context(state, req, false, as);
    if (!remote) return std::unexpected(std::move(remote.error()));
    const auto body = body_object(req);
    auto fields = parse_fields(body, false, req.lang);
    if (!fields) return std::unexpected(api::http::ApiError(400, std::move(fields.error())));
    // `contains` has to be asked first, because `[]` on a const json requires the key to exist. A
    // body without "days" goes through the same normalising with 30.
    const int days = normalise_days(body.contains("days") ? body["days"] : json(30));
    const auto* workflow_id = api::http::text_member(body, "workflowId");
    const auto& priority = member_or_null(body, "priority");
    // A well-formed `workflowId` is kept as the draft's id; a missing or malformed one becomes
    // "draft". A missing or null priority becomes 10, and `fields->priority` is read only when the
    // body gave a value. The other dereferenced fields rely on `parse_fields` having filled them.
    json draft = {{"id", workflow_id && core::util::is_uuid(*workflow_id) ? *workflow_id : std::string("draft")},
                  {"name", *fields->name},
                  {"enabled", fields->enabled.value_or(true)},
                  {"priority", priority.is_null() ? std::int64_t{10} : *fields->priority},
                  {"labelKeys", *fields->label_keys},
                  {"assigneeProfileId", *fields->assignee_profile_id},
                  {"notifyVia", *fields->notify_via}};

    auto workflows = list_workflows(*remote);
    if (!workflows) return std::unexpected(std::move(workflows.error()));
    auto sample = sample_emails(
        *remote, "id,subject,sender_address,sender_name,received_at,ai_labels,action_type,importance,ai_summary,processing_status",
        days);
    if (!sample) return std::unexpected(std::move(sample.error()));
    auto catalog = labels::catalog::load_catalog(*remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));

    json inputs = json::array(), emails = json::array();
    for (const auto& w : *workflows) inputs.push_back(match_input(w));
    // The matching members come from `email_match`; the four added here carry the subject, sender,
    // time and summary. A column newly needed here must also be added to the select list above.
    for (const auto& e : *sample) {
        auto record = email_match(e);
        record["subject"] = member_or_null(e, "subject");
        record["sender"] = sender_of(e);
        record["receivedAt"] = member_or_null(e, "received_at");
        record["summary"] = member_or_null(e, "ai_summary");
        emails.push_back(std::move(record));
    }
    return api::http::Resp::json({{"days", days},
                                  {"matching",
                                   {{"draft", std::move(draft)},
                                    {"workflows", std::move(inputs)},
                                    {"emails", std::move(emails)},
                                    {"catalog", catalog_parents(*catalog)}}}});
}

}  // namespace tidepost::workflows
