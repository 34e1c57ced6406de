// The mailboxes page: connecting an IMAP/SMTP mailbox (both servers are
// checked before anything is saved), listing the space's mailboxes,
// removing one, and asking for a sync at once. Also the shapes these routes
// read and write: the connect body, how it becomes connection settings, and
// the per-row shaping of the mailbox list.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "mail/mailbox.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::mail::mailboxes {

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
    std::optional<std::string> authserv_id;  // "authservId": the receiving server's id, kept in the settings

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

// Address to has-signature from `mailbox_signatures` rows ("mailbox_email",
// "html"); a later row of an address replaces an earlier one.
std::map<std::string, bool> signature_states(const std::vector<nlohmann::json>& rows);

// Nothing when `host` (already trimmed and lower-cased) is a usable domain
// name, else the message for `label` ("IMAP" or "SMTP"). IP addresses are
// refused, and so is "localhost" unless it is one of the transport's named
// local hosts (TIDEPOST_LOCAL_MAIL_HOSTS).
std::optional<std::string> host_problem(std::string_view host, std::string_view label);

// Nothing when `host` resolves to public addresses only (or does not
// resolve: the server check tells that), else the same message as
// `host_problem`: whatever its spelling, a name of this computer or of a
// private network is refused before anything is dialled.
std::optional<std::string> address_problem(const std::string& host, std::uint16_t port, std::string_view label);

// How a failed IMAP or SMTP check is told to the user.
struct Failure {
    std::string code;     // "auth", "timeout", "dns", "tls", "refused" or "other"
    std::string message;
};
// `kind` is "imap" or "smtp"; `detail` the error with its causes.
Failure classify(std::string_view kind, std::string_view detail);

// Sends one "tidepost:mailbox-connect-progress" event when the state has an
// application handle and the trimmed id is 1 to 64 bytes long.
void emit_connect_stage(const core::state::AppState& state, const std::optional<std::string>& progress_id, std::string_view stage);

// The mailbox `id` of the caller's space (404 with `not_found` when the id
// is no UUID or no row of the space has it).
struct TeamMailbox {
    std::string id;
    std::string email;  // trimmed, lower-cased
    nlohmann::json settings;
};
std::expected<TeamMailbox, api::http::ApiError> team_mailbox(const account::remote::Remote& remote, std::string_view id,
                                                        std::string_view not_found);

// After a removal in the personal space: when no mailbox but pending ones is
// left, clears the label catalogue; the number of labels removed.
std::uint64_t clear_labels_if_no_mailbox(const account::remote::Remote& remote);

// Clears the space's label catalogue; installed by the label work (until
// then nothing is cleared).
using CatalogClearer = std::function<std::expected<std::uint64_t, api::http::ApiError>(const account::remote::Remote&)>;
void set_catalog_clearer(CatalogClearer clearer);

// POST /api/mailboxes/imap
api::http::Result connect_imap(const core::state::AppState& state, const api::http::Req& req);
// GET /api/mailboxes
api::http::Result list(const core::state::AppState& state);
// DELETE /api/mailboxes?mailboxId=…
api::http::Result remove(const core::state::AppState& state, const api::http::Req& req);
// POST /api/mailboxes/sync: wakes the sync loop; never fails.
api::http::Result sync_now(const core::state::AppState& state);


}  // namespace tidepost::mail::mailboxes
