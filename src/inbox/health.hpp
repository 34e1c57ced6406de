// Two small blocks of the inbox page: the e-mail the page asked to focus on
// (resolved against the team's feed), and the health of the mailbox sync in
// the active space (errors, revoked access, no success for two hours).
#pragma once

#include "account/remote.hpp"
#include "core/db.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <string_view>

namespace tidepost::inbox::health {

// {"emailId", "runId"} of the feed row, or null: also null without a request
// when the text is not 36 characters of hex digits and "-".
std::expected<nlohmann::json, api::http::ApiError> resolve_focus(const account::remote::Remote& remote,
                                                                 std::string_view focus);

// {"ok", "mailboxCount", "problems", "checkedAt"} over the active space's
// mailboxes that are neither paused nor pending.
core::db::Result<nlohmann::json> sync_health(core::db::Conn& conn, const account::remote::Scope& scope);
core::db::Result<nlohmann::json> sync_health(core::db::Conn& conn, const account::remote::Scope& scope,
                                             std::chrono::system_clock::time_point now);

// The space clause of local mailbox reads: rows of the team, and rows of no
// team in the personal space (?1 team id, ?2 personal flag).
inline constexpr std::string_view kSpaceClause = "(team_id = ?1 OR (team_id IS NULL AND ?2))";

}  // namespace tidepost::inbox::health
