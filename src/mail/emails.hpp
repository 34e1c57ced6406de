// Received e-mails on this computer: the local copy of a message (brought
// here on demand, served as body and attachments), the trash (delete for
// the whole team, restore, purge, the local 30-day expiry), and keeping the
// local rows in step with deletions and INBOX presence seen elsewhere.
//
// Message ids are the server's ids, which registration also gives to the
// local rows.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/db.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::mail { struct MailboxAccess; }

namespace tidepost::mail::emails {

inline constexpr std::chrono::seconds kRetention{2592000};  // 30 days

// ---- local copies ----

// Makes sure the message's content is here: the local row, a local row of
// the same INBOX position re-keyed to this id, or the message fetched again
// over IMAP (at its INBOX position, else by Message-ID in other folders).
// A local row serves only the account and space its mailbox belongs to
// (the mailbox's space here, else the server's row in the active space).
// 410 when purged here or gone from the mailbox ("mailbox_gone"), 404 when
// the server has no such message or the local one is another space's.
std::expected<void, api::http::ApiError> ensure_local(const core::state::AppState& state, std::string_view id);

// GET/POST /api/emails/{id}/body: {"body": text, "html": cleaned HTML or null}.
api::http::Result body(const core::state::AppState& state, std::string_view id);

// GET /api/emails/{id}/attachments/{attachmentId}: the decoded bytes, named by
// the local or the server id; shown inline with "inline=1" for images and PDF.
api::http::Result attachment(const core::state::AppState& state, std::string_view id, std::string_view attachment_id,
                        const api::http::Req& req);

// Looks for up to 20 messages of the mailbox that left its INBOX and have no
// copy here, stores those found and marks the others gone on the server:
// (located, gone). With `as`, the server is reached with that access (the
// account and space of the sync round) instead of the active one; likewise
// below.
std::expected<std::pair<std::size_t, std::size_t>, api::http::ApiError> locate_missing(
    const core::state::AppState& state, const mail::MailboxAccess& mailbox, const account::remote::Remote* as = nullptr);

// Whether a local row holds the message's content (not purged); false when
// there is no row or anything fails.
bool has_local_body(const core::state::AppState& state, std::string_view id);
// True without looking when `check` is false, else `has_local_body`.
bool body_reachable(const core::state::AppState& state, std::string_view id, bool check);

// ---- trash ----

// The handlers of the trash routes.
api::http::Result deleted_list(const core::state::AppState& state);
api::http::Result deleted_detail(const core::state::AppState& state, std::string_view id);
api::http::Result delete_email(const core::state::AppState& state, std::string_view id);
api::http::Result restore(const core::state::AppState& state, std::string_view id, const api::http::Req& req);
api::http::Result purge(const core::state::AppState& state, std::string_view id);

// What the trash asks of handling, which sits above mail and hands these
// over at start-up: the handling-state machine moving one restored e-mail
// (the action, no reason, no conversation scope) to a state with a notice,
// and the audit record of an operation on an e-mail row ("email.delete",
// "email.restore", "email.purge"; a failure is only logged).
struct Moved {
    std::string state;
    std::string notice;
};
struct Handling {
    std::function<std::expected<Moved, api::http::ApiError>(const core::state::AppState&, const account::remote::Remote&,
                                                            std::string_view id, std::string_view action)>
        act;
    std::function<void(const account::remote::Remote&, std::string_view action, const nlohmann::json& row)> audit;
};
// Installs the handling operations; gives back those installed before.
// Until then a restore cannot move the e-mail and no audit record is written.
Handling install_handling(Handling handling);

// The server row of an e-mail of the caller's space: id, subject,
// sender_address, deleted_at, purged_at. 404 "邮件不存在" without one.
std::expected<nlohmann::json, api::http::ApiError> load_deletion(const account::remote::Remote& remote, std::string_view id);

// Drops the local content of a deleted e-mail (raw message, bodies, preview
// and attachment rows) and stamps `purged_at`: the rows changed (0 or 1).
core::db::Result<int> purge_content(core::db::Conn& conn, std::string_view id);

// Purges every local e-mail deleted more than 30 days before `now`.
core::db::Result<int> purge_expired(core::db::Conn& conn, std::chrono::system_clock::time_point now);
core::db::Result<int> purge_expired(core::db::Conn& conn);

// The deletion time plus 30 days (UTC, milliseconds, "Z"); "" when the
// text is not RFC 3339.
std::string purge_at(std::string_view deleted_at);

// The rows of a `list_deleted_emails` reply, or nothing when the reply has
// none of the shapes the server uses.
std::optional<nlohmann::json> deleted_rows(const nlohmann::json& reply);

// Whether the reply of server function `function` is JSON true.
bool rpc_true(const nlohmann::json& reply, std::string_view function);

// Who deleted: the caller's display name for the caller's own deletions,
// "成员" for anyone else's, null when the value is not text.
nlohmann::json deleter_name(const account::remote::Remote& remote, const nlohmann::json& deleted_by);

// ---- mirroring what happened elsewhere ----

// Copies the server's recent deletions, purges and restores (31 days) of
// these mailboxes into the local rows: the number of local rows changed.
std::expected<std::size_t, api::http::ApiError> follow_remote_deletions(const core::state::AppState& state,
                                                                   const std::vector<std::string>& mailbox_ids,
                                                                   const account::remote::Remote* as = nullptr);

// Marks on the server which e-mails of this INBOX numbering left the INBOX
// (not among `uids`, not above the largest of them) and which came back:
// (newly missing, back).
std::expected<std::pair<std::size_t, std::size_t>, api::http::ApiError> follow_mailbox_presence(
    const core::state::AppState& state, std::string_view mailbox_id, std::uint32_t uid_validity,
    const std::vector<std::uint32_t>& uids, const account::remote::Remote* as = nullptr);

// Installs this module's steps of the sync round (mirroring deletions and
// INBOX presence, the search for mail that left the INBOX);
// called at start-up before the sync loop starts.
void install_sync_steps();

}  // namespace tidepost::mail::emails
