// Self-update end to end: the test-key build of the program runs from an
// install root, signed in with its mailbox synced from Dovecot; the
// stand-in's update host offers a newer version made by the packaging
// script and signed with the build's key. The program reaches "ready",
// "update_install" installs it and the same process, now the new folder's
// executable, comes back alone, with the same mail and nothing fetched again.
// A new version that has not shown that it runs (it ends, hangs, or the
// install was cut off) leaves the version before running and saying why.
#include "diagnostics/updater.hpp"
#include "desktop/platform/headless/shell.hpp"
#include "support/display.hpp"
#include "support/gateway_updates.hpp"
#include "support/process.hpp"
#include "support/program_world.hpp"
#include "support/test_ca.hpp"
#include "support/update_packages.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace tidepost::desktop::update_restart_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;
namespace fs = std::filesystem;

constexpr const char* kOrg = "org-u";
constexpr const char* kTeam = "9e9e9e9e-0000-4000-8000-000000000031";
constexpr const char* kMailbox = "9e9e9e9e-0000-4000-8000-0000000000c1";
constexpr const char* kNext = TIDEPOST_NEXT_VERSION;  // the version of testkey/next/tidepost

class UpdateRestart : public ts::ProgramWorld {
protected:
    UpdateRestart() : ProgramWorld("update-restart") {}

    static json status(const ts::HeadlessProgram& p) {
        auto r = p.client().Post("/__desktop/command/update_status", "{}", "application/json");
        if (!r || r->status != 200) return json::object();
        return json::parse(r->body, nullptr, false);
    }
    static std::set<std::string> inbox(const ts::HeadlessProgram& p) {
        std::set<std::string> ids;
        auto [code, body] = call(p, "GET", "/api/inbox?tab=all&limit=100&offset=0&fresh=1");
        if (code == 200)
            for (const auto& it : body.value("items", json::array())) ids.insert(it.value("subject", ""));
        return ids;
    }
    // The processes whose executable lies under `root`.
    static std::vector<pid_t> running_from(const fs::path& root) {
        std::vector<pid_t> out;
        const auto prefix = fs::canonical(root).string() + "/";
        for (const auto& e : fs::directory_iterator("/proc")) {
            const auto name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            auto exe = fs::read_symlink(e.path() / "exe", ec);
            if (!ec && exe.string().starts_with(prefix)) out.push_back(std::stoi(name));
        }
        return out;
    }
    const fs::path build = TIDEPOST_BINARY_DIR;
    const std::string running = TIDEPOST_VERSION;
    const fs::path root = dir / "app";
    ts::Gateway host_gw{ts::Gateway::Options{.tls_host = "localhost"}};
    ts::UpdateHost host{host_gw};

    // A program folder as the build makes it: `program` with the readers
    // and (when built) the window's module.
    fs::path program_folder(const fs::path& folder, const fs::path& program) {
        fs::create_directories(folder);
        for (const char* name : {"tidepost-reader", "tidepost-mail-reader", "tidepost-gtk.so"})
            if (fs::exists(build / name)) fs::copy_file(build / name, folder / name);
        fs::copy_file(program, folder / "tidepost");
        return folder;
    }

