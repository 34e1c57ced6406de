/*
 * Puts e-mails back in line for AI screening by writing their job rows and processing status
 * remotely, then waking the screening process. requeue handles a list: it splits the ids into
 * those with a job, which is reset, and those without, which get a new one, then marks the e-mails
 * pending and records an event for each. requeue_email does the same for one e-mail but writes no
 * event. In both, the wake comes last, when the pending rows are already there to be found. A
 * failing step returns at once and earlier writes stay.
 */
#include "screening/queue.hpp"

#include "account/shell.hpp"
#include "core/util.hpp"
#include "server/zentrel.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tidepost::screening::queue {

namespace {

using nlohmann::json;
using server::serverdb::Query;

constexpr std::string_view kJobs = "email_ai_jobs";

// Runs `write` for each slice of at most `kSlice` ids, in order; the first
// failure ends the walk.
template <class Write>
std::expected<void, api::http::ApiError> by_slices(const std::vector<std::string>& ids, Write&& write) {
    for (std::size_t at = 0; at < ids.size(); at += kSlice) {
        // The end is capped at the list size, so the last slice may be shorter: with slices of
        // 100, 250 ids would go out as 100, 100 and 50. An empty list never calls write and
        // succeeds.
        std::vector<std::string> slice(ids.begin() + at, ids.begin() + std::min(ids.size(), at + kSlice));
        if (auto done = write(slice); !done) return done;
    }
    return {};
}

// Sets the same body on each row whose id is listed. Slices are separate updates, so a failure
// leaves those before it changed.
std::expected<void, api::http::ApiError> patch_in(const account::remote::Remote& remote, std::string_view table,
                                                  const std::vector<std::string>& ids, const json& body) {
    return by_slices(ids, [&](const std::vector<std::string>& slice) -> std::expected<void, api::http::ApiError> {
        Query q;
        q.param("select", "id").is_in("id", slice);
        if (auto r = remote.update(table, q, body); !r) return std::unexpected(std::move(r.error()));
        return {};
    });
}

json job_row(const account::remote::Remote& remote, const std::string& email_id) {
    return {{"organization_id", remote.scope.organization_id}, {"email_message_id", email_id}};
}

// Keeps first occurrences in order. The cap counts distinct ids, not input elements: {a, b, a, c}
// with max 3 gives {a, b, c}.
std::vector<std::string> distinct(const std::vector<std::string>& ids, std::size_t max) {
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen;
    for (const auto& id : ids) {
        if (out.size() >= max) break;
        if (seen.insert(id).second) out.push_back(id);
    }
    return out;
}

}  // namespace

// Leaves a job that already exists as it stands, without resetting it; callers reset those through
// reset_jobs.
std::expected<void, api::http::ApiError> add_jobs(const account::remote::Remote& remote,
                                                  const std::vector<std::string>& email_ids) {
    if (email_ids.empty()) return {};
    json rows = json::array();
    for (const auto& id : email_ids) rows.push_back(job_row(remote, id));
    // One insert for all is the usual path. Only a conflict leads to the loop below; other errors
    // are returned.
    auto bulk = remote.insert(kJobs, rows);
    if (bulk) return {};
    if (!bulk.error().is_conflict()) return std::unexpected(account::remote::db_error(std::move(bulk.error())));
    // Some of the e-mails have their row already: add the others one by one.
    for (const auto& row : rows) {
        auto one = remote.insert(kJobs, json::array({row}));
        // A conflict here means this e-mail has its row already, which is the wanted end state, so
        // the loop goes on.
        if (!one && !one.error().is_conflict()) return std::unexpected(account::remote::db_error(std::move(one.error())));
    }
    return {};
}

// Expects ids of job rows, not of e-mails. Attempts go back to 0 and the error and run times are
// cleared, so the job starts afresh, available from now.
std::expected<void, api::http::ApiError> reset_jobs(const account::remote::Remote& remote,
                                                    const std::vector<std::string>& job_ids) {
    const auto now = core::util::now_iso();
    const json body = {{"status", "pending"}, {"attempts", 0},        {"available_at", now},
                       {"last_error", nullptr}, {"started_at", nullptr}, {"completed_at", nullptr},
                       {"updated_at", now}};
    return patch_in(remote, kJobs, job_ids, body);
}

