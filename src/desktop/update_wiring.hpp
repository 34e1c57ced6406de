// What start-up hands the self-update: the feed address, the HTTP client
// for the feed and for packages (packages only from public addresses, or
// from hosts configured as local), the JSON reader, and the restart into a
// new version, which ends the event loop and has `main` start the new
// executable in this process's place once everything has shut down.
#pragma once

#include "core/platform/shell.hpp"
#include "diagnostics/updater.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::desktop::update_wiring {

// The updater's set-up for a program whose data folder is `data_dir`.
diagnostics::updater::Setup setup(const std::shared_ptr<core::platform::Shell>& app, const std::filesystem::path& data_dir);

struct Restart {
    std::filesystem::path exe;
    std::vector<std::string> args;
};
// The restart asked for before the event loop ended, if any.
std::optional<Restart> pending_restart();

// Replaces this process by the restart's program: starts a watcher (this
// executable with `kWatchFlag`), closes every file descriptor but the
// standard three (the old process's listening sockets, database and lock
// files) and executes it. Returns only when that fails, with the reason.
std::string exec_restart(const Restart& r);

// The watcher of a restart into a new version:
//   tidepost --update-watch PID ROOT -- ARGS...
// waits until the program PID (the new version) has started (the install
// root's trial is confirmed) or ends. When it ends first, `current` goes
// back to the version it was switched from, and that version is started in
// its place with ARGS (the same port for the headless program), so the user
// sees why. Answers the exit code.
inline constexpr std::string_view kWatchFlag = "--update-watch";
int watch_restart(int argc, char** argv);

}  // namespace tidepost::desktop::update_wiring