    // The install root as a first install unpacks it (with the window's
    // module when it is built), and the stand-in's update host offering
    // the next version (by default the build of it), made and signed as a
    // release is. Empty when that worked, else why not.
    std::string offer_next_version(std::optional<fs::path> next = std::nullopt) {
        program_folder(root / "versions" / running, build / "testkey/tidepost");
        fs::create_directory_symlink("versions/" + running, root / "current");
        if (!next) next = program_folder(dir / "next", build / "testkey/next/tidepost");

        const auto release = dir / "release";
        auto made = ts::Process::spawn({TIDEPOST_SOURCE_DIR "/packaging/package-update", "--program",
                                        next->string(), "--version", kNext, "--secret-key",
                                        (build / "testkey/updater-test.sec").string(), "--base-url",
                                        "https://updates.invalid", "--out", release.string(), "--notes", "新版本"},
                                       {{}, dir / "release.out", dir / "release.err"});
        if (made.wait_for(120s) != 0) return "packaging failed: " + ts::read_file(dir / "release.err");
        std::string name;
        for (const auto& e : fs::directory_iterator(release / "packages"))
            if (e.path().extension() == ".gz") name = e.path().filename().string();
        auto manifest = ts::read_file(release / "stable" / ("linux-" + std::string(TIDEPOST_ARCH) + ".json"));
        for (std::size_t at; (at = manifest.find("https://updates.invalid")) != std::string::npos;)
            manifest.replace(at, std::string("https://updates.invalid").size(), "{{base}}");
        host.load_seed({{"manifest", json::parse(manifest)}, {"packages", {{name, (release / "packages" / name).string()}}}});
        return "";
    }

    // A program that reports the next version as asked, then runs `body`
    // on a normal start.
    static std::string next_script(const std::string& body) {
        return std::string("#!/bin/sh\n[ \"$1\" = --version ] && { echo \"tidepost ") + kNext + "\"; exit 0; }\n" + body + "\n";
    }
    // The next version's folder with its program replaced by that script.
    fs::path scripted_next(const std::string& name, const std::string& body) {
        const auto folder = program_folder(dir / name, build / "testkey/next/tidepost");
        ts::write_file(folder / "tidepost", next_script(body));
        fs::permissions(folder / "tidepost", fs::perms::owner_all);
        return folder;
    }

    // The program started as a launcher starts it, through `current`, with
    // the update host as its feed and `more` in its environment.
    std::unique_ptr<ts::HeadlessProgram> start_installed(ts::HeadlessProgram::Env more = {}) {
        const char* ca = std::getenv("SSL_CERT_FILE");
        ts::HeadlessProgram::Env env{{"SSL_CERT_FILE", ca ? std::optional<std::string>(ca) : std::nullopt},
                                     {"TIDEPOST_LOCAL_MAIL_HOSTS", "localhost"},
                                     {"TIDEPOST_UPDATE_URL", host.base()}};
        env.insert(env.end(), more.begin(), more.end());
        return std::make_unique<ts::HeadlessProgram>(dir / "home", gw.origin(), env, root / "current" / "tidepost");
    }

    // The same, as a test that expects some version to serve afterwards:
    // none (and a failure) when nothing does.
    std::unique_ptr<ts::HeadlessProgram> start_serving() {
        try {
            return start_installed();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no version serves after the start: " << e.what();
            return nullptr;
        }
    }

    // The version before runs from `current` again and says `why`.
    void expect_back(const ts::HeadlessProgram& p, const std::string& why) {
        EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / running);
        json back;
        ASSERT_TRUE(wait_for([&] { return (back = status(p)).value("current", "") == running; }, 30s)) << back.dump();
        EXPECT_EQ(back["state"], "error");
        EXPECT_EQ(back["error"], why) << back.dump();
    }
    // Why, when the new version ended before it had shown that it runs.
    std::string ended_early() const { return std::string("新版本 ") + kNext + " 启动后不久就退出了，已回到 " + running; }

    // Asks for a check and waits until the update is ready.
    static bool ready_after_check(const ts::HeadlessProgram& p) {
        p.client().Post("/__desktop/command/update_check", "{}", "application/json");
        return wait_for([&] { return status(p).value("state", "") == "ready"; }, 120s);
    }

    // Whatever ends a test, the programs the root started on their own (a
    // version started again after a failed one) end too.
    struct Reap {
        fs::path root;
        ~Reap() {
            for (pid_t p : running_from(root)) ::kill(p, SIGKILL);
        }
    };
};

