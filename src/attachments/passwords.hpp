// Passwords of encrypted PDF attachments remembered for a space: storing a
// password a user proved right, fetching the remembered passwords that may
// open one attachment, and reporting that one of them did. The passwords
// travel sealed (a fresh key pair per exchange), are never logged, and the
// clear copies this side holds are wiped once used. Also here: the routes
// of the mailboxes screen that list, re-key and delete those records (below).
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::attachments::passwords {

inline constexpr std::string_view kRemember = "desktop-attachment-password-remember";
inline constexpr std::string_view kCandidates = "desktop-attachment-password-candidates";
inline constexpr std::string_view kUsed = "desktop-attachment-password-used";

// Overwrites a clear password's bytes and empties it.
void wipe(std::string& secret);

// One remembered password that may open an attachment; its clear password
// is wiped when the candidate goes.
struct Candidate {
    std::string id;
    std::string password;

    Candidate(std::string id, std::string password) : id(std::move(id)), password(std::move(password)) {}
    Candidate(Candidate&&) = default;
    Candidate& operator=(Candidate&&) = default;
    Candidate(const Candidate&) = delete;
    Candidate& operator=(const Candidate&) = delete;
    ~Candidate();
};

// Stores `password` for the attachment whose server row is `attachment_id`;
// the gateway's result word ("created" when it gives none; "skipped" means
// not remembered).
std::expected<std::string, api::http::ApiError> remember(const core::state::AppState& state, std::string_view attachment_id,
                                                         std::string password, bool team_wide,
                                                         const std::optional<std::string>& keyword);

// The remembered passwords the gateway offers for the attachment, in its order.
std::expected<std::vector<Candidate>, api::http::ApiError> candidates(const core::state::AppState& state,
                                                                      std::string_view attachment_id);

// Reports that `memory_id` opened the attachment; failures are only logged.
void record_use(const core::state::AppState& state, std::string_view attachment_id, std::string_view memory_id);

}  // namespace tidepost::attachments::passwords

// The attachment passwords a space remembers, as the mailboxes screen
// manages them: the list (newest first, optionally for one mailbox, with
// the mailbox address and the creator's name, never a password), a
// record's file-name keyword changed or cleared, and a record deleted.
// Team managers may change every record, other members the ones they
// remembered themselves; every change is audited.
namespace tidepost::attachments::passwords {

inline constexpr std::size_t kMaxKeyword = 100;

// GET /api/mailboxes/attachment-passwords[?mailboxId=]: {"passwords", "canManage"}.
api::http::Result list(const core::state::AppState& state, const api::http::Req& req);
// PATCH /api/mailboxes/attachment-passwords {"id", "filenameKeyword"}.
api::http::Result update_keyword(const core::state::AppState& state, const api::http::Req& req);
// DELETE /api/mailboxes/attachment-passwords?id=.
api::http::Result remove(const core::state::AppState& state, const api::http::Req& req);

// The record `id` of the caller's space when the caller may change it
// (`action` names what is refused): 404 when it is not there, 403 for
// someone else's record unless the caller manages the team.
std::expected<nlohmann::json, api::http::ApiError> owned(const account::remote::Remote& remote, std::string_view id,
                                                          std::string_view action);

// Rows of `table` with "id" among `ids`, by id; an empty map when the read
// fails (logged).
std::map<std::string, nlohmann::json> names(const account::remote::Remote& remote, std::string_view table,
                                            const std::vector<std::string>& ids, std::string_view columns,
                                            server::serverdb::Query base);

// The keyword the page sent, cleaned: none for blank, an error for a
// non-text or one over 100 characters.
std::expected<std::optional<std::string>, api::http::ApiError> keyword_of(const nlohmann::json& value);

}  // namespace tidepost::attachments::passwords
