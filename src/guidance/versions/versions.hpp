// The program's one access layer to a team's guidance versions (server
// table `ai_guidance_versions`): reading the draft or the active version,
// having the server create the draft, writing the draft's content under
// its revision, and the publish sequence with its rollback. The guidance
// page and the team feedback chat edit drafts through these operations
// only. Every operation takes the caller's server access and answers the
// page's error on failure.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "guidance/content/content.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace tidepost::guidance::versions {

// Every read of a version asks for these columns, in this order.
inline constexpr std::string_view kColumns =
    "id,organization_id,team_id,version_no,status,content,revision,tested_at,tested_revision,test_summary,"
    "looser_seen_revision,source_version_id,notes,created_by,created_at,updated_at,published_by,published_at,"
    "retired_at";
inline constexpr std::string_view kTable = "ai_guidance_versions";

// The caller's team's one version of `status` ("draft" or "active"), or none.
std::expected<std::optional<nlohmann::json>, api::http::ApiError> load_version(const account::remote::Remote& remote,
                                                                              std::string_view status);

// Has the server make sure the caller's team has a draft; read it with
// `load_version` afterwards.
std::expected<void, api::http::ApiError> ensure_draft(const account::remote::Remote& remote);

// The filter of every write to the draft `row`: the caller's organisation
// and team, the row's id (empty when absent), status "draft" and the row's
// revision.
server::serverdb::Query draft_query(const account::remote::Remote& remote, const nlohmann::json& row);

// Writes `content` to the draft as it was read; the changed row, or none
// when the draft changed, was published or replaced since (the caller
// chooses the conflict answer).
std::expected<std::optional<nlohmann::json>, api::http::ApiError> write_draft(const account::remote::Remote& remote,
                                                                             const nlohmann::json& row,
                                                                             const content::Content& content);

// The row's "revision" as a signed 64-bit integer; 0 when absent, not a
// whole number or out of range.
std::int64_t revision(const nlohmann::json& row);

// The publish refusal for a server code (409 with the code); an unknown
// code counts as "not_found".
api::http::ApiError blocked(std::string_view code);

// How many times a rollback that failed on the way is tried again.
inline constexpr int kRestoreRetries = 2;

// The publish sequence: `publish` is written to the draft (as loaded) and
// marked tested at the revision that write gave, the server is asked to
// publish it, and on success the new draft gets `after`. A failure after the
// first write puts the draft's earlier content back, only onto the same
// draft row; a restore request that fails is tried again up to
// `kRestoreRetries` times. The failure is answered in every case.
std::expected<void, api::http::ApiError> swap_published(const account::remote::Remote& remote,
                                                        const nlohmann::json& draft, const content::Content& publish,
                                                        const content::Content& after, bool looser, bool confirm_looser);

}  // namespace tidepost::guidance::versions
