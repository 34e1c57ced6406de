// What start-up hands the self-update: the feed address, the HTTP client
// for the feed and for packages (packages only from public addresses, or
// from hosts configured as local), the JSON reader, and the restart into a
// new version, which ends the event loop and has `main` start the program
// again in this process's place once everything has shut down. Also the
// start of a newly installed version on trial, and its watcher.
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

// Replaces this process by the restart's program (the program through
// `current`, whose start runs the new version on trial), after closing
// every file descriptor but the standard three (the old process's
// listening sockets, database and lock files). Returns only when that
// fails, with the reason.
std::string exec_restart(const Restart& r);

// At a start with `args` (the program's, its path first), before anything
// else: when the program runs from an install root and a newly installed
// version waits for its trial, claims it, starts the watcher and executes
// the new version in this process's place. Returns when there is none, or
// when the new version could not be started (the trial is then rolled
// back or given back, and this version starts).
void run_trial_if_due(const std::vector<std::string>& args);

// The watcher of a new version on trial:
//   tidepost --update-watch PID ROOT -- ARGS...
// waits until the process PID (the new version) has confirmed its trial,
// given it back at a normal quit, or ends. When it ends first, or has not
// confirmed within the limit (it is then ended), the trial is rolled back
// and the version before is started in its place with ARGS (the same
// port for the headless program), so the user sees why. Answers the exit
// code.
inline constexpr std::string_view kWatchFlag = "--update-watch";
int watch_restart(int argc, char** argv);

}  // namespace tidepost::desktop::update_wiring
