#include "support/app_fixture.hpp"

#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tidepost::testing {
namespace fs = std::filesystem;

TempHome::TempHome()
    : home_("HOME", dir_.path().string()),
      data_home_("XDG_DATA_HOME", (dir_ / "data").string()),
      config_home_("XDG_CONFIG_HOME", (dir_ / "config").string()) {
    fs::create_directories(dir_ / "Downloads");
}

namespace {

// A program that ran in this process leaves its background loops (sync
// rounds, the job worker) running to the end, as the real program does,
// which ends with `_Exit`. Static destructors would pull the ground from
// under them, so once the tests are over the process ends the same way:
// the exit handler registered last runs before every static destructor.
class EndLikeTheProgram : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        std::atexit([] {
            std::fflush(nullptr);
            std::_Exit(::testing::UnitTest::GetInstance()->Failed() ? 1 : 0);
        });
    }
};

}  // namespace

RunningApp::RunningApp(std::vector<std::string> args, desktop::lib::StepObserver observe, std::optional<std::uint16_t> port) {
    static std::once_flag once;
    std::call_once(once, [] { ::testing::UnitTest::GetInstance()->listeners().Append(new EndLikeTheProgram); });
    args.insert(args.begin(), "tidepost");
    shell = std::make_shared<desktop::platform::headless::Shell>(args, port);
    setup_result_ = setup_done_.get_future().share();
    desktop::lib::build_context();
    auto h = desktop::lib::handlers(shell, std::move(observe));
    auto inner = h.setup;
    h.setup = [this, inner]() {
        auto r = inner();
        setup_done_.set_value(r);
        return r;
    };
    loop_ = std::thread([this, h = std::move(h)]() mutable { exit_code_ = shell->run(std::move(h)); });
}

RunningApp::~RunningApp() { stop(0); }

core::platform::Status RunningApp::wait_setup() { return setup_result_.get(); }

int RunningApp::stop(int code) {
    if (!stopped_) {
        stopped_ = true;
        shell->quit(code);
        loop_.join();
    }
    return exit_code_;
}

}  // namespace tidepost::testing
