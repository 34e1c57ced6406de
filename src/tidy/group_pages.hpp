// The tidy-up's group pages and the retry job's page. A group page walks
// the range's open e-mails and queues each for grouping into a work, one
// e-mail at a time with its outcome in the job's ledger (an enqueue cut off
// by a restart is sent again under the same dedupe key). A retry job takes
// its work list from the ledger 15 at a time and tries each e-mail once:
// what fails again becomes the retry job's own failed ids, for the next
// retry request; a page paused by the classifier keeps its unfinished ids
// at the front of the list.
#pragma once

#include "tidy/runner.hpp"

#include <functional>
#include <vector>

namespace tidepost::tidy::group_pages {

// Queues the rows for grouping, skipping those done before a restart;
// `advance` (when given) moves the progress saved with each e-mail, told
// whether it counts (queued or failed, not an unusable mailbox). The number
// of the rows that count, those done before a restart included.
std::expected<std::int64_t, api::http::ApiError> group_rows(
    runner::Ctx& ctx, store::Job& job, const std::vector<nlohmann::json>& rows,
    const std::function<void(store::Job&, const std::string& id, bool counts)>& advance);

runner::PageResult group_phase_page(runner::Ctx& ctx, store::Job& job);
runner::PageResult retry_page(runner::Ctx& ctx, store::Job& job);

}  // namespace tidepost::tidy::group_pages
