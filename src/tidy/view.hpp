// The one JSON shape in which every tidy-up answer shows a job to the page,
// built afresh from the local store, optionally with the progress of the
// work-grouping items the job queued (refreshed from the server queue first).
#pragma once

#include "account/remote.hpp"
#include "core/state.hpp"
#include "tidy/store.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace tidepost::tidy::view {

inline constexpr std::size_t kChangedShown = 500;

// {id, state, phase, steps, range, total, processed, counters (without
// "fetchedIds" and "groupOnlyIds"), failedCount, failedIds and changedIds
// (only once finished; changedIds at most 500), note, createdAt,
// finishedAt, groupProgress (null when none)}.
nlohmann::json job_view(const store::Job& job, const std::optional<nlohmann::json>& group_progress);

// The view with the job's group progress, after refreshing its items.
nlohmann::json job_view_with_progress(const core::state::AppState& state, const account::remote::Remote& remote,
                                      const store::Job& job);

}  // namespace tidepost::tidy::view
