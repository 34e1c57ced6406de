#include "core/state.hpp"

namespace tidepost::core::state {

bool Registry::manage(AppState s) {
    std::lock_guard lock(mu_);
    if (state_) return false;
    state_ = std::move(s);
    return true;
}

std::optional<AppState> Registry::get() const {
    std::lock_guard lock(mu_);
    return state_;
}

Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

}  // namespace tidepost::core::state
