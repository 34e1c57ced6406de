/*
 * Gives the current time from the system clock unless a fixed time is set; that time is one value
 * shared by the process and guarded by a mutex.
 */
#include "labels/handling/clock.hpp"

#include "core/util.hpp"

#include <mutex>
#include <optional>

namespace tidepost::labels::handling {

namespace {

std::mutex mu;
std::optional<Time> fixed;

}  // namespace

Time now() {
    std::lock_guard lock(mu);
    return fixed ? *fixed : std::chrono::system_clock::now();
}

std::string now_iso() { return core::util::iso_millis(now()); }

FixedClock::FixedClock(Time at) { set(at); }

FixedClock::~FixedClock() {
    std::lock_guard lock(mu);
    fixed.reset();
}

void FixedClock::set(Time at) {
    std::lock_guard lock(mu);
    fixed = at;
}

void FixedClock::advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mu);
    // Without a set time there is nothing to move.
    if (fixed) *fixed += by;
}

}  // namespace tidepost::labels::handling