// Takes e-mail ids, unlike reset_jobs, and clears the earlier AI error along with the status.
std::expected<void, api::http::ApiError> mark_pending(const account::remote::Remote& remote,
                                                      const std::vector<std::string>& email_ids) {
    return patch_in(remote, "email_messages", email_ids, json{{"processing_status", "pending"}, {"ai_error", nullptr}});
}

std::expected<std::size_t, api::http::ApiError> requeue(const core::state::AppState& state,
                                                        const account::remote::Remote& remote,
                                                        const std::vector<std::string>& email_ids,
                                                        std::string_view title,
                                                        std::optional<std::string_view> reason,
                                                        const std::vector<std::string>& example_keys) {
    if (email_ids.empty()) return 0;
    // Ids beyond the first kMaxRequeue distinct ones are left out, and the returned count is of
    // the ids kept, so it can be lower than the length of the input.
    const auto ids = distinct(email_ids, kMaxRequeue);

    Query q;
    q.param("select", "id,email_message_id").param("limit", std::uint64_t{kSlice});
    auto existing = remote.rows_in(kJobs, "email_message_id", ids, q);
    if (!existing) return std::unexpected(std::move(existing.error()));
    // The e-mail ids that have a job decide what is missing; the job's own ids, turned into text,
    // are what gets reset.
    std::set<std::string, std::less<>> have;
    std::vector<std::string> reset;
    for (const auto& row : *existing) {
        if (const auto* e = api::http::text_member(row, "email_message_id")) have.insert(*e);
        if (auto id = core::util::json_int64(api::http::member_or_null(row, "id"))) reset.push_back(std::to_string(*id));
    }
    std::vector<std::string> missing;
    for (const auto& id : ids)
        if (!have.contains(id)) missing.push_back(id);
    // A job created by another caller since the read above shows up as a conflict, which add_jobs
    // accepts.
    if (!missing.empty())
        if (auto added = add_jobs(remote, missing); !added) return std::unexpected(std::move(added.error()));
    if (auto r = reset_jobs(remote, reset); !r) return std::unexpected(std::move(r.error()));
    if (auto r = mark_pending(remote, ids); !r) return std::unexpected(std::move(r.error()));

    json metadata = {{"title", std::string(title)}};
    // The key is left out, not written as an empty array, when there are no example keys.
    if (!example_keys.empty()) metadata["exampleKeys"] = example_keys;
    // Recorded after the job and status writes, so a failure in those leaves no rescreen event
    // behind.
    auto events = by_slices(ids, [&](const std::vector<std::string>& slice) -> std::expected<void, api::http::ApiError> {
        json batch = json::array();
        for (const auto& id : slice)
            batch.push_back(account::remote::action_event_row(remote.scope, id, "ai_rescreen", reason, metadata));
        if (auto r = remote.insert("email_handling_events", batch); !r)
            return std::unexpected(account::remote::db_error(std::move(r.error())));
        return {};
    });
    if (!events) return std::unexpected(std::move(events.error()));
    wake_screening(state);
    return ids.size();
}

std::expected<void, api::http::ApiError> requeue_email(const core::state::AppState& state,
                                                       const account::remote::Remote& remote,
                                                       std::string_view email_id) {
    Query q;
    q.param("select", "id").filter("email_message_id", "eq", email_id);
    auto row = remote.row(kJobs, q);
    if (!row) return std::unexpected(std::move(row.error()));
    std::optional<std::int64_t> job;
    if (*row) job = core::util::json_int64(api::http::member_or_null(**row, "id"));
    const std::vector<std::string> email{std::string(email_id)};
    // A missing row, or one whose id is not readable as an integer, takes the add path; there an
    // existing row is met as a conflict and accepted.
    auto put = job ? reset_jobs(remote, {std::to_string(*job)}) : add_jobs(remote, email);
    if (!put) return put;
    if (auto r = mark_pending(remote, email); !r) return r;
    wake_screening(state);
    return {};
}

bool screening_on(const core::state::AppState& state) {
    if (!state.gateway) return false;
    // A value held by the gateway settles the matter even when it is false; the server's setting
    // is asked only when there is none.
    if (auto own = state.gateway->desktop_screening()) return *own;
    return account::shell::server_screening(state);
}

void wake_screening(const core::state::AppState& state) {
    // Without a wake handle, or with screening off, nothing is raised, yet the rows written by the
    // callers stay pending.
    if (state.process_wake && screening_on(state)) state.process_wake->raise();
}

}  // namespace tidepost::screening::queue
