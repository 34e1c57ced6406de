// The grouping of a tidy-up job's e-mails into works: every e-mail of a
// group page is queued as one "work_claim" job in the server's job queue,
// and a local group item (`mail_tidy_group_items`) follows that queue job
// by its dedupe key until it has settled. While the team's latest job with
// pending items exists no new tidy-up starts; the processing loop keeps
// refreshing it, and the job view summarises the items as group progress.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/db.hpp"
#include "core/state.hpp"
#include "tidy/store.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::tidy::group {

inline constexpr std::size_t kRefreshBatch = 100;
inline constexpr std::size_t kFailedShown = 500;

// What became of one e-mail handed to the grouping.
enum class Queued { Unavailable, Queued, Failed };

// Queues one row (its "id" and "mailbox_id") among the usable mailboxes:
// an unusable mailbox adds 1 to "unavailable"; a queued one to
// "queuedGroup"; either way its group item is written.
Queued group_one(const core::state::AppState& state, const account::remote::Remote& remote, store::Job& job,
                 const nlohmann::json& row, const std::vector<std::string>& usable);

// Queues the page's rows (their "id" and "mailbox_id") for grouping; rows
// whose mailbox is not usable here add 1 to "unavailable" and are not
// counted. The number queued or failed; "queuedGroup" counts those queued.
std::int64_t group_page(const core::state::AppState& state, const account::remote::Remote& remote, store::Job& job,
                        const std::vector<nlohmann::json>& rows);

// Writes one item (a second write of the same e-mail in the job replaces
// queue job id, status, error and updated_at). Failures are logged only.
void record_group_item(const core::state::AppState& state, std::string_view job_id, std::string_view email_id,
                       std::optional<std::int64_t> queue_job_id, std::string_view status,
                       std::optional<std::string_view> error);

// Brings up to 100 pending items of the job (least recently looked at
// first) up to date from the queue with one server read; a failed read is
// the mapped error and changes nothing.
std::expected<void, api::http::ApiError> refresh_group_items(const core::state::AppState& state,
                                                             const account::remote::Remote& remote,
                                                             std::string_view job_id);

// The processing loop's step: refreshes the active team's unsettled job.
void refresh_group_progress(const core::state::AppState& state);

// The team's most recently created job with a pending item; none also on a
// database failure.
std::optional<std::string> unsettled_group_job(const core::state::AppState& state, std::string_view team_id);

// Success when the team has no unsettled grouping (after one refresh of
// it); else 409 "上一次整理排给后台的“归到一起”还没处理完，请等它完成后再开始".
std::expected<void, api::http::ApiError> ensure_group_settled(const core::state::AppState& state,
                                                              const account::remote::Remote& remote);

// E-mail ids of the job's failed items by e-mail id, or the read's failure.
core::db::Result<std::vector<std::string>> group_failed_ids(core::db::Conn& conn, std::string_view job_id);
// E-mail ids of pending items, least recently updated first; empty on failure.
std::vector<std::string> pending_group_ids(core::db::Conn& conn, std::string_view job_id, std::size_t limit);

// {total, completed, pending, failed, cancelled, failedIds (at most 500),
// settled, refreshed, backgroundEnabled}; none for a job without items or
// when the store cannot be read.
std::optional<nlohmann::json> group_progress_view(core::db::Conn& conn, std::string_view job_id, bool refreshed,
                                                  bool background);
// Whether this desktop runs server jobs: the gateway's override, else the
// account's desktop screening; false without a gateway.
bool background_enabled(const core::state::AppState& state);

}  // namespace tidepost::tidy::group
