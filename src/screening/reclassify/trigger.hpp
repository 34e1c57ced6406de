// Records that a team's stored mail needs its labels decided again after the
// label catalogue or an e-mail's labels changed: one local job row per team
// (`zul_reclassify_jobs`) into which every request is merged, and a wake-up
// of the processing loop a few seconds later, whose reclassification round
// takes the job once the team has stopped changing its catalogue. The label
// operations call this, so it sits below them.
#pragma once

#include "account/remote.hpp"
#include "core/state.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::screening::reclassify {

// What one request covers.
struct Scope {
    std::vector<std::string> label_keys;
    std::vector<std::string> subjects;
    bool include_untagged = false;

    bool empty() const { return label_keys.empty() && subjects.empty() && !include_untagged; }
};

// The most label keys and subjects a job keeps.
inline constexpr std::size_t kMaxKeys = 200;
inline constexpr std::size_t kMaxSubjects = 100;
// How long after a request the processing loop is woken.
inline constexpr std::chrono::milliseconds kWakeDelay{5000};

// The stored JSON list (an unreadable text counts as empty) joined with the
// non-empty texts of `added`, ascending by bytes without repeats, the first
// `max` kept, as a compact JSON array.
std::string union_list(std::string_view stored, const std::vector<std::string>& added, std::size_t max);

// Runs `job` after `delay`; the processing wake-up goes through it.
using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> job)>;
// The runtime's timer.
Schedule runtime_schedule();

// Merges `scope` into the job row of the caller's team in one IMMEDIATE
// transaction (a new row starts from empty lists; an existing one has its
// lists united, include_untagged ORed, the cursor cleared and updated_at
// renewed), then raises the processing wake-up `kWakeDelay` later through
// `schedule`. Nothing for an empty scope or without a gateway client. Never
// fails its caller: a failure is logged "[ZUL] 记重分类任务失败：…" and
// nothing is woken.
void trigger(const core::state::AppState& state, const account::remote::Remote& remote, const Scope& scope);
void trigger(const core::state::AppState& state, const account::remote::Remote& remote, const Scope& scope,
             const Schedule& schedule);

}  // namespace tidepost::screening::reclassify
