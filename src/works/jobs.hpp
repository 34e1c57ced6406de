// This desktop's worker for the server's job queue (`worker_jobs`): once
// per processing cycle it reads the due "work_claim" jobs (and the rule
// jobs it may run) of the active space whose e-mails this desktop syncs,
// claims each with a conditional update that leases it for 900 seconds,
// and hands the claimed row to the script kit, which settles it on the
// server under the same worker id. The worker only claims, runs, counts
// and logs; it keeps nothing between cycles.
#pragma once

#include "account/remote.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::works::jobs {

inline constexpr std::size_t kCandidates = 100;
inline constexpr std::size_t kPerCycle = 20;
inline constexpr std::chrono::seconds kLease{900};

// Runs one claimed job (the kit's "runClaimedJob" in the program): its
// outcome object, or the kit's error text.
using Runner = std::function<std::expected<nlohmann::json, std::string>(
    const account::remote::Remote& remote, const nlohmann::json& job, std::string_view worker_id)>;

// One worker cycle over the jobs of `mailbox_ids`' e-mails. Never fails:
// every failure ends the cycle with a log line.
void run(const core::state::AppState& state, const std::vector<std::string>& mailbox_ids);
// The same with another runner (tests, the benchmark).
void run_with(const core::state::AppState& state, const std::vector<std::string>& mailbox_ids, const Runner& runner);

// A "work_rule" job whose payload.kind is "scene".
bool is_scene_seed(const nlohmann::json& job);

// How a candidate stands at `now`: due, not due, or due by its status but
// without the time its claim compares (the server never matches such a claim).
enum class Due { yes, no, no_time };
Due due(const nlohmann::json& job, std::chrono::system_clock::time_point now);

// The candidates in claim order: priority descending, then available_at
// ascending (no time first), then id ascending (no integer id first); stable.
void sort_jobs(std::vector<nlohmann::json>& jobs);

// The worker's timestamps: UTC with six fractional digits and "Z".
std::string iso_micros(std::chrono::system_clock::time_point t);

// Installs the worker as the processing round's job step.
void install();

}  // namespace tidepost::works::jobs
