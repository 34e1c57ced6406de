// Start-up of the program: folders, logging, the local database and the
// shared state, in the order the rest of the program relies on.
#pragma once

#include "state.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace tidepost::lib {

// $XDG_DATA_HOME/TidePost (or ~/.local/share/TidePost).
std::filesystem::path app_data_dir();
std::filesystem::path log_dir();

// The platform words of the start line and the User-Agent.
std::string os_name();    // "linux"
std::string arch_name();  // "x86_64", "aarch64", ...

// Runs the setup steps that need no window: logging, the start line, the
// data folder, the local database and the shared state.
std::expected<state::AppState, std::string> setup_core();

}  // namespace tidepost::lib
