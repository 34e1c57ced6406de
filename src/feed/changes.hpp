// The change feed: the server's change stream (or a 60-second poll), the
// watcher that recounts notifications and shows desktop notifications, and
// the main window's focus flag it looks at. The feed itself comes with the
// change-feed work; the focus flag is kept already.
#pragma once

#include "core/state.hpp"
#include "feed/events.hpp"

#include <atomic>
#include <functional>
#include <memory>

namespace tidepost::core::platform { class Shell; }

namespace tidepost::feed::changes {

// Whether the main window has the focus; true at process start.
extern std::atomic<bool> FOCUSED;

// Starts the change watcher (and the stream subscriber with a gateway).
void spawn(std::shared_ptr<core::platform::Shell> app, core::state::AppState s);

// The main window's focus changed: stores it in FOCUSED and, on gaining the
// focus, hands `Msg::Focused` to the sender once one is set (a failed send
// is ignored). Called on the UI thread.
void window_focused(bool focused);

// Sets the sender the focus hook uses (the watcher's, when it starts);
// an empty function takes it away again.
void set_focus_sender(std::function<bool(events::Msg)> send);

}  // namespace tidepost::feed::changes
