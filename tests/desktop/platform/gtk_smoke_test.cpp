// The real GTK window under Xvfb and a private session bus: it starts,
// loads the embedded page from its own scheme, the page reaches the local
// API and a desktop command, events arrive, foreign pages stay out, and a
// screenshot is kept as build/artifacts/gtk_smoke.png.
//
// The test re-runs itself under an Xvfb of its own and dbus-run-session
// (with a hard time limit), so it needs no display of its own.
#ifdef TIDEPOST_HAVE_GTK
#include "config/app_config.hpp"
#include "core/logging.hpp"
#include "desktop/lib.hpp"
#include "desktop/platform/gtk/shell.hpp"
#include "support/app_fixture.hpp"
#include "support/display.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

using namespace tidepost;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::filesystem::path kArtifacts = std::filesystem::path(TIDEPOST_BINARY_DIR) / "artifacts";

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Runs an async function body in the page and waits for its JSON result;
// the body sees `args` as JSON text.
std::expected<json, std::string> in_page(desktop::platform::gtk::Shell& shell, const std::string& body, json args = json::object()) {
    auto p = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto f = p->get_future();
    shell.run_in_page(body, args, [p](std::expected<std::string, std::string> r) { p->set_value(std::move(r)); });
    if (f.wait_for(30s) != std::future_status::ready) return std::unexpected(std::string("no answer from the page"));
    auto r = f.get();
    if (!r) return std::unexpected(r.error());
    return json::parse(*r, nullptr, false);
}

// The "probe" argument of every command that reached the shell.
std::mutex g_probes_mu;
std::vector<std::string> g_probes;

std::vector<std::string> probes() {
    std::lock_guard lock(g_probes_mu);
    return g_probes;
}

