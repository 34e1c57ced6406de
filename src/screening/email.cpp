/*
 * Maps one server row to an Email member by member, so a bad column affects its own field and not
 * the rest of the row.
 */
#include "screening/email.hpp"

#include "api/http.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::screening::email {

namespace {

std::string text_or_empty(const nlohmann::json& row, const char* name) {
    const auto* t = api::http::text_member(row, name);
    return t ? *t : std::string();
}

}  // namespace

Email Email::from_row(const nlohmann::json& row) {
    Email e;
    e.id = text_or_empty(row, "id");
    e.team_id = text_or_empty(row, "team_id");
    if (const auto* n = api::http::text_member(row, "sender_name")) e.sender_name = *n;
    e.sender_address = text_or_empty(row, "sender_address");
    e.subject = text_or_empty(row, "subject");
    e.received_at = text_or_empty(row, "received_at");
    // The edit time decides, not the label list: labels set by the AI are left out, while a
    // person's removal of every label still yields a present, empty list.
    if (!api::http::member_or_null(row, "labels_edited_at").is_null())
        e.labels = labels::catalog::string_list(api::http::member_or_null(row, "ai_labels"));
    // An empty id is treated as none, so that mails without one are not taken for copies of each
    // other.
    if (const auto* m = api::http::text_member(row, "mail_id"); m && !m->empty()) e.mail_id = *m;
    e.processed = !api::http::member_or_null(row, "ai_processed_at").is_null();
    // Only JSON true counts; null or a missing column gives false.
    e.platform = api::http::member_or_null(row, "platform_notification") == true;
    return e;
}

}  // namespace tidepost::screening::email
