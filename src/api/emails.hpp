// Received e-mails on this computer: the local copy of a message (brought
// here on demand, served as body and attachments), the trash (delete for
// the whole team, restore, purge, the local 30-day expiry), and keeping the
// local rows in step with deletions and INBOX presence seen elsewhere.
//
// Message ids are the server's ids, which registration also gives to the
// local rows.
#pragma once

#include "api/http.hpp"
#include "api/remote.hpp"
#include "db.hpp"
#include "state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::api::emails {

inline constexpr std::chrono::seconds kRetention{2592000};  // 30 days

// ---- local copies ----

// Whether a local row holds the message's content (not purged); false when
// there is no row or anything fails.
bool has_local_body(const state::AppState& state, std::string_view id);
// True without looking when `check` is false, else `has_local_body`.
bool body_reachable(const state::AppState& state, std::string_view id, bool check);

// ---- trash ----

// Drops the local content of a deleted e-mail (raw message, bodies, preview
// and attachment rows) and stamps `purged_at`: the rows changed (0 or 1).
db::Result<int> purge_content(db::Conn& conn, std::string_view id);

// Purges every local e-mail deleted more than 30 days before `now`.
db::Result<int> purge_expired(db::Conn& conn, std::chrono::system_clock::time_point now);
db::Result<int> purge_expired(db::Conn& conn);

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
nlohmann::json deleter_name(const remote::Remote& remote, const nlohmann::json& deleted_by);

}  // namespace tidepost::api::emails