template <class F>
bool poll(F f, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The checks, on a thread of their own while the main thread runs GTK.
void check(desktop::platform::gtk::Shell& shell) {
    // The page comes from the program's own scheme and has drawn itself; signed
    // out, its first shell read sends it to the sign-in screen, and only once
    // it is there do the checks' own requests stay in one document.
    json page;
    ASSERT_TRUE(poll(
        [&] {
            auto r = in_page(shell, "return {url: location.href, path: location.pathname, ready: document.readyState,"
                                    " hasBridge: typeof window.__tidepostEvent === 'function',"
                                    " drawn: !!document.getElementById('root') && document.getElementById('root').childElementCount > 0};");
            if (r) page = *r;
            return r && page.value("ready", "") == "complete" && page.value("drawn", false) &&
                   page.value("path", "") == "/login";
        },
        60s))
        << page.dump();
    EXPECT_TRUE(page["url"].get<std::string>().starts_with("tidepost-app://localhost/")) << page.dump();

    // The local API over "quillhub".
    auto api = in_page(shell, R"(
        const r = await fetch('quillhub://localhost/api/inbox/suggested-senders', {headers: {'x-ui-lang': 'zh'}});
        return {status: r.status, body: await r.text(), type: r.headers.get('content-type')};)");
    ASSERT_TRUE(api) << api.error();
    EXPECT_EQ((*api)["status"], 200) << api->dump();
    EXPECT_EQ((*api)["body"], R"({"capped":false,"scanned":0,"senderCount":0,"senders":[],"total":0})");
    auto missing = in_page(shell, R"(
        const r = await fetch('quillhub://localhost/api/no/such/route', {method: 'POST', body: '{}',
                              headers: {'content-type': 'application/json', 'x-ui-lang': 'en'}});
        return {status: r.status, body: await r.text()};)");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ((*missing)["status"], 501) << missing->dump();

    // Desktop commands through the script-message bridge.
    auto cmd = in_page(shell, R"(
        const h = window.webkit.messageHandlers.tidepost;
        const status = await h.postMessage({command: 'update_status', args: {}});
        const fail = async (msg) => { try { await h.postMessage(msg); return null; } catch (e) { return String(e && e.message || e); } };
        return {status,
                refused: await fail({command: 'open_external', args: {url: 'mailto:a@b.c'}}),
                badArgs: await fail({command: 'tray_set_lang', args: {lang: 1}}),
                unknown: await fail({command: 'no_such_command', args: {}}),
                builtin: await fail({command: 'plugin:window|show', args: {}})};)");
    ASSERT_TRUE(cmd) << cmd.error();
    EXPECT_EQ((*cmd)["status"]["configured"], false) << cmd->dump();
    EXPECT_EQ((*cmd)["refused"], "只能打开网页链接") << cmd->dump();
    EXPECT_TRUE((*cmd)["badArgs"].get<std::string>().starts_with("invalid args `lang`")) << cmd->dump();
    EXPECT_EQ((*cmd)["unknown"], "command no_such_command not found");
    EXPECT_EQ((*cmd)["builtin"], "window|show not allowed");

    // Frames inside the page reach no command: neither through a bridge of
    // their own nor through the page's window. The page itself still does.
    auto framed = in_page(shell, R"(
        const probe = (where) => ({command: 'update_status', args: {probe: where}});
        await window.webkit.messageHandlers.tidepost.postMessage(probe('page'));
        const frames = [];
        for (const [id, sandbox] of [['same-origin', null], ['sandboxed', 'allow-scripts']]) {
          const f = document.createElement('iframe');
          if (sandbox) f.setAttribute('sandbox', sandbox);
          f.className = 'smoke-srcdoc';
          f.srcdoc = '<script>' +
            'const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tidepost;' +
            'if (h) h.postMessage({command: "update_status", args: {probe: "' + id + ' frame"}});' +
            'parent.postMessage({tidepostCall: 1, message: {command: "update_status", args: {probe: "' + id + ' via parent"}}}, "*");' +
            'parent.postMessage({ran: "' + id + '"}, "*");' +
            '<' + '/script>';
          frames.push(f);
        }
        const ran = new Set();
        window.addEventListener('message', (e) => { if (e.data && e.data.ran) ran.add(e.data.ran); });
        for (const f of frames) document.body.appendChild(f);
        for (let i = 0; i < 50 && ran.size < 2; ++i) await new Promise((r) => setTimeout(r, 100));
        await new Promise((r) => setTimeout(r, 500));
        for (const f of frames) f.remove();
        return {ran: [...ran].sort()};)");
    ASSERT_TRUE(framed) << framed.error();
    EXPECT_EQ((*framed)["ran"], json::parse(R"(["same-origin","sandboxed"])")) << framed->dump();
    EXPECT_EQ(probes(), std::vector<std::string>{"page"});

    // Events reach the page, payload and all.
    ASSERT_TRUE(in_page(shell, R"(
        window.__smoke = [];
        const prev = window.__tidepostEvent;
        window.__tidepostEvent = (n, p) => { window.__smoke.push([n, p]); if (prev) prev(n, p); };
        return true;)"));
    ASSERT_TRUE(shell.emit("tidepost:smoke", json{{"text", "引号\" 和 </script>"}, {"n", 7}}));
    json seen;
    EXPECT_TRUE(poll(
        [&] {
            auto r = in_page(shell, "return window.__smoke;");
            if (r) seen = *r;
            return r && seen.is_array() && !seen.empty();
        },
        10s));
    EXPECT_EQ(seen, json::parse(R"([["tidepost:smoke",{"n":7,"text":"引号\" 和 </script>"}]])"));

    // A foreign page never loads, neither in the window nor in a frame: a
    // loopback server counts every request that reaches it.
    httplib::Server foreign;
    std::atomic<int> hits{0};
    foreign.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("<script>window.webkit.messageHandlers.tidepost.postMessage({command:'autostart_set',args:{enabled:true}})</script>", "text/html");
    });
    int port = foreign.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { foreign.listen_after_bind(); });
    auto site = "http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_TRUE(in_page(shell, R"(
        const f = document.createElement('iframe'); f.id = 'smoke-frame'; f.src = JSON.parse(args).site + 'frame';
        document.body.appendChild(f);
        location.href = JSON.parse(args).site + 'top';
        return true;)", json{{"site", site}}));
    std::this_thread::sleep_for(2s);
    auto after = in_page(shell, "return {url: location.href};");
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE((*after)["url"].get<std::string>().starts_with("tidepost-app://localhost/")) << after->dump();
    EXPECT_EQ(hits.load(), 0);
    foreign.stop();
    serving.join();
    ASSERT_TRUE(in_page(shell, "document.getElementById('smoke-frame').remove(); return true;"));

    // The screenshot, kept for people to look at.
    auto shot = std::make_shared<std::promise<core::platform::Status>>();
    shell.snapshot(kArtifacts / "gtk_smoke.png", [shot](core::platform::Status s) { shot->set_value(s); });
    auto shot_f = shot->get_future();
    ASSERT_EQ(shot_f.wait_for(30s), std::future_status::ready);
    auto saved = shot_f.get();
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
}

// Re-runs the GtkSmoke tests under Xvfb and a session bus; true when this
// process is that run (and the test body goes on).
bool in_display(const char* test) {
    if (std::getenv("TIDEPOST_SMOKE_CHILD")) return true;
    if (!have("Xvfb") || !have("dbus-run-session")) {
        ADD_FAILURE() << "needs Xvfb and dbus-run-session";
        return false;
    }
    std::filesystem::create_directories(kArtifacts);
    auto out = kArtifacts / (std::string(test) + ".out");
    auto err = kArtifacts / (std::string(test) + ".err");
    auto env = testsupport::window_environment();
    env.emplace_back("TIDEPOST_SMOKE_CHILD", "1");
    auto proc = testsupport::Process::spawn(
        {"/usr/bin/timeout", "-k", "10", "200", "/bin/sh", "-c", testsupport::with_xvfb_script(), "sh", "/usr/bin/dbus-run-session", "--",
         std::filesystem::read_symlink("/proc/self/exe").string(), std::string("--gtest_filter=GtkSmoke.") + test},
        {.env = std::move(env), .stdout_file = out, .stderr_file = err});
    auto status = proc.wait_for(230s);
    EXPECT_TRUE(status.has_value()) << "the run under Xvfb did not end";
    EXPECT_EQ(status.value_or(-1), 0) << testsupport::read_file(out) << "\n" << testsupport::read_file(err);
    return false;
}

