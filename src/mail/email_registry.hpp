// Registration of stored messages on the server. A message is stored here
// first, under an id made on this computer and unregistered; registration
// gives it a row in the server's `email_messages` (reusing a row the server
// already holds for it: same INBOX position, or same mail id, subject and
// sender after the INBOX was renumbered) and then re-keys the local row,
// and every local row that points at it, to the server row's id. From then
// on one id names the message on both sides.
//
// Nothing is kept between calls; every call reads the local database and
// the server afresh.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/db.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::mail::sync { struct Bound; }

namespace tidepost::mail::email_registry {

// The sender address registered for a message stored without one.
inline constexpr std::string_view kUnknownSender = "unknown-sender@sender.invalid";
inline constexpr std::string_view kNoSubject = "（无主题）";

// One local message waiting for registration.
struct Pending {
    std::string id;                   // the local row id
    std::string provider_message_id;  // "{uid_validity}:{uid}"
    std::optional<std::string> mail_id;
    nlohmann::json row;               // the server row, every key present
};

// The stored columns a server row is made of.
struct Stored {
    std::int64_t uid_validity = 0;
    std::int64_t uid = 0;
    std::optional<std::string> rfc_message_id, in_reply_to, references_header;
    std::string subject;
    std::optional<std::string> sender_name;
    std::string sender_address;
    std::string to_recipients, cc_recipients, bcc_recipients, reply_to;  // JSON texts
    std::string received_at;
    bool has_attachments = false;
    bool is_read = false;
    std::optional<std::string> raw;  // the raw message, or as much of it as holds its header section
    std::optional<std::string> mail_id;
};

// The pending record of stored columns: provider message id, the server row
// (placeholder sender, "（无主题）" for a blank subject, references read,
// content hash) for the scope, mailbox and processing status.
Pending record(const account::remote::Scope& scope, std::string_view mailbox_id, std::string_view id, const Stored& stored,
               std::string_view processing_status);

// Reads the local row `id` while it is still unregistered and builds its
// record; nothing when no such row is pending. A NULL in a column read as
// text, number or flag is a read error. The query is kept in `statements`,
// for loading row after row.
core::db::Result<std::optional<Pending>> load(core::db::StmtCache& statements, const account::remote::Remote& remote,
                                        std::string_view mailbox_id, std::string_view id, std::string_view processing_status);

// SHA-256 of "{mailbox}:{provider id}:{subject}:{sender as stored}", hex.
std::string content_hash(std::string_view mailbox_id, std::string_view provider_message_id, std::string_view subject,
                         std::string_view sender_address);

// The message ids of a Message-ID list header ("<a> <b>", or "a, b"
// without brackets): brackets and blanks removed, repeats dropped (first
// kept), the last 50.
std::vector<std::string> reference_ids(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string hex(std::string_view bytes);

// Only the rows of this INBOX numbering and these UIDs (an empty list keeps none).
struct UidFilter {
    std::uint32_t uid_validity = 0;
    std::vector<std::uint32_t> uids;
};

// Registers the mailbox's unregistered, unpurged local messages in batches
// of 100 and re-keys them: the number of local rows marked registered. No
// candidate means no server contact (so a signed-out caller gets 0).
std::expected<std::size_t, api::http::ApiError> register_with(const core::state::AppState& state, std::string_view mailbox_id,
                                                         std::string_view processing_status,
                                                         const std::optional<UidFilter>& filter = std::nullopt);

// The same for work bound to an account and space (a sync round): the
// server is reached with the bound's token and scope, the re-keying runs
// under its fence, nothing is done once it is stale, and a mailbox whose
// local row is not in the bound's space is refused (409) before anything
// is read or sent.
std::expected<std::size_t, api::http::ApiError> register_with(const core::state::AppState& state, const sync::Bound& bound,
                                                         std::string_view mailbox_id, std::string_view processing_status,
                                                         const std::optional<UidFilter>& filter = std::nullopt);

// Provider message id to server id for one batch: rows known by provider id
// (their mail id brought up to date), rows relinked by mail id after a
// renumbered INBOX, then the rest inserted and read back.
using IdMap = std::map<std::string, std::string, std::less<>>;
std::expected<IdMap, api::http::ApiError> server_ids(const account::remote::Remote& remote, std::string_view mailbox_id,
                                                const std::vector<Pending>& batch);

// Gives each local row (local id) its server id and marks it registered,
// with every local row that points at it; a pair whose server id is already
// taken by another local row is logged and skipped. One IMMEDIATE
// transaction with foreign-key checks off, switched on again whatever
// happened. The number of rows marked registered.
std::expected<std::size_t, api::http::ApiError> rekey(core::db::Conn& conn,
                                                 const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tidepost::mail::email_registry
