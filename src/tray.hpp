// The tray icon with its small menu (open the window, open the works list,
// quit) and the unread count shown as hover text, as the short text beside
// the icon and as the application badge, in Chinese or English as the page
// reports its language.
#pragma once

#include "platform/shell.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace tidepost::tray {

inline constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

// The count to show ("unknown" until first written) and the one shown last.
extern std::atomic<std::uint64_t> UNREAD;
extern std::atomic<std::uint64_t> SHOWN;

// Builds the tray (main thread): entries in Chinese, hover text "Tide Mail",
// then shows the current count. Fails with the shell's error.
platform::Status install(const std::shared_ptr<platform::Shell>& app);

// Writes the count and brings the displays in line with it.
void set_unread(std::uint64_t count);

// Brings the displays in line with UNREAD. Any thread: the work runs on the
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

}  // namespace tidepost::tray
