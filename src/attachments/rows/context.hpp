// What every operation on an e-mail's attachments works with: the local
// attachment row and its reader, the server e-mail the attachments belong
// to, the per-e-mail work context, the decoded attachment contents with
// their content fingerprints (lower-case hexadecimal SHA-256 of the bytes,
// by which desktops find each other's server row), and the reading of
// server time values.
#pragma once

#include "account/remote.hpp"
#include "attachments/read/result.hpp"
#include "api/http.hpp"
#include "core/db.hpp"
#include "core/state.hpp"
#include "mail/sync_fence.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::attachments {

using read::kMaxText;


// One local attachment row (local table `email_attachments`).
struct Local {
    std::string id;
    std::string email_message_id;
    std::size_t part_index = 0;  // a stored value of 0 or below reads as 0
    std::string filename;
    std::string content_type;
    std::optional<std::string> content_id;
    std::int64_t size_bytes = 0;
    std::optional<std::string> server_id;
    std::optional<std::string> content_hash;
    std::optional<std::string> extracted_text;
    std::int64_t attempts = 0;
    std::string created_at;
};

// The twelve columns `read_local` reads, in its order, for "SELECT {} FROM
// email_attachments a ...".
inline constexpr std::string_view kLocalColumns =
    "a.id, a.email_message_id, a.part_index, a.filename, a.content_type, a.content_id, a.size_bytes, "
    "a.server_id, a.content_hash, a.extracted_text, a.attempts, a.created_at";

// One `Local` from a row of those columns; a column that does not hold its
// type (text, integer, or NULL where optional) is an error.
core::db::Result<Local> read_local(const core::db::Stmt& row);

// The e-mail's non-inline rows in `part_index` order.
core::db::Result<std::vector<Local>> local_rows(core::db::Conn& conn, std::string_view email_id);

// The server e-mail an attachment belongs to; a member that is missing or
// not text reads as "".
struct Email {
    std::string id;
    std::string organization_id;
    std::string team_id;
    std::string mailbox_id;
    std::string subject;
    std::string sender_address;

    static Email from_row(const nlohmann::json& row);
};

// The per-e-mail work context handed to every operation on its attachments.
// Work of the background round is bound to the account and space it
// started in: once they changed, it writes nothing more, locally or on the
// server. Unbound work (a request's) always writes.
struct Work {
    Email email;
    const core::state::AppState& state;
    std::shared_ptr<server::zentrel::Zentrel> gateway;
    account::remote::Remote remote;
    const mail::sync::Bound* bound = nullptr;

    // False once the binding went stale.
    bool current() const { return !bound || bound->current(); }
    // The error bound work ends with once it went stale.
    static api::http::ApiError stale();
    // Runs `write` on a fresh local connection, under the binding's fence:
    // none (a stale error) once the binding went stale, the database error
    // when the connection cannot be opened or `write` fails.
    std::expected<void, api::http::ApiError> write_local(
        const std::function<core::db::Result<void>(core::db::Conn&)>& write) const;

    // PATCH of the server attachment row `id` with `body`; a patch that
    // matches no row (the row was deleted) still succeeds.
    static std::expected<void, api::http::ApiError> patch(const account::remote::Remote& remote, std::string_view id,
                                                          const nlohmann::json& body);
};

// The content fingerprint of attachment bytes.
std::string fingerprint(std::string_view bytes);

// The decoded contents of the stored message's attachments, in attachment
// order, filling (locally and in `rows`) the fingerprints that are missing.
// Without `force`, when every row has a fingerprint, nothing is read and
// the list is empty. A missing message, a NULL raw copy or one that does
// not parse gives an empty list.
std::expected<std::vector<std::string>, api::http::ApiError> load_parts(core::db::Conn& conn, std::string_view email_id,
                                                                         std::vector<Local>& rows, bool force);

// The instant of an RFC 3339 text (any offset); none for anything else.
std::optional<std::chrono::system_clock::time_point> parse_time(const nlohmann::json& value);

}  // namespace tidepost::attachments
