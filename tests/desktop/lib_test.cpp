// Start-up: the order of the setup step, the start line, the window shown
// or left hidden, the window-event and second-launch handlers.
#include "desktop/lib.hpp"

#include "core/logging.hpp"
#include "core/state.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>

using namespace tidepost;
using tidepost::testing::RunningApp;
using tidepost::testing::TempHome;

namespace {

std::vector<std::string> calls(const desktop::platform::headless::Shell& s) {
    std::vector<std::string> out;
    for (auto& r : s.records()) out.push_back(r.call);
    return out;
}

std::ptrdiff_t index_of(const std::vector<std::string>& v, const std::string& x) {
    auto it = std::find(v.begin(), v.end(), x);
    return it == v.end() ? -1 : it - v.begin();
}

}  // namespace

TEST(StartUp, StepsRunInOrderAndTheStateIsHandedOverBeforeTheWindow) {
    TempHome home;
    std::mutex mu;
    std::vector<int> steps;
    std::vector<std::pair<int, bool>> registered;  // step, state registered at its start
    std::vector<std::pair<int, std::size_t>> records_at;
    // (the observer runs on the loop thread, which starts once `app.shell` is set)
    RunningApp app({}, [&](int step) {
        std::lock_guard lock(mu);
        steps.push_back(step);
        registered.emplace_back(step, app.shell->states().get().has_value());
    });
    ASSERT_TRUE(app.wait_setup());
    app.shell->sync();

    std::vector<int> expected;
    for (int i = 1; i <= 18; ++i) expected.push_back(i);
    EXPECT_EQ(steps, expected);
    // Nothing before step 13 finds the state; from step 14 on it is there.
    for (auto [step, found] : registered) {
        if (step <= 13) EXPECT_FALSE(found) << "step " << step;
        else EXPECT_TRUE(found) << "step " << step;
    }
    auto c = calls(*app.shell);
    auto w = index_of(c, "window_create"), t = index_of(c, "tray_create"), s = index_of(c, "window_show");
    ASSERT_GE(w, 0);
    ASSERT_GE(t, 0);
    ASSERT_GE(s, 0);
    EXPECT_LT(w, t);
    EXPECT_LT(t, s);
    EXPECT_TRUE(app.shell->visible());

    // The start line is the first line of today's log, naming the platform
    // (the log folder is the first run's when tests share one process).
    if (core::logging::dir() != desktop::lib::log_dir()) GTEST_SKIP() << "logging belongs to an earlier test of this process";
    std::ifstream in(core::logging::file_path(desktop::lib::log_dir(), core::logging::local_today()));
    std::string first;
    std::getline(in, first);
    EXPECT_NE(first.find("[APP] 启动 TidePost 0.1.9 linux " + desktop::lib::arch_name()), std::string::npos) << first;
    EXPECT_EQ(app.stop(0), 0);
}

TEST(StartUp, AutostartLeavesTheWindowHiddenButBuildsTheTray) {
    TempHome home;
    RunningApp app({"--autostart"});
    ASSERT_TRUE(app.wait_setup());
    app.shell->sync();
    auto c = calls(*app.shell);
    EXPECT_GE(index_of(c, "window_create"), 0);
    EXPECT_GE(index_of(c, "tray_create"), 0);
    EXPECT_EQ(index_of(c, "window_show"), -1);
    EXPECT_FALSE(app.shell->visible());

    // A second launch and the dock's reopen bring the window forward.
    app.shell->second_launch({"tidepost", "tidepost://inbox"});
    app.shell->sync();
    EXPECT_TRUE(app.shell->visible());
    auto after = calls(*app.shell);
    auto show = index_of(after, "window_show");
    ASSERT_GE(show, 1);
    EXPECT_EQ(after[show - 1], "window_unminimize");
    EXPECT_EQ(after[show + 1], "window_focus");
}

TEST(StartUp, CloseHidesTheWindowAndTrayQuitEndsWithZero) {
    TempHome home;
    RunningApp app;
    ASSERT_TRUE(app.wait_setup());
    app.shell->sync();
    ASSERT_TRUE(app.shell->visible());
    app.shell->window_event(core::platform::WindowEvent::close_requested);
    app.shell->sync();
    EXPECT_FALSE(app.shell->visible());
    app.shell->click_tray("quit");
    app.shell->sync();
    EXPECT_EQ(app.stop(7), 0);  // the quit item's status wins
}

TEST(StartUp, DatabaseThatCannotBeOpenedFailsTheSetupAfterTheStartLine) {
    TempHome home;
    // A folder where the database file belongs.
    std::filesystem::create_directories(desktop::lib::app_data_dir() / "quillhub.db");
    std::vector<int> steps;
    RunningApp app({}, [&](int step) { steps.push_back(step); });
    auto r = app.wait_setup();
    EXPECT_FALSE(r);
    EXPECT_EQ(steps.back(), 8);
    EXPECT_EQ(app.stop(0), 1);
    EXPECT_EQ(index_of(calls(*app.shell), "window_create"), -1);
    if (core::logging::dir() != desktop::lib::log_dir()) GTEST_SKIP() << "logging belongs to an earlier test of this process";
    auto all = testsupport::read_file(core::logging::file_path(desktop::lib::log_dir(), core::logging::local_today()));
    EXPECT_NE(all.find("[APP] 启动 TidePost"), std::string::npos);
    EXPECT_NE(all.find("[CRASH]"), std::string::npos);
}

// The local API answers "starting" until the state is handed over, and the
// page's commands that need the state fail the same way; afterwards both answer.
TEST(StartUp, LocalApiAnswersStartingUntilTheHandOver) {
    TempHome home;
    std::shared_ptr<desktop::platform::headless::Shell> shell;
    std::map<int, int> status_at;  // step -> status of one API request at its start
    std::map<int, std::string> owner_at;
    std::map<int, bool> answers_at;  // the shell's own check of the local API (as a new version's trial asks it)
    auto probe = [&](int step) {
        answers_at[step] =
            std::async(std::launch::async, [&] { return shell->local_api_answers(std::chrono::seconds(10)); }).get();
        httplib::Client c("127.0.0.1", static_cast<int>(std::stoi(shell->base_url().substr(17))));
        auto r = c.Get("/api/no/such/route");
        status_at[step] = r ? r->status : -1;
        if (step == 12) {
            EXPECT_EQ(r->get_header_value("x-tidepost-starting"), "1");
            EXPECT_EQ(r->body, R"({"code":"starting","error":"正在启动，请稍候"})");
        }
        auto o = c.Post("/__desktop/command/page_cache_owner", "{}", "application/json");
        owner_at[step] = o ? std::to_string(o->status) + " " + o->body : "none";
    };
    RunningApp app(
        {}, [&](int step) {
            if (step == 12 || step == 14) probe(step);
        },
        0);
    shell = app.shell;
    ASSERT_TRUE(app.wait_setup());
    EXPECT_EQ(status_at[12], 503);
    EXPECT_EQ(owner_at[12], "400 正在启动，请稍候");
    EXPECT_EQ(status_at[14], 501);
    EXPECT_EQ(owner_at[14], "200 null");
    EXPECT_FALSE(answers_at[12]) << "\"starting\" is no answer";
    EXPECT_TRUE(answers_at[14]);

    // The page itself and the event stream of the bridge.
    httplib::Client c("127.0.0.1", std::stoi(shell->base_url().substr(17)));
    auto page = c.Get("/works?work=1");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<div id=\"root\""), std::string::npos);
    auto bad = c.Post("/__desktop/command/Take_Pending_Link", "{}", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, "command Take_Pending_Link not found");
}