TEST_F(UpdateRestart, InstallsRestartsAloneAndKeepsTheMail) {
    if (!fs::exists(build / "testkey/tidepost")) GTEST_SKIP() << "the test-key build is not built";
    connect({kOrg, kTeam, kMailbox, "update-one@tidepost.test"});
    for (int i = 1; i <= 3; ++i)
        deliver(ts::plain_message("upd-" + std::to_string(i), "buyer@customer.example", "询价 " + std::to_string(i)));
    ASSERT_EQ(offer_next_version(), "");

    const char* ca = std::getenv("SSL_CERT_FILE");
    auto program = std::make_unique<ts::HeadlessProgram>(
        dir / "home", gw.origin(),
        ts::HeadlessProgram::Env{{"SSL_CERT_FILE", ca ? std::optional<std::string>(ca) : std::nullopt},
                                 {"TIDEPOST_LOCAL_MAIL_HOSTS", "localhost"},
                                 {"DESKTOP_AI_SCREENING", "on"},
                                 {"TIDEPOST_UPDATE_URL", host.base()},
                                 {"TIDEPOST_UPDATE_TRIAL_GRACE", "1"}},
        root / "current" / "tidepost");
    ASSERT_EQ(ts::sign_in(*program, "sam@example.com"), 200);
    const std::set<std::string> mail = {"询价 1", "询价 2", "询价 3"};
    ASSERT_TRUE(wait_for([&] { return inbox(*program) == mail; }, 120s));
    const auto fetched = [&] {
        int n = 0;
        for (int c : logged_counts(*program, R"(\[SYNC\] 邮箱 \S+ 新收 (\d+) 封)")) n += c;
        return n;
    };
    // (the round's log line may follow the mail it shows)
    EXPECT_TRUE(wait_for([&] { return fetched() >= 3; }, 60s));
    EXPECT_EQ(fetched(), 3);

    ASSERT_TRUE(status(*program).value("configured", false)) << status(*program).dump();
    program->client().Post("/__desktop/command/update_check", "{}", "application/json");
    ASSERT_TRUE(wait_for([&] { return status(*program).value("state", "") == "ready"; }, 120s)) << status(*program).dump();

    const pid_t pid = program->pid();
    const auto port = program->port();
    program->client().Post("/__desktop/command/update_install", "{}", "application/json");  // no answer: it restarts
    ASSERT_TRUE(program->follow_restart(60s)) << ts::read_file(dir / "home/program.err");
    EXPECT_EQ(program->port(), port) << "the restarted program listens where it did";
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec),
              fs::canonical(root) / "versions" / kNext / "tidepost");
    // once it has shown that it runs, it is current, and the restart's
    // watcher leaves
    EXPECT_TRUE(wait_for([&] { return fs::read_symlink(root / "current") == fs::path("versions") / kNext; }, 60s));
    EXPECT_TRUE(wait_for([&] { return running_from(root) == std::vector<pid_t>{pid}; }, 30s))
        << "one instance, the restarted one";
    EXPECT_TRUE(fs::exists(root / "versions" / running / "tidepost")) << "the version before stays";
    // it runs as the version it was offered as, and nothing newer is offered
    ASSERT_TRUE(wait_for([&] { return status(*program).value("current", "") == kNext; }, 30s)) << status(*program).dump();
    program->client().Post("/__desktop/command/update_check", "{}", "application/json");
    ASSERT_TRUE(wait_for([&] { return status(*program).value("state", "") == "idle"; }, 60s)) << status(*program).dump();

    // signed in still, the same mail, none of it fetched again
    ASSERT_TRUE(wait_for([&] { return inbox(*program) == mail; }, 60s));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(fetched(), 3);
}

