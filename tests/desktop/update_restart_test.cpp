// Self-update end to end: the test-key build of the program runs from an
// install root, signed in with its mailbox synced from Dovecot; the
// stand-in's update host offers a newer version made by the packaging
// script and signed with the build's key. The program reaches "ready",
// "update_install" installs it and the same process starts again and runs
// the new version as its one child, with the same mail and nothing fetched
// again. A new version that has not shown that it runs (it ends, hangs, or
// the install was cut off) leaves the version before running, in the
// process the user started, and saying why; one that ends for reasons not
// its own (its port taken, another start, a hang-up) is tried again later.
#include "diagnostics/update_install.hpp"
#include "diagnostics/updater.hpp"
#include "desktop/platform/headless/shell.hpp"
#include "support/env.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "support/display.hpp"
#include "support/gateway_updates.hpp"
#include "support/process.hpp"
#include "support/program_world.hpp"
#include "support/test_ca.hpp"
#include "support/update_packages.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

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
    // The children of process `pid`.
    static std::vector<pid_t> children_of(pid_t pid) {
        std::vector<pid_t> out;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const auto name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(e.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            if (rest >> state >> parent && parent == pid) out.push_back(std::stoi(name));
        }
        return out;
    }
    static std::string exe_of(pid_t pid) {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    }
    // The one child of `pid` that runs the new version, once there is one.
    pid_t trial_run_of(pid_t pid) {
        pid_t found = 0;
        const auto next = (fs::canonical(root) / "versions" / kNext / "tidepost").string();
        wait_for(
            [&] {
                for (pid_t c : children_of(pid))
                    if (exe_of(c) == next) found = c;
                return found != 0;
            },
            60s);
        return found;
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

    // The next version offered (see above) and installed as a quit
    // installs it: its trial waits for the next start.
    std::string install_next_version(std::optional<fs::path> next = std::nullopt) {
        if (auto r = offer_next_version(next); !r.empty()) return r;
        for (const auto& e : fs::directory_iterator(dir / "release" / "packages"))
            if (e.path().extension() == ".gz")
                if (auto r = diagnostics::update_install::install(root, e.path(), kNext, running); !r) return r.error();
        auto t = diagnostics::update_install::trial(root);
        return t && t->phase == diagnostics::update_install::Trial::Phase::pending ? "" : "no trial after the install";
    }

    ts::HeadlessProgram::Env program_env(ts::HeadlessProgram::Env more) const {
        const char* ca = std::getenv("SSL_CERT_FILE");
        ts::HeadlessProgram::Env env{{"SSL_CERT_FILE", ca ? std::optional<std::string>(ca) : std::nullopt},
                                     {"TIDEPOST_LOCAL_MAIL_HOSTS", "localhost"},
                                     {"TIDEPOST_UPDATE_URL", host.base()}};
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    // The program started as a launcher starts it, through `current`, with
    // the update host as its feed and `more` in its environment; with
    // `own_session`, in a session and process group of its own, as a
    // terminal starts it.
    std::unique_ptr<ts::HeadlessProgram> start_installed(ts::HeadlessProgram::Env more = {}, bool own_session = false) {
        fs::path program = root / "current" / "tidepost";
        if (own_session) {
            // (setsid runs it in its own place: the process is the one started)
            program = dir / "in-session";
            ts::write_file(program, "#!/bin/sh\nexec /usr/bin/setsid " + (root / "current" / "tidepost").string() + " \"$@\"\n");
            fs::permissions(program, fs::perms::owner_all);
        }
        return std::make_unique<ts::HeadlessProgram>(dir / "home", gw.origin(), program_env(std::move(more)), program);
    }

    // The program started through `current` on `port`, its output in
    // `name`.out and `name`.err.
    ts::Process start_on_port(std::uint16_t port, const std::string& name, ts::HeadlessProgram::Env more = {}) {
        const auto home = dir / "home";
        ts::SpawnOptions o;
        o.env = {{"HOME", home.string()},
                 {"XDG_DATA_HOME", (home / "share").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"TIDEPOST_GATEWAY_URL", gw.origin()},
                 {"TIDEPOST_GATEWAY_PROJECT", "quillhub"}};
        for (auto& kv : program_env(std::move(more))) o.env.push_back(std::move(kv));
        o.stdout_file = dir / (name + ".out");
        o.stderr_file = dir / (name + ".err");
        return ts::Process::spawn({(root / "current" / "tidepost").string(), "--headless", "--port", std::to_string(port)}, o);
    }
    // What the program on `port` says of its updater.
    static json status_on(std::uint16_t port) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        auto r = c.Post("/__desktop/command/update_status", "{}", "application/json");
        if (!r || r->status != 200) return json::object();
        return json::parse(r->body, nullptr, false);
    }
    bool current_is(const std::string& version) const {
        std::error_code ec;
        return fs::read_symlink(root / "current", ec) == fs::path("versions") / version;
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
    // the process started again runs the new version as its one child
    const pid_t trial_run = trial_run_of(pid);
    ASSERT_NE(trial_run, 0) << "no child of the restarted process runs the new version";
    // once it has shown that it runs, it is current
    EXPECT_TRUE(wait_for([&] { return fs::read_symlink(root / "current") == fs::path("versions") / kNext; }, 60s));
    EXPECT_TRUE(wait_for([&] {
        auto all = running_from(root);
        std::sort(all.begin(), all.end());
        return all == std::vector<pid_t>{std::min(pid, trial_run), std::max(pid, trial_run)};
    }, 30s)) << "one instance, the new version under the process started again";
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
// when it runs: the process started again puts `current` back and goes on
// as the version before on the same port, which tells the page why and does not
// fetch that version again.
TEST_F(UpdateRestart, ANewVersionThatEndsAtOnceIsRolledBack) {
    if (!fs::exists(build / "testkey/tidepost")) GTEST_SKIP() << "the test-key build is not built";
    connect({kOrg, kTeam, kMailbox, "update-back@tidepost.test"});
    ASSERT_EQ(offer_next_version(scripted_next("broken", "echo 'cannot start' >&2\nexit 1")), "");
    auto program = start_installed();
    // whatever ends this test, every program the root started ends too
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
    const pid_t trial_run = trial_run_of(pid);
    ASSERT_NE(trial_run, 0) << "no child of the restarted process runs the new version";

    ::kill(trial_run, SIGSEGV);
    ASSERT_TRUE(program->follow_restart(90s)) << "the version before did not come back";
    EXPECT_EQ(program->port(), port);
    expect_back(*program, ended_early());
    EXPECT_EQ(exe_of(pid), (fs::canonical(root) / "versions" / running / "tidepost").string())
        << "the version before runs in the process the user started";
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
    // (the hung version: the script's sleep, a child of the process started again)
    pid_t hung = 0;
    ASSERT_TRUE(wait_for([&] {
        for (pid_t c : children_of(program->pid()))
            if (exe_of(c).ends_with("/sleep")) hung = c;
        return hung != 0;
    }, 60s));
    ASSERT_TRUE(program->follow_restart(120s)) << "nothing serves the port after the limit";
    EXPECT_EQ(program->port(), port);
    expect_back(*program, std::string("新版本 ") + kNext + " 启动 10 秒后还没能正常运行，已回到 " + running);
    EXPECT_NE(::kill(hung, 0), 0) << "the hung version still runs";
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
    const int trial_run = seen["trial run"];
    const auto both = json::array({std::min(pid, trial_run), std::max(pid, trial_run)});
    EXPECT_EQ(seen["exe after"], (fs::canonical(root) / "versions" / kNext / "tidepost").string());
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / kNext);
    EXPECT_EQ(seen["programs"], both) << "one instance, the new version under the process started again";
    EXPECT_TRUE(seen["signed in after"].get<bool>());
    EXPECT_EQ(seen["second launch"], 0) << "a later launch hands over to the restarted program";
    EXPECT_EQ(seen["programs after second"], both);
    EXPECT_EQ(seen["exit"], 0);
#endif
}

// A trial whose claim was left by processes that are gone (the new
// version and the start that ran it both killed, the computer switched
// off) is no failure of its version. The next start claims it again and
// runs the new version, which confirms; when `current` already names the
// new version (it confirmed and was cut off before the record went), that
// version runs and the trial is over. Nothing is refused either way.
TEST_F(UpdateRestart, AClaimWhoseProcessesAreGoneIsTakenUpAgain) {
    if (!fs::exists(build / "testkey/tidepost")) GTEST_SKIP() << "the test-key build is not built";
    ASSERT_EQ(install_next_version(), "");
    Reap reap{root};
    // (a process that is gone: a child that ended at once)
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    for (bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed ? "current on the new version" : "current on the version before");
        ts::write_file(root / "update-trial", std::string(running) + "\n" + kNext + "\nrunning " + std::to_string(gone) + " " +
                                                  std::to_string(std::time(nullptr) - 10) + "\n");
        if (confirmed) {
            fs::remove(root / "current");
            fs::create_directory_symlink(fs::path("versions") / kNext, root / "current");
        }
        auto program = start_installed({{"TIDEPOST_UPDATE_TRIAL_GRACE", "1"}});
        json st;
        EXPECT_TRUE(wait_for([&] { return (st = status(*program)).value("current", "") == kNext; }, 60s)) << st.dump();
        EXPECT_TRUE(wait_for([&] { return current_is(kNext) && !diagnostics::update_install::trial(root); }, 60s));
        EXPECT_FALSE(diagnostics::update_install::failed(root)) << "the version was blamed";
        EXPECT_NE(st.value("state", ""), "error") << st.dump();
        EXPECT_TRUE(fs::exists(root / "versions" / kNext / "tidepost"));
        EXPECT_EQ(program->stop(), 0);
    }
}

