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
#include "core/db.hpp"
#include "guidance/content/content.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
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

// How many times a conditional write of the publish sequence (the rollback,
// the next draft's content) that failed or found the draft changed is tried
// again.
inline constexpr int kRestoreRetries = 2;

// What a publication that went out answers: a warning when the next draft
// could not be given its content yet (the next guidance action does it).
struct Published {
    std::optional<std::string> warning;
};

// The warning of a publication whose next draft is still to be written.
inline constexpr std::string_view kAfterPending = "已经让新邮件用上了，但新草稿还没写好；下次打开这页时会自动补上";

// The answer of a guidance action while an earlier publication of the same
// account and space could not be finished yet (the server did not answer).
inline constexpr std::string_view kUnsettled = "上一次发布还没收尾，请稍后再试";

// The answer to a publication while another of the same account and space
// is still running in this program.
inline constexpr std::string_view kPublishRunning = "上一次发布还没做完，请稍后再试";

// The publish sequence: `publish` is written to the draft (as loaded) and
// marked tested at the revision that write gave, the server is asked to
// publish it, and on success the new draft gets `after`. Before the first
// write the draft's content and both contents are kept in `store` for the
// caller's account and space (`pending.hpp`) until the sequence ends.
// When the publish call fails or goes unanswered, the active version tells
// whether it went out. A failure puts the draft's earlier content back onto
// the same draft row by compare-and-save: the whole content while the draft
// is still at the revision the sequence's own write gave, else only the
// kept items it lacks, never overwriting another manager's edit. The
// failure is answered in every case; a publication that went out is
// answered as such.
std::expected<Published, api::http::ApiError> swap_published(const core::db::Db& store,
                                                             const account::remote::Remote& remote,
                                                             const nlohmann::json& draft, const content::Content& publish,
                                                             const content::Content& after, bool looser,
                                                             bool confirm_looser);

// Finishes a publication an earlier sequence of this account and space
// left on its way: when it went out, the new draft gets the kept after
// content; when not, the draft gets its kept content back (as above). Run
// before each guidance action and overview; the error of a server that
// still does not answer keeps the record for the next time.
std::expected<void, api::http::ApiError> settle_pending(const core::db::Db& store, const account::remote::Remote& remote);

}  // namespace tidepost::guidance::versions