// A new version that passes every check before the switch but ends at once
// when it runs: the restart's watcher puts `current` back and starts the
// version before on the same port, which tells the page why and does not
// fetch that version again.
TEST_F(UpdateRestart, ANewVersionThatEndsAtOnceIsRolledBack) {
    if (!fs::exists(build / "testkey/tidepost")) GTEST_SKIP() << "the test-key build is not built";
    connect({kOrg, kTeam, kMailbox, "update-back@tidepost.test"});
    ASSERT_EQ(offer_next_version(scripted_next("broken", "echo 'cannot start' >&2\nexit 1")), "");
    auto program = start_installed();
    // whatever ends this test, the version started again by the watcher ends too
    Reap reap{root};
    ASSERT_EQ(ts::sign_in(*program, "sam@example.com"), 200);
    program->client().Post("/__desktop/command/update_check", "{}", "application/json");
    ASSERT_TRUE(wait_for([&] { return status(*program).value("state", "") == "ready"; }, 120s)) << status(*program).dump();

    const auto port = program->port();
    program->client().Post("/__desktop/command/update_install", "{}", "application/json");
    ASSERT_TRUE(program->follow_restart(90s)) << ts::read_file(dir / "home/program.err");
    EXPECT_EQ(program->port(), port);
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / running);
    json back;
    ASSERT_TRUE(wait_for([&] { return (back = status(*program)).value("current", "") == running; }, 30s)) << back.dump();
    EXPECT_EQ(back["state"], "error");
    EXPECT_EQ(back["error"], ended_early()) << back.dump();
    // checked again, the failed version is not fetched again
    const auto fetched = host_gw.log().size();
    program->client().Post("/__desktop/command/update_check", "{}", "application/json");
    ASSERT_TRUE(wait_for([&] { return host_gw.log().size() > fetched && status(*program).value("state", "") == "error"; }, 60s));
    std::this_thread::sleep_for(1s);
    std::size_t packages = 0;
    for (const auto& r : host_gw.log())
        if (r.path.find("/updates/packages/") != std::string::npos) ++packages;
    EXPECT_EQ(packages, 1u) << "the failed version was downloaded again";
    EXPECT_EQ(status(*program)["error"], back["error"]);
}

// The new version has not shown that it runs until its local server has
// answered and a while has passed: one that serves and then dies of a fatal
// signal within that while is rolled back, and the version before serves
// the same port again and says why.
TEST_F(UpdateRestart, ANewVersionThatDiesBeforeItConfirmsIsRolledBack) {
    if (!fs::exists(build / "testkey/tidepost")) GTEST_SKIP() << "the test-key build is not built";
    ASSERT_EQ(offer_next_version(), "");
    Reap reap{root};
    // (a while far longer than the test takes to act)
    auto program = start_installed({{"TIDEPOST_UPDATE_TRIAL_GRACE", "600"}});
    ASSERT_TRUE(ready_after_check(*program)) << status(*program).dump();
    const auto port = program->port();
    const pid_t pid = program->pid();
    program->client().Post("/__desktop/command/update_install", "{}", "application/json");
    ASSERT_TRUE(program->follow_restart(90s)) << ts::read_file(dir / "home/program.err");
    ASSERT_TRUE(wait_for([&] { return status(*program).value("current", "") == kNext; }, 30s)) << status(*program).dump();
    std::error_code ec;
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), fs::canonical(root) / "versions" / kNext / "tidepost");

    program->die_of(SIGSEGV);
    ASSERT_TRUE(program->follow_restart(90s)) << "the version before did not come back";
    EXPECT_EQ(program->port(), port);
    expect_back(*program, ended_early());
}

// A package installed as the program quits: the next start through
// `current` tries it, and when it ends before it has shown that it runs,
// the version before is started in its place and says why.
TEST_F(UpdateRestart, AVersionInstalledAtQuitThatEndsIsRolledBackAtTheNextStart) {
    if (!fs::exists(build / "testkey/tidepost")) GTEST_SKIP() << "the test-key build is not built";
    ASSERT_EQ(offer_next_version(scripted_next("ends", "sleep 2\nexit 3")), "");
    Reap reap{root};
    auto program = start_installed();
    ASSERT_TRUE(ready_after_check(*program)) << status(*program).dump();
    // (quitting installs it, which may take a while on a busy machine)
    program->stop();
    ASSERT_TRUE(wait_for([&] { return !program->running(); }, 120s));
    program.reset();

    auto again = start_serving();
    ASSERT_TRUE(again);
    expect_back(*again, ended_early());
}

