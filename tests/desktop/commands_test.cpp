// The desktop commands: names, argument rules, the update commands, launch
// at login, the page's reports, web links and deep-link commands.
#include "desktop/commands.hpp"

#include "core/logging.hpp"
#include "core/platform/desktop_files.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/lib.hpp"
#include "desktop/platform/headless/shell.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/updater.hpp"
#include "core/util.hpp"
#include "support/api_state.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

using namespace tidepost;
using nlohmann::json;
using tidepost::testing::TempHome;

namespace {

// Runs a headless shell on its own thread while the test body calls commands from the test thread.
// A command passes through the handler set here into commands::handle, and its answer comes back
// through the shell.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        // A program started earlier in this process (the start-up tests run
        // one) leaves its updater in place, as the real program keeps it to
        // the end; each test here starts without one and sets its own.
        diagnostics::updater::set_shared(nullptr);
        desktop::lib::build_context();
        shell = std::make_shared<desktop::platform::headless::Shell>(std::vector<std::string>{"tidepost"});
        core::platform::Handlers h;
        // The handler reads `shell` through `this`, so the fixture must outlive the loop; TearDown
        // joins the thread before the fixture is destroyed.
        h.command = [this](core::platform::CommandCall c) { return desktop::commands::handle(shell, std::move(c)); };
        // The handlers are captured by copy, because the local `h` ends with SetUp while the loop
        // goes on running.
        loop = std::thread([this, h] { shell->run(h); });
        shell->sync();
    }
    // The order matters: quit ends the loop, and without it the join would wait forever.
    // Destroying a thread that was not joined would end the process. The updater is cleared after
    // the join, when no handler can still be running on the loop.
    void TearDown() override {
        shell->quit(0);
        loop.join();
        diagnostics::updater::set_shared(nullptr);
    }
    // Returns the command's answer, so it suits only commands that do answer. A successful
    // update_install does not, and its test calls the handler directly.
    core::platform::CommandAnswer call(const std::string& name, json args = json::object()) {
        return shell->invoke(name, args);
    }
    std::shared_ptr<desktop::platform::headless::Shell> shell;
    std::thread loop;
};

}  // namespace

// Command names are matched exactly. Two of the rejected names differ from real ones in letter
// case only, and "page_cache" is just the beginning of several real names.
TEST_F(Commands, NamesAreExactAndComplete) {
    EXPECT_EQ(desktop::commands::names().size(), 19u);
    for (auto name : {"UI_REPORT", "Take_Pending_Link", "page_cache", "quit"}) {
        auto r = call(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), desktop::commands::unknown_command(name));
    }
}

