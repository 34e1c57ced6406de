// Start-up and shutdown: `run` registers the program's handlers with a
// shell, builds the generated application context and runs the event loop;
// the setup step, run once on the main thread when the loop is ready, makes
// everything else in a fixed order: logging and the crash hook, the data
// folder and the local database, the gateway clients and the session, the
// shared state, the background work, the hand-over of the state, the main
// window, the tray and deep links.
#pragma once

#include "core/platform/shell.hpp"
#include "core/state.hpp"
#include "diagnostics/analytics.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tidepost::desktop::lib {

// $XDG_DATA_HOME/TidePost (or ~/.local/share/TidePost).
std::filesystem::path app_data_dir();
std::filesystem::path log_dir();

// The platform words of the start line and the User-Agent.
std::string os_name();    // "linux"
std::string arch_name();  // "x86_64", "aarch64", ...

// What the analytics sender takes of the state's gateway and session, with
// the build's client key, and the program's description in its events.
diagnostics::analytics::Wiring analytics_wiring(const core::state::AppState& s);

// Called with each setup step's number as it begins (1 to 18); tests use it
// to look at the program between two steps.
using StepObserver = std::function<void(int step)>;

// The setup step. Fails with the error of the step that failed.
core::platform::Status setup(const std::shared_ptr<core::platform::Shell>& app, const StepObserver& observe = {});

// Builds the generated application context on a thread of its own with an
// 8 MiB stack; false when it could not be built (logged).
bool build_context();

// The handlers of a running program.
void on_window_event(const std::shared_ptr<core::platform::Shell>& app, core::platform::WindowEvent e);
void on_run_event(const std::shared_ptr<core::platform::Shell>& app, core::platform::RunEvent e);
void on_second_launch(const std::shared_ptr<core::platform::Shell>& app, const std::vector<std::string>& args);

// The handlers `run` gives the shell (the setup step with `observe`).
core::platform::Handlers handlers(const std::shared_ptr<core::platform::Shell>& app, StepObserver observe = {});

// Runs the program on `app`; answers the exit status: 0 for a quit or a
// hand-over to the running instance, 101 when the context cannot be built.
int run(const std::shared_ptr<core::platform::Shell>& app);

}  // namespace tidepost::desktop::lib