// A new version that hangs at start never confirms: when the limit has
// passed it is ended, and the version before is current again and serves
// the port.
TEST_F(UpdateRestart, ANewVersionThatHangsIsRolledBackAfterTheLimit) {
    if (!fs::exists(build / "testkey/tidepost")) GTEST_SKIP() << "the test-key build is not built";
    ASSERT_EQ(offer_next_version(scripted_next("hangs", "exec sleep 100000")), "");
    Reap reap{root};
    auto program = start_installed({{"TIDEPOST_UPDATE_TRIAL_LIMIT", "10"}});
    ASSERT_TRUE(ready_after_check(*program)) << status(*program).dump();
    const auto port = program->port();
    program->client().Post("/__desktop/command/update_install", "{}", "application/json");
    ASSERT_TRUE(program->follow_restart(120s)) << "nothing serves the port after the limit";
    EXPECT_EQ(program->port(), port);
    expect_back(*program, std::string("新版本 ") + kNext + " 启动 10 秒后还没能正常运行，已回到 " + running);
    EXPECT_FALSE(program->running()) << "the hung version still runs";
}

// The installing program ends right after the new version was put in place
// (a kill or a power cut there), before anything else of the install ran:
// the next start runs a version that works.
TEST_F(UpdateRestart, AKillRightAfterTheInstallStepLeavesAStartThatWorks) {
    if (!fs::exists(build / "testkey/tidepost")) GTEST_SKIP() << "the test-key build is not built";
    program_folder(root / "versions" / running, build / "testkey/tidepost");
    fs::create_directory_symlink("versions/" + running, root / "current");
    Reap reap{root};

    // the running program's updater, in this process, holding a signed
    // package of a next version that ends at once
    auto entries = ts::program_entries(kNext);
    entries[2].data = next_script("exit 3");
    const auto package = ts::tar_gz(entries);
    ts::SigningKey key;
    namespace up = diagnostics::updater;
    up::set_shared(nullptr);
    up::Setup setup;
    setup.version = running;
    setup.pubkey = key.public_base64();
    setup.feed = "https://updates.invalid/stable/{{target}}-{{arch}}.json";
    setup.exe = root / "versions" / running / "tidepost";
    setup.args = {"tidepost", "--headless"};
    setup.start_loop = false;
    setup.restart = [](const fs::path&, const std::vector<std::string>&) {};
    up::spawn(std::make_shared<platform::headless::Shell>(std::vector<std::string>{"tidepost"}), setup);
    auto updater = up::shared();
    ASSERT_TRUE(updater && updater->snapshot().configured);
    // (downloaded, as the update loop leaves it, into the root)
    const auto file = root / ".update-download-next.tar.gz";
    ts::write_file(file, package);
    updater->update([&](up::Status& st, std::optional<up::Download>& held) {
        held = up::Download{kNext, file, key.sign(package, ts::SigningKey::comment(kNext))};
        st.state = "ready";
        st.version = kNext;
    });
    struct Killed {};
    updater->install = [real = updater->install](const up::Download& d) -> up::Outcome {
        auto r = real(d);
        if (r) throw Killed{};
        return r;
    };
    EXPECT_THROW((void)up::update_install(), Killed);
    up::deliveries().open();
    up::set_shared(nullptr);

    auto next = start_serving();
    ASSERT_TRUE(next);
    expect_back(*next, ended_early());
}