// The table shows the rules by example. A required argument may be neither missing nor null; an
// optional one such as `stack` may be null, but a wrong type is still refused. Arguments a command
// does not know are ignored. `properties` accepts an array, here [1,2].
TEST_F(Commands, ArgumentRules) {
    struct Case {
        std::string name;
        json args;
        bool ok;
    } cases[] = {
        {"ui_report", {{"level", "error"}, {"source", "page"}, {"message", "m"}}, true},
        {"ui_report", {{"level", "error"}, {"source", "page"}, {"message", "m"}, {"stack", nullptr}, {"route", nullptr}},
         true},
        {"ui_report", {{"level", "error"}, {"source", "page"}}, false},
        {"ui_report", {{"level", "error"}, {"source", "page"}, {"message", 5}}, false},
        {"ui_report", {{"level", "error"}, {"source", "page"}, {"message", "m"}, {"stack", 1}}, false},
        {"open_external", json::object(), false},
        {"open_external", {{"url", nullptr}}, false},
        {"tray_set_lang", {{"lang", "en"}}, true},
        {"tray_set_lang", {{"lang", true}}, false},
        {"autostart_set", {{"enabled", "true"}}, false},
        {"analytics_track", {{"name", "feature_used"}, {"properties", {1, 2}}}, true},
        {"analytics_track", {{"properties", {}}}, false},
        {"page_cache_put", {{"entry", "x"}}, false},
        {"page_cache_get", {{"path", 3}}, false},
        {"download_api_file", json::object(), false},
        {"take_pending_link", {{"ignored", 1}}, true},
    };
    for (auto& c : cases) {
        // Calls the check by itself, so the accepted cases don't carry out their commands.
        auto err = desktop::commands::check_args(c.name, c.args);
        EXPECT_EQ(!err.has_value(), c.ok) << c.name << " " << c.args.dump();
        if (err) {
            EXPECT_TRUE(err->starts_with("invalid args `")) << *err;
        }
    }
    // A failing argument check runs nothing.
    desktop::deep_link::reset_for_tests();
    // The number goes through the whole command path this time, and the answer names the argument,
    // the command and the expected type.
    auto r = call("tray_set_lang", {{"lang", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `lang` for command `tray_set_lang`: expected a string");
}

// SetUp has cleared the shared updater. Asking for the status, checking and postponing still
// succeed in that state; only installing is an error.
TEST_F(Commands, UpdaterNotStarted) {
    auto st = call("update_status");
    ASSERT_TRUE(st);
    // Comparing the full text works because nlohmann::json keeps object keys sorted and dump()
    // adds no spaces. TIDEPOST_VERSION is joined into the literal at compile time, so the
    // expectation follows the version being built.
    EXPECT_EQ(st->dump(),
              R"({"configured":false,"current":")" TIDEPOST_VERSION R"(","downloaded":0,"error":null,"later":false,"minVersion":null,)"
              R"("notes":null,"required":false,"sending":false,"state":"","total":null,"version":null})");
    EXPECT_EQ(call("update_check"), json(nullptr));
    EXPECT_EQ(call("update_later"), json(nullptr));
    auto r = call("update_install");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "升级还没准备好");
}

// Takes one updater through its states in order: no package, a package held back by a running
// delivery, a failed installation, and a successful one. Each step depends on what the one before
// left behind. Verifying, installing and restarting are replaced by functions of the test, so
// nothing is really installed or restarted.
TEST_F(Commands, UpdateInstall) {
    auto s = std::make_shared<diagnostics::updater::Shared>(shell);
    // Atomic because the restart may be called on another thread while this one polls the value.
    std::atomic<int> restarted{0};
    bool install_ok = false;
    // An empty Outcome means success; a failure carries its text as the unexpected value.
    s->verify = [](const diagnostics::updater::Download&) -> diagnostics::updater::Outcome { return {}; };
    s->install = [&](const diagnostics::updater::Download&) -> diagnostics::updater::Outcome {
        if (!install_ok) return std::unexpected(std::string("磁盘满了"));
        return {};
    };
    s->restart = [&] { ++restarted; };
    diagnostics::updater::set_shared(s);

    auto r = call("update_install");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "新版本还没下载好");

    s->update([](diagnostics::updater::Status& st, std::optional<diagnostics::updater::Download>& d) {
        st.state = "ready";
        d = diagnostics::updater::Download{"0.2.0", "bytes", "sig"};
    });
    {
        // The delivery lasts as long as this object. Until the block ends, the status shows
        // `sending` and installing is refused. The refusal keeps the package: the next call gets
        // as far as the installer without a new download.
        auto delivery = diagnostics::updater::begin_delivery();
        ASSERT_TRUE(delivery);
        EXPECT_TRUE(call("update_status")->at("sending").get<bool>());
        r = call("update_install");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "正在发送邮件，发完再重启");
    }

    // A failed installation drops the update and says why; the next
    // package can install.
    r = call("update_install");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "安装失败：磁盘满了");
    EXPECT_EQ(call("update_status")->at("state"), "error");
    EXPECT_EQ(call("update_status")->at("error"), "安装失败：磁盘满了");
    // The same call gives a different error now, since the failed attempt has taken the package
    // away.
    EXPECT_EQ(call("update_install").error(), "新版本还没下载好");
    EXPECT_TRUE(diagnostics::updater::begin_delivery()) << "the gate opens again after a failed installation";

    install_ok = true;
    s->update([](diagnostics::updater::Status& st, std::optional<diagnostics::updater::Download>& d) {
        st.state = "ready";
        d = diagnostics::updater::Download{"0.2.1", "bytes", "sig"};
    });
    std::promise<core::platform::CommandAnswer> answered;
    // Goes to the handler directly with its own answer function. After a successful installation
    // the command gives no answer, so the test has to watch for the restart instead of waiting for
    // a result.
    shell->handlers().command({"update_install", std::make_shared<const json>(json::object()),
                               [&](core::platform::CommandAnswer a) { answered.set_value(std::move(a)); }});
    // Polls every 5 ms, at most 3000 times, which allows about 15 seconds before the check below
    // fails.
    for (int i = 0; i < 3000 && restarted.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(restarted.load(), 1);
    // A timeout is the expected result here: the promise has not been fulfilled, so the page got
    // no answer.
    EXPECT_EQ(answered.get_future().wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // While the restart is under way no delivery may start.
    auto d = diagnostics::updater::begin_delivery();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "正在安装新版本，装好后再发送");
    // The gate belongs to the process, not to this updater. Left closed, it would refuse
    // deliveries in tests that run later.
    diagnostics::updater::deliveries().open();
}

