// What start-up hands the self-update: the feed address, the HTTP client
// for the feed and for packages (packages only from public addresses, or
// from hosts configured as local), the JSON reader, and the restart into a
// new version, which ends the event loop and has `main` start the program
// again in this process's place once everything has shut down. Also the
// start of a newly installed version on trial, watched by the start that
// claimed it.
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
// else (no thread runs yet): when the program runs from an install root
// and a newly installed version waits for its trial, claims it and runs
// the new version as a child of this process, in its process group and
// session, passing on INT, TERM and HUP and keeping the trial's limit.
// When the new version ends having confirmed, or having given its trial
// back (a normal quit, a quit asked by a signal, its port taken, a
// hand-over to an instance already running), this process exits with its
// status and starts nothing. When it ends before it confirmed, or is
// ended at the limit, the trial is rolled back and this returns: this
// process goes on as the version before, where the user started it.
// Also returns when there is no trial to run. A start that finds the
// trial claimed by a live process does not run beside it: the headless
// program exits with a message, the window's start waits until the
// trial is decided and then starts through `current` again (and so
// hands over to the instance running).
void run_trial_if_due(const std::vector<std::string>& args);

// The new version's process on trial: takes over the claim its start
// handed it (in the environment); call first thing in `main`.
void adopt_trial_claim();

// The program ended without starting because another holds its place
// (see `Shell::stood_aside`): a trial it ran under is given back, as
// the version is not to blame.
void give_back_trial_run();

}  // namespace tidepost::desktop::update_wiring
