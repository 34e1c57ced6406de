// The mailbox pages' shapes: the body of the IMAP connect request, how it
// becomes connection settings, and the per-row shaping of the mailbox list.
#pragma once

#include "mail/mailbox.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::api::mailboxes {

// The JSON body of POST /api/mailboxes/imap. Every member is optional; JSON
// null counts as absent.
struct ConnectBody {
    std::optional<std::string> email;
    std::optional<std::string> host;
    std::optional<nlohmann::json> port;  // a number or a decimal text is expected
    std::optional<std::string> password;
    std::optional<bool> secure;
    std::optional<std::string> smtp_host;
    std::optional<nlohmann::json> smtp_port;
    std::optional<std::string> smtp_security;
    std::optional<std::string> progress_id;

    // Reads a body: one JSON object, nothing but white space after it, no
    // member twice, each known member of its type (unknown ones ignored).
    // The connect route treats an unreadable body as an empty one.
    static std::expected<ConnectBody, std::string> from_text(std::string_view text);

    // The address trimmed and lower-cased (empty when absent).
    std::string normalized_email() const;

    // The connection settings: hosts trimmed and lower-cased, ports through
    // `port_of` (defaults 993 and 465), "secure" true when absent, SMTP
    // security "none" or "starttls" only for those exact texts and "tls"
    // otherwise. The error is the name of the member holding an invalid
    // port ("port" or "smtpPort").
    std::expected<mail::ServerSettings, std::string> settings() const;
};

// A port from a body member: absent or null gives `fallback`; a number
// 1..65535 or a trimmed decimal text of one (an optional leading "+")
// gives that port; anything else is invalid (none).
std::optional<std::uint16_t> port_of(const std::optional<nlohmann::json>& value, std::uint16_t fallback);

// Adds "has_signature" to every row of the mailbox list (a JSON array of
// objects): null when the signature read failed (`states` absent),
// otherwise the map's value for the row's "email" trimmed and lower-cased
// (empty text when not a string), false when the map has no entry.
void add_signature_states(nlohmann::json& rows, const std::optional<std::map<std::string, bool>>& states);

}  // namespace tidepost::api::mailboxes
