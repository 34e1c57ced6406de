// The mail tidy-up's job store: one row of `mail_tidy_jobs` per job (its
// choices, phase, cursor, progress, counters and failed ids), read as a
// `Job`; the job's range as a `Range`; the vocabulary of states, phases and
// steps; the counters object and its two helpers; and the few statements
// every request and the runner go through. A team has at most one
// unfinished job ("running" or "paused"), which the table's unique partial
// index guards. Every call opens its own connection; none is kept.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/db.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tidepost::tidy::store {

// States.
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kFailed = "failed";
// Phases, in the order the runner goes through them ("retry" replaces the
// first five for a job that retries the failed ones).
inline constexpr std::string_view kFetch = "fetch";
inline constexpr std::string_view kWait = "wait";
inline constexpr std::string_view kRelabel = "relabel";
inline constexpr std::string_view kAnalyze = "analyze";
inline constexpr std::string_view kGroup = "group";
inline constexpr std::string_view kRetry = "retry";
inline constexpr std::string_view kPhaseDone = "done";
// Steps, always kept in this order.
inline constexpr std::string_view kSteps[] = {"relabel", "analyze", "group"};

// "done", "failed" or "cancelled".
bool finished(std::string_view state);
// Whether `list` holds `item` (a step among the steps, an id among ids).
bool contains(const std::vector<std::string>& list, std::string_view item);

// A job's scope.
struct Range {
    std::optional<std::string> since;     // RFC 3339 instant; none: all time
    std::vector<std::string> mailbox_ids;  // empty: every mailbox
    bool untagged_only = false;

    // {"mailboxIds", "since" (text or null), "untaggedOnly"}.
    nlohmann::json to_value() const;
    // "since" only when a non-empty text, the text members of "mailboxIds",
    // "untaggedOnly" only when exactly true.
    static Range from_value(const nlohmann::json& value);
};

struct Job {
    std::string id;
    std::string profile_id;
    std::vector<std::string> steps;
    Range scope;
    std::string state;
    std::string phase;
    std::optional<std::string> cursor_id;
    std::int64_t total = 0;
    std::int64_t processed = 0;
    nlohmann::json counters;  // the default counters with the stored object laid over them
    std::vector<std::string> failed_ids;
    std::optional<std::string> note;
    std::string created_at;
    std::optional<std::string> finished_at;
};

// The column list every job query reads, in `read_job`'s order.
inline constexpr std::string_view kColumns =
    "id, profile_id, steps, scope, state, phase, cursor_id, total, processed, counters, failed_ids, note, created_at, "
    "finished_at";

// The 13 tallies, each 0.
nlohmann::json empty_counters();
// The key's value when a non-negative integer, else 0.
std::int64_t counter(const nlohmann::json& counters, std::string_view key);
// Sets the key to its `counter` value plus `amount`.
void bump(nlohmann::json& counters, std::string_view key, std::int64_t amount);

// One row of the 14 columns.
Job read_job(const core::db::Stmt& row);
// The team's unfinished job; none also when the store cannot be read.
std::optional<Job> active_job(const core::state::AppState& state, std::string_view team_id);
// The unfinished job, else the most recently created one, else none.
std::optional<Job> current_job(const core::state::AppState& state, std::string_view team_id);

// What a new job starts with.
struct NewJob {
    std::vector<std::string> steps;
    Range range;
    std::int64_t total = 0;
    std::int64_t emails = 0;   // counters "emails"
    std::int64_t planned = 0;  // counters "fetchPlanned"
    // A retry of the failed ones: the job is stored in phase "retry" with
    // these ids and these counters (laid over the defaults), in the same
    // statement as the row itself, so a failure leaves nothing behind.
    struct Retry {
        std::vector<std::string> ids;
        nlohmann::json counters;
    };
    std::optional<Retry> retry;
};

// Stores a running job for the caller's team (phase "fetch", or "retry"),
// prunes the team's finished jobs to the newest 5 (keeping any with a
// pending group item) and gives the job as stored. 409 "已经有一个整理任务在进行，
// 请先看当前任务" when the team has an unfinished job; 500 "读本机库失败：…" without
// a connection; 500 "记整理任务失败：…" for another failure.
std::expected<Job, api::http::ApiError> insert_job(const core::state::AppState& state,
                                                   const account::remote::Remote& remote, const NewJob& job);

// A bound parameter of an assignment list.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

// Sets columns of the job while it is unfinished ("a = ?1, b = ?2" with the
// parameters in order) and renews `updated_at`. The number of rows changed
// (0 for a finished or unknown job), or the database failure; callers that
// answer the page check it, the runner may drop it.
core::db::Result<int> update_active(const core::state::AppState& state, std::string_view job_id,
                                    std::string_view assignments, const std::vector<Value>& params);
// state, note and finished_at (now for a finished state) through `update_active`.
core::db::Result<int> set_state(const core::state::AppState& state, std::string_view job_id, std::string_view new_state,
                                std::optional<std::string_view> note);

}  // namespace tidepost::tidy::store
