// The change feed's start and its ends at the desktop: `spawn` starts the
// stream subscriber (with a gateway) and the change watcher on a channel of
// their own; the main window's focus flag the watcher looks at, and the hook
// that tells the watcher when the window gains the focus; the click on a
// desktop notification, which brings the window forward and tells the page
// which notification was opened.
#pragma once

#include "core/state.hpp"
#include "feed/events.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace tidepost::core::platform { class Shell; }

namespace tidepost::feed::changes {

// Whether the main window has the focus. True at process start, false when
// the program starts hidden at login ("--autostart"): then nobody looks at
// the window, and reminders are to be shown.
extern std::atomic<bool> FOCUSED;

// The focus at start for a launch with `args`.
bool focused_at_start(const std::vector<std::string>& args);

// Starts the change feed for the running program: sets FOCUSED for its
// launch, the subscriber thread with a gateway client (without one, the
// watcher polls alone) and the watcher thread, which emits to `app`, shows
// its notifications and brings the window forward with `show_window` when
// one is clicked. Called once at start-up.
void spawn(std::shared_ptr<core::platform::Shell> app, core::state::AppState s, std::function<void()> show_window);

// A click on a desktop notification with its extra values
// ({"notificationId", "link"}; anything else when it carried none): shows
// the window, then, for a notification id that is a UUID, sends
// "tidepost:notification-open" with the id and its link (an in-app route)
// or null.
void open_clicked(const std::shared_ptr<core::platform::Shell>& app, const std::function<void()>& show_window,
                  const nlohmann::json& extras);

// The main window's focus changed: stores it in FOCUSED and, on gaining the
// focus, hands `Msg::Focused` to the sender once one is set (a failed send
// is ignored). Called on the UI thread.
void window_focused(bool focused);

// Sets the sender the focus hook uses (the watcher's, when it starts);
// an empty function takes it away again.
void set_focus_sender(std::function<bool(events::Msg)> send);

}  // namespace tidepost::feed::changes
