#include "feed/changes.hpp"

namespace tidepost::feed::changes {

std::atomic<bool> FOCUSED{true};

void spawn(std::shared_ptr<core::platform::Shell> app, core::state::AppState s) {
    // The change watcher and the stream subscriber are built with the
    // change-feed work; nothing runs until then.
    (void)app;
    (void)s;
}

void window_focused(bool focused) {
    FOCUSED.store(focused);
    // Once the watcher runs, gaining the focus asks it to check at once.
}

}  // namespace tidepost::feed::changes
