// The signature editor's routes of one mailbox: read the signature (anyone
// in the space), save its HTML and upload one image for it (team
// administrators only). What the page sends is checked and cleaned here,
// stored through the mailbox side's signature storage, and answered as one
// view of the signature; a saved change leaves an audit record.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "mail/wire/signature.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string_view>

namespace tidepost::core::state { struct AppState; }

namespace tidepost::outgoing::mailboxes {

// GET /api/mailboxes/{id}/signature
api::http::Result signature(const core::state::AppState& state, std::string_view mailbox_id);
// PUT /api/mailboxes/{id}/signature with {"html": text}
api::http::Result save_signature(const core::state::AppState& state, std::string_view mailbox_id, const api::http::Req& req);
// POST /api/mailboxes/{id}/signature/images, a form with the file "image"
// and the text "keep" (a JSON array of the ids of the images that stay)
api::http::Result upload_signature_image(const core::state::AppState& state, std::string_view mailbox_id,
                                         const api::http::Req& req);

// The page's view: email, html, images, isSet, updatedAt (null without a
// signature), canEdit.
nlohmann::json signature_view(std::string_view email, const mail::wire::signature::SignatureRow* row, bool can_edit);

// Writes the audit record of a saved signature; a failure is only logged.
void audit(const account::remote::Remote& remote, std::string_view mailbox_id, nlohmann::json changes);

// How a failed read or store is told: a 502 becomes `step` followed by
// "失败，请稍后再试"; any other failure passes unchanged.
std::function<api::http::ApiError(api::http::ApiError)> signature_failure(std::string_view step);

}  // namespace tidepost::outgoing::mailboxes
