/*
 * Turns a stored tidy-up job into the JSON object the page reads. job_view only shapes what it is
 * handed, while job_view_with_progress gathers the rest: it refreshes the job's group items, then
 * reads the changed ids and the group progress from the local database, and ends in job_view. The
 * changed ids travel inside the counters of a copied job, so job_view finds them in one place and
 * the caller's job stays as it was.
 */
#include "tidy/view.hpp"

#include "tidy/group.hpp"
#include "tidy/ledger.hpp"

namespace tidepost::tidy::view {

using nlohmann::json;

json job_view(const store::Job& job, const std::optional<json>& group_progress) {
    const bool done = store::finished(job.state);
    json counters = job.counters;
    // Erased from the copy, so job.counters keeps its keys. The counters must be a JSON object:
    // erasing an absent key does nothing, but erasing by key on another JSON type throws.
    counters.erase("fetchedIds");
    counters.erase("groupOnlyIds");
    counters.erase("fetchIdle");
    json failed_ids = json::array();
    json changed_ids = json::array();
    if (done) {
        for (const auto& id : job.failed_ids) failed_ids.push_back(id);
        if (auto it = job.counters.find("changedIds"); it != job.counters.end() && it->is_array())
            for (const auto& id : *it) {
                // The limit counts ids kept, so an entry that is not a string takes up no place.
                if (changed_ids.size() >= kChangedShown) break;
                if (id.is_string()) changed_ids.push_back(id);
            }
    }
    json steps = json::array();
    for (const auto& s : job.steps) steps.push_back(s);
    return json{{"id", job.id},
                {"state", job.state},
                {"phase", job.phase},
                {"steps", std::move(steps)},
                {"range", job.scope.to_value()},
                {"total", job.total},
                {"processed", job.processed},
                {"counters", std::move(counters)},
                {"failedCount", job.failed_ids.size()},
                {"failedIds", std::move(failed_ids)},
                {"changedIds", std::move(changed_ids)},
                {"note", job.note ? json(*job.note) : json(nullptr)},
                {"createdAt", job.created_at},
                {"finishedAt", job.finished_at ? json(*job.finished_at) : json(nullptr)},
                {"groupProgress", group_progress ? *group_progress : json(nullptr)}};
}

json job_view_with_progress(const core::state::AppState& state, const account::remote::Remote& remote,
                            const store::Job& job) {
    // A failed refresh does not stop the view; the flag is handed on with the progress read from
    // the local rows.
    const bool refreshed = group::refresh_group_items(state, remote, job.id).has_value();
    std::optional<json> progress;
    // The ids whose labels changed are kept in the job's ledger.
    if (store::finished(job.state) && !job.counters.contains("changedIds"))
        if (auto conn = state.db.conn())
            if (auto changed = ledger::changed_ids(*conn, job.id); changed && !changed->empty()) {
                auto with = job;
                with.counters["changedIds"] = *changed;
                progress = group::group_progress_view(*conn, job.id, refreshed, false);
                if (progress) (*progress)["backgroundEnabled"] = group::background_enabled(state);
                return job_view(with, progress);
            }
    if (auto conn = state.db.conn()) progress = group::group_progress_view(*conn, job.id, refreshed, false);
    // Asked only for a job with items: it may fetch the account's shell.
    if (progress) (*progress)["backgroundEnabled"] = group::background_enabled(state);
    // Reached for a job still running, one that already carries "changedIds", or one whose ledger
    // could not be read or is empty.
    return job_view(job, progress);
}

}  // namespace tidepost::tidy::view