std::string run(const std::string& cmd) {
    std::array<char, 4096> buf{};
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return "";
    while (std::fgets(buf.data(), buf.size(), f)) out += buf.data();
    ::pclose(f);
    return out;
}

// "IsViewable" when a window titled "Tide Mail" is on screen, "IsUnMapped"
// when such windows exist but none is shown, "" when there is none. (GDK's
// hidden leader window carries the application's name too.)
std::string map_state() {
    std::string tree = run("xwininfo -root -tree 2>/dev/null"), state;
    std::size_t pos = 0;
    while ((pos = tree.find("\"Tide Mail\"", pos)) != std::string::npos) {
        auto line_start = tree.rfind('\n', pos) + 1;
        auto id = tree.substr(line_start, tree.find(' ', tree.find_first_not_of(' ', line_start)) - line_start);
        auto info = run("xwininfo -id " + id + " 2>/dev/null");
        if (info.find("Map State: IsViewable") != std::string::npos) return "IsViewable";
        if (info.find("Map State: ") != std::string::npos) state = "IsUnMapped";
        pos += 11;
    }
    return state;
}

}  // namespace

TEST(GtkSmoke, WindowLoadsThePageWhichReachesTheLocalApiAndACommand) {
    if (!in_display("WindowLoadsThePageWhichReachesTheLocalApiAndACommand")) return;

    tidepost::testing::TempHome home;
    ASSERT_TRUE(desktop::lib::build_context());
    auto shell = desktop::platform::gtk::Shell::create({"tidepost"});
    core::platform::set_current(shell);
    auto handlers = desktop::lib::handlers(shell);
    handlers.command = [command = handlers.command](core::platform::CommandCall c) {
        if (c.args && c.args->contains("probe")) {
            std::lock_guard lock(g_probes_mu);
            auto& probe = (*c.args)["probe"];
            g_probes.push_back(probe.is_string() ? probe.get<std::string>() : probe.dump());
        }
        return command(std::move(c));
    };
    auto setup = handlers.setup;
    std::thread checker;
    handlers.setup = [&, setup]() {
        auto r = setup();
        if (r) {
            checker = std::thread([&] {
                check(*shell);
                shell->quit(::testing::Test::HasFailure() ? 1 : 0);
            });
        }
        return r;
    };
    int status = shell->run(std::move(handlers));
    if (checker.joinable()) checker.join();
    EXPECT_EQ(status, 0);
}

// The real program: started at login it stays hidden; a second launch hands
// over its link, ends with status 0 without writing to the log, and the
// first instance's window comes forward.
TEST(GtkSmoke, SecondLaunchHandsOverAndBringsTheWindowForward) {
    if (!in_display("SecondLaunchHandsOverAndBringsTheWindowForward")) return;
    if (!have("xwininfo")) GTEST_SKIP() << "needs xwininfo";
    testsupport::TempDir home("tidepost-second");
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()}};
    auto log_dir = home / "data" / "TidePost" / "logs";
    auto log = [&] {
        std::string all;
        for (auto& [date, path] : core::logging::files(log_dir)) all += testsupport::read_file(path);
        return all;
    };
    auto first = testsupport::Process::spawn({testsupport::program_path().string(), "--autostart"},
                                             {.env = env, .stderr_file = home / "first.err"});
    // The first instance holds the program's name on the session bus before
    // it writes its start to the log (and GDK's leader window may show up
    // before either): only then is a second launch sure to be the second.
    ASSERT_TRUE(poll([&] { return log().find("[APP] 启动 ") != std::string::npos && !map_state().empty(); }, 60s))
        << testsupport::read_file(home / "first.err");
    EXPECT_EQ(map_state(), "IsUnMapped");

    auto second = testsupport::Process::spawn({testsupport::program_path().string(), "tidepost://inbox"},
                                              {.env = env, .stderr_file = home / "second.err"});
    auto status = second.wait_for(30s);
    ASSERT_TRUE(status.has_value()) << testsupport::read_file(home / "second.err") << "\n" << log();
    EXPECT_EQ(*status, 0) << testsupport::read_file(home / "second.err");
    EXPECT_TRUE(poll([&] { return map_state() == "IsViewable"; }, 30s)) << map_state();
    EXPECT_TRUE(poll([&] { return log().find("[LINK] 打开 /inbox") != std::string::npos; }, 30s)) << log();
    auto text = log();
    std::size_t starts = 0;
    for (auto at = text.find("[APP] 启动 "); at != std::string::npos; at = text.find("[APP] 启动 ", at + 1)) ++starts;
    EXPECT_EQ(starts, 1u) << text;
    EXPECT_NE(text.find("[APP] 启动 TidePost 0.1.9 linux "), std::string::npos);

    ASSERT_TRUE(first.signal(SIGTERM));
    auto end = first.wait_for(30s);
    ASSERT_TRUE(end.has_value()) << testsupport::read_file(home / "first.err");
    EXPECT_EQ(*end, 0) << testsupport::read_file(home / "first.err");
}

#endif  // TIDEPOST_HAVE_GTK