// Two threads ask for the installation at once. One gets the package and installs it; the other
// finds none and reports that nothing has been downloaded.
TEST_F(Commands, UpdateInstallTwiceAtOnceInstallsOnce) {
    auto s = std::make_shared<diagnostics::updater::Shared>(shell);
    std::atomic<int> installs{0};
    s->verify = [](const diagnostics::updater::Download&) -> diagnostics::updater::Outcome { return {}; };
    s->install = [&](const diagnostics::updater::Download&) -> diagnostics::updater::Outcome {
        ++installs;
        // Keeps the first installation busy long enough for the second request to arrive while it
        // is running.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return {};
    };
    s->restart = [] {};
    // Sets the package but leaves the state alone; the package by itself is enough for an
    // installation to go ahead.
    s->update([](diagnostics::updater::Status&, std::optional<diagnostics::updater::Download>& d) { d = diagnostics::updater::Download{"0.2.0", "b", "s"}; });
    diagnostics::updater::set_shared(s);
    std::vector<std::string> failures;
    std::mutex mu;
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
        ts.emplace_back([&] {
            // Called before the lock is taken. Under the lock the two calls would run one after
            // the other and the test would prove nothing about overlap; the mutex guards only the
            // list of failures.
            auto r = diagnostics::updater::update_install();
            std::lock_guard lock(mu);
            if (!r) failures.push_back(r.error());
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(installs.load(), 1);
    EXPECT_EQ(failures, std::vector<std::string>{"新版本还没下载好"});
    diagnostics::updater::deliveries().open();
}

TEST_F(Commands, Autostart) {
    // Has to exist before the first command, because the commands below write and delete the
    // autostart file.
    TempHome home;
    EXPECT_EQ(call("autostart_status"), json(false));
    EXPECT_EQ(call("autostart_set", {{"enabled", true}}), json(true));
    std::string text = testsupport::read_file(core::platform::autostart_file());
    // The space before and the line break after show that the flag is a separate argument and the
    // last one on its line.
    EXPECT_NE(text.find(" --autostart\n"), std::string::npos);
    EXPECT_EQ(call("autostart_status"), json(true));
    EXPECT_EQ(call("autostart_set", {{"enabled", false}}), json(false));
    EXPECT_FALSE(std::filesystem::exists(core::platform::autostart_file()));

    // A folder where the autostart folder belongs: the system's error.
    std::filesystem::remove_all(core::platform::autostart_file().parent_path());
    // With a regular file at the folder's path, neither the folder nor the autostart file in it
    // can be made. Only the start of the message is compared, since the rest depends on the
    // system.
    std::ofstream(core::platform::autostart_file().parent_path()) << "x";
    auto r = call("autostart_set", {{"enabled", true}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("修改开机自动启动设置失败：")) << r.error();
}

// The download folder is the XDG one, made when a fresh account has none yet.
TEST(DownloadFolder, XdgFolderMadeWhenMissing) {
    TempHome home;
    // Removed first, so that the folder found afterwards must have been made by download_dir().
    std::filesystem::remove_all(home.path() / "Downloads");
    auto plain = core::platform::download_dir();
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, home.path() / "Downloads");
    EXPECT_TRUE(std::filesystem::is_directory(*plain));

    std::filesystem::create_directories(home.path() / "config");
    // The setting must win over the default, with $HOME replaced by the home folder and the
    // comment line skipped.
    std::ofstream(home.path() / "config" / "user-dirs.dirs") << "# made by xdg-user-dirs-update\n"
                                                             << "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n";
    auto named = core::platform::download_dir();
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(*named, home.path() / "下载");
    EXPECT_TRUE(std::filesystem::is_directory(*named));

    std::ofstream(home.path() / "blocked") << "a file where the folder would go";
    // Opening the stream empties the old file, so this is the only setting left. `blocked` is a
    // regular file, so no folder `x` can be made below it.
    std::ofstream(home.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/blocked/x\"\n";
    auto blocked = core::platform::download_dir();
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("下载文件夹建不了：")) << blocked.error();
}

// The address reaches the shell in normal form: scheme and host in lower case, the space as %20.
// Links with another scheme, the program's own included, get one error text; a text that is no
// absolute address gets another.
TEST_F(Commands, OpenExternal) {
    EXPECT_EQ(call("open_external", {{"url", "HTTPS://Example.com/a b"}}), json(nullptr));
    auto rec = shell->records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].call, "open_url");
    EXPECT_EQ(rec[0].detail, "https://example.com/a%20b");
    for (auto [url, text] : {std::pair{"mailto:a@b.c", "只能打开网页链接"}, std::pair{"tidepost://inbox", "只能打开网页链接"},
                             std::pair{"javascript:alert(1)", "只能打开网页链接"}, std::pair{"/relative/path", "链接地址不对"}}) {
        auto r = call("open_external", {{"url", url}});
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), text) << url;
    }
    // Still the one record from the first call, so none of the refused addresses reached the
    // shell.
    EXPECT_EQ(shell->records().size(), 1u);
}

