// Links of the program's own scheme ("tidepost:"): every link brings the
// main window forward; links naming a mail, a work, the works list, the
// inbox or the billing pages become a route of the page. A route that
// arrives while the page is not ready waits as the one pending route until
// the page collects it.
#pragma once

#include "core/platform/shell.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::desktop::deep_link {

// 1 to 64 ASCII letters, digits, "-" or "_".
bool id_ok(std::string_view id);
// 3 to 255 bytes: "cs_" then ASCII letters, digits or "_".
bool session_ok(std::string_view id);

// The front-end route of a link of an accepted scheme, or nothing when the
// link is not recognised.
std::optional<std::string> route_of(const std::string& link);

// Registers the listener for links of later launches and opens the links
// this process was started with.
void install(const std::shared_ptr<core::platform::Shell>& app);

// Opens one link: shows the window, hands a "landing" value to analytics,
// then navigates the page or keeps the route pending.
void open(const std::shared_ptr<core::platform::Shell>& app, const std::string& link);

// The page is ready: answers the pending route (taking it) or nothing.
std::optional<std::string> take_pending_link();
// The page went away: routes wait again.
void shell_gone();

// Clears the ready flag and the pending route (tests only).
void reset_for_tests();

}  // namespace tidepost::desktop::deep_link
