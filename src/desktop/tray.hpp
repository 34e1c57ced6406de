// The tray icon with its small menu (open the window, open the works list,
// quit) and the unread count shown as hover text, as the short text beside
// the icon and as the application badge, in Chinese or English as the page
// reports its language.
#pragma once

#include "core/platform/shell.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace tidepost::desktop::tray {

// The count shown last ("unknown" until first shown); the count to show is
// core::unread's, which the installed tray listens to.
extern std::atomic<std::uint64_t> SHOWN;

// Builds the tray (main thread): entries in Chinese, hover text "Tide Mail",
// then shows the current count. Fails with the shell's error.
core::platform::Status install(const std::shared_ptr<core::platform::Shell>& app);

// Brings the displays in line with core::unread's count. Any thread: the work runs on the
// main thread and reads the count there, so the displays always end with
// the newest count, whatever order the calls arrive in.
void show_unread();

// "Tide Post · 7 unread" / "Tide Mail · 7 条未读"; the name alone for 0.
std::string tooltip_text(const std::string& lang, std::uint64_t count);
// Nothing for 0, "99+" from 100 on, else the count.
std::optional<std::string> badge_text(std::uint64_t count);

// The page's language ("tray_set_lang"): relabels the entries and the hover
// text; does nothing before the tray is installed.
void set_lang(const std::string& lang);

// The language last stored ("" at start).
std::string lang();

// Forgets the installed tray and resets the counts (tests only).
void reset_for_tests();

}  // namespace tidepost::desktop::tray
