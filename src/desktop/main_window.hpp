// The one main window ("main") with the web view that shows the front end:
// creating it from its configured entry, bringing it forward, asking the
// page to open a route, and what happens when the page tries to open a new
// window or to leave the program's own page.
#pragma once

#include "core/platform/shell.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tidepost::desktop::main_window {

inline constexpr char kLabel[] = "main";

// Builds the window (hidden) from the configured entry labelled "main".
// Main thread. Fails with the shell's error.
core::platform::Status create(const std::shared_ptr<core::platform::Shell>& app);

// Un-minimises, shows and focuses the window when it exists (any thread;
// carried out on the main thread; failures ignored).
void show(const std::shared_ptr<core::platform::Shell>& app);

// Shows the window unless an argument is exactly "--autostart".
void show_on_launch(const std::shared_ptr<core::platform::Shell>& app);

// Sends "tidepost:navigate" {"path": path}; logs a failure.
void navigate(const std::shared_ptr<core::platform::Shell>& app, const std::string& path);

// What a request for a new window turns into.
struct Decision {
    enum class Kind { in_page, browser, refuse } kind;
    std::string value;  // the in-page route, the address for the browser, or the refused scheme
};
// `requested`: the address the page wants a window for; `current`: the
// address the web view shows now, if known.
Decision route(const std::string& requested, const std::optional<std::string>& current);

// Carries out the new-window rule for `requested` (main thread); the new
// window itself is always refused by the caller.
void on_new_window(const std::shared_ptr<core::platform::Shell>& app, const std::string& requested);

// Whether the web view may load `requested` in one of its frames. Only the
// program's own page (its origin `page_origin`, e.g. "tidepost-app://localhost")
// and in-page documents run in the window; a web link the user followed goes
// to the browser; everything else is refused.
enum class Navigation { allow, browser, refuse };
Navigation navigation(const std::string& requested, const std::string& page_origin, bool main_frame,
                      bool user_link);

// Carries out a refused or browser navigation (main thread).
void on_navigation(const std::shared_ptr<core::platform::Shell>& app, const std::string& requested, Navigation n);

}  // namespace tidepost::desktop::main_window
