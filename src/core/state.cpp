/*
 * Keeps the first state registered and hands out copies of it.
 */
#include "core/state.hpp"

namespace tidepost::core::state {

bool Registry::manage(AppState s) {
    std::lock_guard lock(mu_);
    if (state_) return false;
    state_ = std::move(s);
    // Release pairs with the acquire in find(), so readers see a fully built state.
    ready_.store(&*state_, std::memory_order_release);
    return true;
}

std::optional<AppState> Registry::get() const {
    if (auto* s = find()) return *s;
    return std::nullopt;
}

}  // namespace tidepost::core::state
