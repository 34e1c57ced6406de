// Reply and reply-to-all to a received e-mail, from the mailbox that got
// it and through that mailbox's own SMTP server: the request read (JSON or
// a form with uploads), the recipients formed from the stored message, the
// bodies with the signature and the "Sent by" footer, threading under the
// answered message, and the shared sending sequence.
#pragma once

#include "api/http.hpp"
#include "mail/wire/signature.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tidepost::core::state { struct AppState; }

namespace tidepost::outgoing::send {

// POST /api/emails/{id}/reply
api::http::Result reply(const core::state::AppState& state, std::string_view email_id, const api::http::Req& req);

struct ReplyBodies {
    std::string text;
    std::optional<std::string> html;  // none without HTML and without signature
};

// The bodies as sent: the trimmed text, the cleaned HTML, the signature
// when used, and the footer always.
ReplyBodies reply_bodies(std::string_view text, std::string_view cleaned_html,
                         const std::optional<mail::wire::signature::OutgoingSignature>& signature);

}  // namespace tidepost::outgoing::send
