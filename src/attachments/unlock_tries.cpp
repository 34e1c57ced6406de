/*
 * Keeps a run of wrong passwords per key under one mutex, where `begin` admits one try at a time
 * and each Go holds the key until `wrong`, `right` or `done` releases it.
 */
#include "attachments/unlock_tries.hpp"

#include <algorithm>

namespace tidepost::attachments::unlock_tries {

void Tries::forget_quiet(std::chrono::steady_clock::time_point now) {
    // A running try is kept however old it is, or a second `begin` would get Go beside it.
    std::erase_if(runs_, [&](const auto& kv) { return !kv.second.running && now - kv.second.last >= kQuiet; });
}

Tries::Turn Tries::begin(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    forget_quiet(now);
    auto& run = runs_[key];
    if (run.running) return {Turn::Kind::Busy};
    run.last = now;
    if (now < run.until) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(run.until - now).count();
        return {Turn::Kind::Wait, std::max<std::int64_t>(left, 1)};
    }
    run.running = true;
    return {Turn::Kind::Go};
}

bool Tries::wrong(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    auto& run = runs_[key];
    run.running = false;
    run.last = now;
    ++run.wrong;
    if (run.wrong >= kFreeTries) {
        // The fifth wrong try gives 0 doublings and 5 seconds, the next ones 10, 20 and 40; the
        // ninth gives 80, cut to 60. Capping at 4 keeps the shift small in long runs.
        const int doublings = std::min(run.wrong - kFreeTries, 4);
        run.until = now + std::min<std::chrono::seconds>(kFirstWait * (1 << doublings), kLongestWait);
    }
    return run.wrong == 1;
}

void Tries::right(const std::string& key) {
    std::lock_guard lock(mu_);
    runs_.erase(key);
}

void Tries::done(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(key); it != runs_.end()) it->second.running = false;
}

void Tries::set_clock(Clock clock) {
    std::lock_guard lock(mu_);
    clock_ = std::move(clock);
}

Tries& tries() {
    static Tries t;
    return t;
}

}  // namespace tidepost::attachments::unlock_tries