// The port taken when the new version starts is no fault of it: its
// start ends saying so, the trial waits for the next start and nothing
// runs in its place; once the port is free the next start runs the new
// version.
TEST_F(UpdateRestart, APortTakenAtTheTrialsStartGivesTheTrialBack) {
    if (!fs::exists(build / "testkey/tidepost")) GTEST_SKIP() << "the test-key build is not built";
    ASSERT_EQ(install_next_version(), "");
    Reap reap{root};
    {
        ts::SilentListener taken;
        auto start = start_on_port(taken.port(), "busy", {{"TIDEPOST_UPDATE_TRIAL_GRACE", "1"}});
        EXPECT_EQ(start.wait_for(120s), 1) << ts::read_file(dir / "busy.err");
        EXPECT_NE(ts::read_file(dir / "busy.err").find("已被占用"), std::string::npos) << ts::read_file(dir / "busy.err");
        auto t = diagnostics::update_install::trial(root);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->phase, diagnostics::update_install::Trial::Phase::pending);
        EXPECT_FALSE(diagnostics::update_install::failed(root)) << "the version was blamed for the port";
        EXPECT_TRUE(current_is(running));
        EXPECT_TRUE(running_from(root).empty()) << "something started in its place";
    }
    auto next = start_installed({{"TIDEPOST_UPDATE_TRIAL_GRACE", "1"}});
    json st;
    EXPECT_TRUE(wait_for([&] { return (st = status(*next)).value("current", "") == kNext; }, 60s)) << st.dump();
    EXPECT_TRUE(wait_for([&] { return current_is(kNext); }, 60s));
}

