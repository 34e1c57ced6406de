// Desktop facilities that are plain files on Linux and shared by both
// shells: launch at login through the XDG autostart folder, the user's
// Downloads folder, and the deep links among the command-line arguments.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tidepost::core::platform {

// $XDG_CONFIG_HOME/autostart/TidePost.desktop (or ~/.config/...).
std::filesystem::path autostart_file();
// Writes the entry that starts `executable` with "--autostart", or removes it.
std::expected<void, std::string> autostart_set(bool enabled, const std::filesystem::path& executable);
// Whether the entry exists and is not hidden.
std::expected<bool, std::string> autostart_enabled();

// The XDG download folder (user-dirs.dirs, else ~/Downloads), made when it
// does not exist yet; fails when it cannot be made.
std::expected<std::filesystem::path, std::string> download_dir();

// Whether the launch was the one at login ("--autostart"), which starts hidden.
bool started_at_login(const std::vector<std::string>& args);

// The arguments that are links ("scheme:..."), program path and options left out.
std::vector<std::string> links_in(const std::vector<std::string>& args);

// The running program's path (/proc/self/exe).
std::filesystem::path executable();

}  // namespace tidepost::core::platform