// The same with the window, under a display and a session bus of its own:
// a user signs in and presses "立即重启" in the banner (driven through the
// accessibility bus). The process comes back as the new version's program
// holding the application's name on the bus, so it stays the one instance:
// it is still signed in, and a later launch hands its link over to it.
TEST_F(UpdateRestart, TheWindowRestartsAsTheOneInstance) {
#ifndef TIDEPOST_HAVE_GTK
    GTEST_SKIP() << "built without the window";
#else
    if (!fs::exists(build / "testkey/tidepost") || !fs::exists(build / "tidepost-gtk.so"))
        GTEST_SKIP() << "the test-key build or the window's module is not built";
    const fs::path a11y_service = "/usr/share/dbus-1/services/org.a11y.Bus.service";
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session", "/usr/bin/python3"})
        ASSERT_TRUE(fs::exists(tool)) << "needs " << tool;
    ASSERT_TRUE(fs::exists(a11y_service)) << "needs the accessibility bus (at-spi2-core)";
    connect({kOrg, kTeam, kMailbox, "update-window@tidepost.test"});
    ASSERT_EQ(offer_next_version(), "");

    // A session bus that starts the accessibility bus and nothing else (no
    // keyring asking for a password on an empty display).
    fs::create_directories(dir / "services");
    fs::copy_file(a11y_service, dir / "services" / a11y_service.filename());
    ts::write_file(dir / "session.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <servicedir>)" + (dir / "services").string() + R"(</servicedir>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)");
    const auto home = dir / "window-home";
    fs::create_directories(home);
    const char* ca = std::getenv("SSL_CERT_FILE");
    // One budget for the whole walk, which waits for states only: a busy
    // machine may be slow at any step of it.
    constexpr int kBudget = 230;  // (within the test runner's 300 s for one test)
    auto env = ts::window_environment();
    env.insert(env.end(), {{"HOME", home.string()},
                 {"XDG_DATA_HOME", (home / "share").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"TIDEPOST_GATEWAY_URL", gw.origin()},
                 {"TIDEPOST_GATEWAY_PROJECT", "quillhub"},
                 {"TIDEPOST_UPDATE_URL", host.base()},
                 {"TIDEPOST_UPDATE_TRIAL_GRACE", "1"},
                 {"TIDEPOST_LOCAL_MAIL_HOSTS", "localhost"},
                 {"SSL_CERT_FILE", ca ? std::optional<std::string>(ca) : std::nullopt}});
    auto run = ts::Process::spawn(
        {"/usr/bin/timeout", "-k", "10", std::to_string(kBudget + 20), "/bin/sh", "-c", ts::with_xvfb_script(), "sh",
         "/usr/bin/dbus-run-session", "--config-file=" + (dir / "session.conf").string(), "--", "/usr/bin/python3",
         TIDEPOST_SOURCE_DIR "/tests/desktop/window_restart.py", (root / "current" / "tidepost").string(), "sam@example.com",
         "123456", std::to_string(kBudget)},
        {.env = std::move(env),
         .stdout_file = dir / "window.out",
         .stderr_file = dir / "window.err"});
    const auto ended = run.wait_for(std::chrono::seconds(kBudget + 40));
    const auto why = ts::read_file(dir / "window.err") + "\n" + ts::read_file(home / "window.err");
    ASSERT_EQ(ended.value_or(-1), 0) << why;
    const auto out = ts::read_file(dir / "window.out");
    const auto seen = json::parse(out.substr(out.rfind('{', out.rfind("\"steps\""))), nullptr, false);
    ASSERT_TRUE(seen.is_object()) << out << why;
    ASSERT_EQ(seen["steps"], json::parse(R"(["email","signed in","ready","restarted","handed over"])"))
        << "gave up at " << seen.value("gave up at", "") << "\n" << out << why;

    const int pid = seen["pid"];
    EXPECT_EQ(seen["exe after"], (fs::canonical(root) / "versions" / kNext / "tidepost").string());
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / kNext);
    EXPECT_EQ(seen["programs"], json::array({pid})) << "one instance, the restarted one";
    EXPECT_TRUE(seen["signed in after"].get<bool>());
    EXPECT_EQ(seen["second launch"], 0) << "a later launch hands over to the restarted program";
    EXPECT_EQ(seen["programs after second"], json::array({pid}));
    EXPECT_EQ(seen["exit"], 0);
#endif
}

}  // namespace
}  // namespace tidepost::desktop::update_restart_test
