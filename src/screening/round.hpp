// One screening round: the newest pending e-mails of the usable mailboxes
// get their rows in the shared screening queue, the jobs that are due are
// leased one by one with a conditional update (so each runs on one desktop
// only), at most 20 of them on at most 4 threads, and each outcome is
// written back: completed, retried later, failed for good, or handed back
// when the AI service limits the rate, which pauses the round. Rounds keep
// nothing in memory between calls.
#pragma once

#include "core/state.hpp"
#include "screening/records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::screening::round {

inline constexpr std::size_t kPendingRead = 50;
inline constexpr std::size_t kJobsPerRound = 20;
inline constexpr std::size_t kWorkers = 4;
inline constexpr std::chrono::seconds kDueAhead{30};
inline constexpr std::chrono::seconds kLease{600};
inline constexpr std::chrono::seconds kRetryAfter{60};
inline constexpr int kMaxTries = 3;
inline constexpr std::size_t kErrorLimit = 2000;

// One due job of the queue.
struct Job {
    std::string email_message_id;
    std::int64_t id = 0;
    std::int64_t attempts = 0;
    bool lease_expired = false;

    bool operator==(const Job&) const = default;
};

// The jobs due at `now` among the queue rows, in the order of the e-mail
// ids (the first row of each e-mail counts): "pending" rows available by
// now + 30 s, "processing" rows whose lease started more than 600 s ago. A
// "processing" row without a readable lease time can never be leased, so
// it is skipped (and logged) rather than holding a place every round.
std::vector<Job> due_jobs(const std::vector<std::string>& email_ids, const std::vector<nlohmann::json>& rows,
                          std::chrono::system_clock::time_point now);

// Whether a failure of the screening ends the job for good.
bool is_final(std::string_view code, std::int64_t tries);

// Leases and works one job. True when it was completed; false when another
// desktop has it or the job was put back or failed; a failure when the
// round must pause (rate limit) or a server write failed.
std::expected<bool, api::http::ApiError> run_job(const records::Round& round, const core::state::AppState& state,
                                                 const Job& job);

// One round over the given mailboxes; true when a backlog is left and the
// round was not paused. Never fails: failures are logged.
bool run(const core::state::AppState& state, const std::vector<std::string>& mailbox_ids);

}  // namespace tidepost::screening::round