// Two starts on one port 50 ms apart with a trial waiting: one claims it
// and runs the new version, which serves and confirms; the other does not
// run the version before beside it, but says why and ends.
TEST_F(UpdateRestart, TwoStartsAtOnceLeaveTheTrialToOne) {
    if (!fs::exists(build / "testkey/tidepost")) GTEST_SKIP() << "the test-key build is not built";
    ASSERT_EQ(install_next_version(), "");
    Reap reap{root};
    const auto port = ts::refusing_port();
    auto first = start_on_port(port, "first", {{"TIDEPOST_UPDATE_TRIAL_GRACE", "2"}});
    std::this_thread::sleep_for(50ms);
    auto second = start_on_port(port, "second", {{"TIDEPOST_UPDATE_TRIAL_GRACE", "2"}});
    ASSERT_TRUE(wait_for([&] { return !first.running() || !second.running(); }, 120s));
    const bool first_ended = !first.running();
    auto& ended = first_ended ? first : second;
    auto& serving = first_ended ? second : first;
    const auto said = ts::read_file(dir / (first_ended ? "first.err" : "second.err"));
    EXPECT_EQ(ended.wait_for(10s), 1);
    EXPECT_NE(said.find(std::string("新版本 ") + kNext + " 正在另一次启动里试运行"), std::string::npos) << said;
    json st;
    EXPECT_TRUE(wait_for([&] { return (st = status_on(port)).value("current", "") == kNext; }, 60s)) << st.dump();
    EXPECT_TRUE(wait_for([&] { return current_is(kNext); }, 60s)) << "the new version did not confirm";
    EXPECT_FALSE(diagnostics::update_install::failed(root));
    EXPECT_TRUE(serving.running());
    serving.signal(SIGTERM);
    EXPECT_EQ(serving.wait_for(30s), 0);
}

