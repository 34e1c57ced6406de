#include "api/changes.hpp"

namespace tidepost::api::changes {

std::atomic<bool> FOCUSED{true};

void spawn(std::shared_ptr<platform::Shell> app, state::AppState s) {
    // The change watcher and the stream subscriber are built with the
    // change-feed work; nothing runs until then.
    (void)app;
    (void)s;
}

void window_focused(bool focused) {
    FOCUSED.store(focused);
    // Once the watcher runs, gaining the focus asks it to check at once.
}

}  // namespace tidepost::api::changes
