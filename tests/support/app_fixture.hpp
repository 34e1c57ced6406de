// A running program on the headless shell for tests: a temporary home
// (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME point into it), the shell's main
// loop on a thread of its own, and helpers to wait for the setup step.
#pragma once

#include "desktop/lib.hpp"
#include "desktop/platform/headless/shell.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tidepost::testing {

// A fresh temporary folder, removed at the end; HOME and the XDG variables
// point into it until then.
class TempHome {
public:
    TempHome();
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    testsupport::TempDir dir_{"tidepost-test"};
    testsupport::ScopedEnv home_, data_home_, config_home_;
};

class RunningApp {
public:
    // Starts the program with `args` (the program path is added in front).
    // `observe` sees every setup step on the main thread.
    // With `port`, the loopback server runs too (0 picks a free port).
    explicit RunningApp(std::vector<std::string> args = {}, desktop::lib::StepObserver observe = {},
                        std::optional<std::uint16_t> port = std::nullopt);
    ~RunningApp();

    // Waits until the setup step has finished; its result.
    core::platform::Status wait_setup();
    // Ends the loop and answers the exit status.
    int stop(int code = 0);

    std::shared_ptr<desktop::platform::headless::Shell> shell;

private:
    std::promise<core::platform::Status> setup_done_;
    std::shared_future<core::platform::Status> setup_result_;
    std::thread loop_;
    int exit_code_ = -1;
    bool stopped_ = false;
};

}  // namespace tidepost::testing
