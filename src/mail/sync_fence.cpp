/*
 * Guards writes with one process-wide generation counter: `bind` records its value, `raise_fence`
 * adds one, and `if_current` writes only while the two still agree.
 */
#include "mail/sync_fence.hpp"

#include <atomic>
#include <shared_mutex>

namespace tidepost::mail::sync {

namespace {

struct Fence {
    std::shared_mutex mu;  // shared: a write under the fence; exclusive: raising it
    std::atomic<std::uint64_t> generation{1};
};

Fence& fence() {
    static auto* f = new Fence();  // used by detached threads until the process ends
    return *f;
}

}  // namespace

bool Bound::current() const { return generation == fence().generation.load(); }

std::expected<Bound, api::http::ApiError> bind(const core::state::AppState& state) {
    const auto at = generation();
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    return Bound{std::move(*remote), at};
}

std::uint64_t generation() { return fence().generation.load(); }

void raise_fence() {
    // Waits for every `write` running under the shared lock, so a `write` that called this would
    // wait for itself.
    std::unique_lock lock(fence().mu);
    fence().generation.fetch_add(1);
}

bool if_current(const Bound& bound, const std::function<void()>& write) {
    std::shared_lock lock(fence().mu);
    // Checked under the lock: the generation cannot move until `write` returns.
    if (!bound.current()) return false;
    write();
    return true;
}

}  // namespace tidepost::mail::sync