TEST_F(Commands, DeepLinkCommands) {
    // Pending links are held for the whole process, so leftovers of an earlier test have to go
    // first.
    desktop::deep_link::reset_for_tests();
    desktop::deep_link::open(shell, "tidepost://inbox");
    EXPECT_EQ(call("take_pending_link"), json("/inbox"));
    EXPECT_EQ(call("take_pending_link"), json(nullptr));
    // Collecting a link marks the page as ready, and later links would then be sent to it
    // directly. This call takes that back, which is why the next link can be collected again.
    EXPECT_EQ(call("link_shell_gone"), json(nullptr));
    desktop::deep_link::open(shell, "tidepost://billing");
    EXPECT_EQ(call("take_pending_link"), json("/billing"));
}

TEST_F(Commands, UiReportAndAnalyticsNeverFail) {
    (void)testsupport::log_text();  // the day log exists before the report
    // A new id makes the text unique, so the search can't hit a line that another test wrote to
    // the same log.
    const std::string marker = "report-" + core::util::new_id();
    EXPECT_EQ(call("ui_report", {{"level", "warn"}, {"source", "inbox"}, {"message", " " + marker + " "}, {"route", "/inbox"}}),
              json(nullptr));
    const auto log = testsupport::log_text();
    EXPECT_NE(log.find("[UI] inbox：" + marker + "（/inbox）"), std::string::npos) << "the report is logged, trimmed";
    // The first and the last place found are the same, so the text occurs once.
    EXPECT_EQ(log.find(marker), log.rfind(marker)) << "once";
    // An event name other than the one below is still answered with null, not with an error.
    EXPECT_EQ(call("analytics_track", {{"name", "something_else"}}), json(nullptr));
    EXPECT_EQ(call("analytics_track", {{"name", "feature_used"}, {"properties", {{"feature", "x"}}}}), json(nullptr));
}

// builtin() returns true when it has dealt with the call, even if the answer is a refusal. The
// same operation is allowed for the local main window and refused for another window or a page
// that is not local.
TEST_F(Commands, BuiltinOperationsFollowThePermissionTable) {
    auto ask = [&](const std::string& op, const std::string& window, bool local) {
        std::optional<core::platform::CommandAnswer> out;
        core::platform::CommandCall c{op, std::make_shared<const json>(json::object()),
                                [&](core::platform::CommandAnswer a) { out = std::move(a); }};
        EXPECT_TRUE(desktop::commands::builtin(c, window, local));
        // Reads the answer straight away, so builtin() must have given it before returning.
        return *out;
    };
    EXPECT_EQ(ask("plugin:event|listen", "main", true), json(nullptr));
    EXPECT_FALSE(ask("plugin:event|listen", "other", true));
    EXPECT_FALSE(ask("plugin:event|listen", "main", false));
    EXPECT_EQ(ask("plugin:window|show", "main", true).error(), "window|show not allowed");
    EXPECT_EQ(ask("plugin:opener|open_url", "main", true).error(), "opener|open_url not allowed");
    core::platform::CommandCall own{"open_external", nullptr, [](core::platform::CommandAnswer) {}};
    // False means the call is not a built-in operation and is left to the ordinary commands.
    EXPECT_FALSE(desktop::commands::builtin(own, "main", true));
}

// Commands that need the started program answer with an error when start-up has not run. The first
// two checks come before the possible skip, so they run in either case.
TEST_F(Commands, FileCommandsBeforeStartUp) {
    auto d = call("download_api_file", {{"path", "/api/emails/x/attachments/y"}});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "正在启动，请稍候");
    auto o = call("page_cache_owner");
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), "正在启动，请稍候");
    // The day log is the process's: once set up, it stays.
    if (!core::logging::dir().empty()) GTEST_SKIP() << "an earlier test of this process set up the day log";
    auto e = call("logs_export");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "日志还没开始记录");
}