// Closing the terminal the program runs in (SIGHUP to its process group)
// while the new version is on trial is a quit the user asked for: the
// trial waits for the next start, nothing is refused, and nothing of the
// program runs afterwards.
TEST_F(UpdateRestart, AHangUpDuringTheTrialGivesItBack) {
    if (!fs::exists(build / "testkey/tidepost")) GTEST_SKIP() << "the test-key build is not built";
    ASSERT_EQ(install_next_version(), "");
    Reap reap{root};
    // (a while far longer than the test takes to act: it has not confirmed)
    auto program = start_installed({{"TIDEPOST_UPDATE_TRIAL_GRACE", "600"}}, true);
    json st;
    ASSERT_TRUE(wait_for([&] { return (st = status(*program)).value("current", "") == kNext; }, 60s)) << st.dump();
    ASSERT_EQ(diagnostics::update_install::trial(root)->phase, diagnostics::update_install::Trial::Phase::running);
    ::kill(-program->pid(), SIGHUP);
    EXPECT_EQ(program->wait_for(60s), 0);
    auto t = diagnostics::update_install::trial(root);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->phase, diagnostics::update_install::Trial::Phase::pending);
    EXPECT_FALSE(diagnostics::update_install::failed(root));
    EXPECT_TRUE(current_is(running));
    EXPECT_TRUE(running_from(root).empty()) << "the program runs on after the hang-up";
}

// After a rollback the version before runs in the very process the user
// started, in its process group: it serves the page and says why, the
// refused version's folder is gone, and a Ctrl-C (SIGINT to the group)
// ends it with the program's own status.
TEST_F(UpdateRestart, AfterARollbackTheProcessStartedServesAndCtrlCEndsIt) {
    if (!fs::exists(build / "testkey/tidepost")) GTEST_SKIP() << "the test-key build is not built";
    ASSERT_EQ(install_next_version(scripted_next("ends", "sleep 2\nexit 3")), "");
    Reap reap{root};
    auto program = start_installed({}, true);
    expect_back(*program, ended_early());
    EXPECT_EQ(exe_of(program->pid()), (fs::canonical(root) / "versions" / running / "tidepost").string())
        << "the version before does not run in the process started";
    EXPECT_EQ(running_from(root), std::vector<pid_t>{program->pid()});
    EXPECT_FALSE(fs::exists(root / "versions" / kNext)) << "the refused version stays on disk";
    ::kill(-program->pid(), SIGINT);
    EXPECT_EQ(program->wait_for(60s), 0);
    EXPECT_TRUE(running_from(root).empty());
}

// The new version confirms only once its local server has answered, and
// its grace has passed after that: while the API answers "starting" it
// stays on trial, however often it is asked.
TEST(UpdateTrial, ConfirmsOnlyOnceTheLocalServerHasAnswered) {
    ts::TempDir dir{"update-answers"};
    const fs::path root = dir / "app";
    for (const std::string& v : {std::string(TIDEPOST_VERSION), std::string(kNext)}) {
        ts::write_file(root / "versions" / v / "tidepost", ts::program_script(v, v));
        fs::permissions(root / "versions" / v / "tidepost", fs::perms::owner_all);
    }
    fs::create_directory_symlink(fs::path("versions") / TIDEPOST_VERSION, root / "current");
    // claimed by this process, as a start through `current` of an older program claims it
    ts::write_file(root / "update-trial", std::string(TIDEPOST_VERSION) + "\n" + kNext + "\nrunning " +
                                              std::to_string(::getpid()) + " " + std::to_string(std::time(nullptr)) + "\n");
    ts::ScopedEnv grace("TIDEPOST_UPDATE_TRIAL_GRACE", "1");

    namespace up = diagnostics::updater;
    std::atomic<int> asked{0};
    std::atomic<bool> answers{false};
    auto shell = std::make_shared<platform::headless::Shell>(std::vector<std::string>{"tidepost"});
    core::platform::Handlers h;
    h.quillhub = [&](core::platform::SchemeRequest, core::platform::SchemeResponder respond) {
        ++asked;
        respond({.status = answers ? 404 : 503});
    };
    h.setup = [&]() -> core::platform::Status {
        up::set_shared(nullptr);
        up::Setup setup;
        setup.version = kNext;
        setup.exe = root / "versions" / kNext / "tidepost";
        setup.start_loop = false;
        up::spawn(shell, setup);
        return {};
    };
    std::thread loop([&] { shell->run(h); });
    const auto on_trial = [&] {
        auto t = diagnostics::update_install::trial(root);
        return t && t->phase == diagnostics::update_install::Trial::Phase::running;
    };
    // asked ten times, over more than its grace
    EXPECT_TRUE(ts::wait_until([&] { return asked >= 10; }, 60s)) << "asked " << asked << " times";
    EXPECT_TRUE(on_trial()) << "confirmed before its local server answered";
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / TIDEPOST_VERSION);
    answers = true;
    EXPECT_TRUE(ts::wait_until([&] { return !on_trial(); }, 60s));
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / kNext);
    shell->quit(0);
    loop.join();
    up::set_shared(nullptr);
}

}  // namespace
}  // namespace tidepost::desktop::update_restart_test
