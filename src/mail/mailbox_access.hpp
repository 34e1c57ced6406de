// Mailbox records on the server and their local mirror. The server keeps
// each mailbox of a space with its password sealed; this computer asks the
// gateway for the passwords whenever it needs them (a fresh key pair per
// call), keeps them only in the mailbox cache, and mirrors the rest of each
// record, never a password, into the local table `mailbox_connections`, off
// which local messages hang. Also here: the sync result written back to the
// server's record of a mailbox, and the one place that reads and writes the
// server's signature of a mailbox address (`mailbox_signatures`), moves a
// signature kept only on this computer there, and takes the signature a
// sent message carries.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/db.hpp"
#include "mail/mailbox.hpp"
#include "mail/wire/signature.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::core::state { struct AppState; }
namespace tidepost::server::seal { class ClientKey; }

namespace tidepost::mail::mailbox_access {

// A string holding JSON text becomes the value it holds (null when it is
// not JSON); every other value is copied unchanged.
nlohmann::json json_value(const nlohmann::json& value);

// The answer of the credentials call: the server's public sealing key and
// the space's mailboxes with their opened passwords.
struct Credentials {
    std::string seal_key;
    std::vector<mail::ServerMailbox> mailboxes;
};

// The credentials call ("desktop-mailbox-credentials") with a fresh key
// pair, for the whole space or for one mailbox. An answer whose password map
// cannot be opened or read, or whose "mailboxes" is missing or not a list,
// is an error: an empty list would make the mirror drop the space's mail.
std::expected<Credentials, api::http::ApiError> fetch(const core::state::AppState& state,
                                                 std::optional<std::string_view> mailbox_id = std::nullopt);

// Reads a successful credentials answer with the key pair of the call.
std::expected<Credentials, api::http::ApiError> read_credentials(const nlohmann::json& answer, const server::seal::ClientKey& key);

// The saved password of one mailbox (none when the server has none); the
// cache is not touched.
std::expected<std::optional<std::string>, api::http::ApiError> saved_password(const core::state::AppState& state,
                                                                          std::string_view mailbox_id);

// The server's sealing key: from the cache, else through the credentials
// call, whose answer fills the cache only after the same space check as
// `refresh` (no mirror).
std::expected<std::string, api::http::ApiError> seal_key(const core::state::AppState& state);

// Stores a mailbox of the active space on the server with its password
// sealed for the server ("desktop-mailbox-save"): the server's mailbox id.
std::expected<std::string, api::http::ApiError> save(const core::state::AppState& state, std::string_view email,
                                                const mail::ServerSettings& settings, std::string_view password);

// Loads the active space's mailboxes into the cache and the local mirror.
// 409 "已切换空间，稍后重新同步" when the active space changed meanwhile
// (nothing stored then).
std::expected<std::vector<mail::ServerMailbox>, api::http::ApiError> refresh(const core::state::AppState& state);

// One usable mailbox for a request: from the cache, else after one refresh.
// 409 with the reason when it is unknown, incomplete or has no password.
std::expected<mail::MailboxAccess, api::http::ApiError> access(const core::state::AppState& state, std::string_view mailbox_id);

// The background refresh after a connect or a removal: `refresh` (a failure
// is logged after `failure_line`), then the sync wake-up in either case.
void refresh_later(const core::state::AppState& state, std::string_view failure_line);

// Writes the outcome of one mailbox's sync to the server's record of it in
// the active space: "connected" and a fresh last sync time without error
// text, else "error" with the text. Failures are only logged.
void report_sync(const core::state::AppState& state, std::string_view mailbox_id, const std::optional<std::string>& error);
// The same through `remote` (the account and space of a sync round).
void report_sync(const account::remote::Remote& remote, std::string_view mailbox_id, const std::optional<std::string>& error);

// ---------------------------------------------------------------------------
// The local mirror.

// Whether a local row with `team_id` belongs to the space of `scope` (the
// personal space also takes rows without a space).
bool in_space(const std::optional<std::string>& team_id, const account::remote::Scope& scope);

// One row of the local table as the mirror reads it.
struct LocalMailbox {
    std::string id;
    std::string email;  // lower-cased
    std::optional<std::string> team_id;
    nlohmann::json settings;  // null when the stored text is not JSON
    bool server_linked = false;
};

// Every row, in `created_at` order. A row that cannot be read fails the read.
core::db::Result<std::vector<LocalMailbox>> local_mailboxes(core::db::Conn& conn);

// Writes the server's list of the active space into the table: updates rows
// with a listed id (moving them into this space), takes over a row of the
// same address in this space (renaming an unlinked one, replacing a linked
// one), inserts the rest, and deletes linked rows of this space the server
// no longer lists, with their messages. Statements run one by one; the
// first failure ends the mirror with its error.
std::expected<void, api::http::ApiError> mirror(const core::state::AppState& state, const std::vector<mail::ServerMailbox>& list,
                                           const account::remote::Scope& scope);

// Writes the row of a mailbox the connect route has just saved on the
// server (status "connected"), so it is usable before the next refresh.
std::expected<void, api::http::ApiError> adopt_local(const core::state::AppState& state, std::string_view mailbox_id,
                                                std::string_view email, const mail::ServerSettings& settings,
                                                const account::remote::Scope& scope);

// Renames a row to its server id and moves its messages and sent messages
// with it, in one transaction with foreign-key enforcement off on this
// connection; enforcement is switched on again whatever happened.
std::expected<void, api::http::ApiError> link(core::db::Conn& conn, std::string_view old_id, std::string_view new_id);

// Inserts one linked row for `mailbox`'s id and address.
core::db::Result<int> insert(core::db::Conn& conn, const mail::ServerMailbox& mailbox, std::string_view status, std::string_view settings_text,
                       std::string_view now, std::string_view team_id);

// ---------------------------------------------------------------------------
// Signatures: one live row of `mailbox_signatures` per organisation and
// address (trimmed, lower-cased). Every HTML read from the table is cleaned
// again with the signature's images, whoever wrote it.

// A stored signature and its server row id.
struct StoredSignature {
    std::string id;
    wire::signature::SignatureRow row;
};

// The live signature of `address` in the caller's organisation, or none.
std::expected<std::optional<StoredSignature>, api::http::ApiError> load_signature(const account::remote::Remote& remote,
                                                                             std::string_view address);

// One server row read leniently: texts that are not texts are empty, an
// image list that does not read strictly (also one held as JSON text) is
// empty; the HTML comes back cleaned with those images.
StoredSignature signature_of(const nlohmann::json& row);

// Writes the signature of `address` as given (cleaning, limits and rights
// are the caller's): updates the live row, else inserts one; an insert
// that clashes with a row another desktop has just inserted updates that
// row. The row as stored.
std::expected<wire::signature::SignatureRow, api::http::ApiError> store_signature(
    const account::remote::Remote& remote, std::string_view address, std::string_view html,
    const std::vector<wire::signature::StoredImage>& images);

// The given content stamped with the current time.
wire::signature::SignatureRow fallback(std::string_view html, const std::vector<wire::signature::StoredImage>& images);

// Moves a signature kept only on this computer (`mail_signatures`, under
// the row's address exactly as stored) to the server when the server has
// none for it yet (cleaned on the way), then deletes the local row. A
// failure is logged and leaves the local row for the next link.
void carry_over(const core::state::AppState& state, core::db::Conn& conn, const LocalMailbox& mailbox);

// The signature a message sent from `address` carries; none when there is
// none, or when it cannot be read (logged: the message goes without).
std::optional<wire::signature::OutgoingSignature> outgoing_signature(const core::state::AppState& state, std::string_view address);

}  // namespace tidepost::mail::mailbox_access
