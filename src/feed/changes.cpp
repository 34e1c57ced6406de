#include "feed/changes.hpp"

#include <mutex>

namespace tidepost::feed::changes {

std::atomic<bool> FOCUSED{true};

namespace {
// held only while a focus message is handed over
std::mutex sender_mu;
std::function<bool(events::Msg)> SENDER;
}  // namespace

void set_focus_sender(std::function<bool(events::Msg)> send) {
    std::lock_guard lock(sender_mu);
    SENDER = std::move(send);
}

void spawn(std::shared_ptr<core::platform::Shell> app, core::state::AppState s) {
    // The change watcher and the stream subscriber are built with the
    // change-feed work; nothing runs until then.
    (void)app;
    (void)s;
}

void window_focused(bool focused) {
    FOCUSED.store(focused, std::memory_order_relaxed);
    if (!focused) return;
    std::lock_guard lock(sender_mu);
    if (SENDER) (void)SENDER(events::Msg{events::Msg::Kind::Focused, {}});
}

}  // namespace tidepost::feed::changes
