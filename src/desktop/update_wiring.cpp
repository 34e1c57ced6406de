#include "desktop/update_wiring.hpp"

#include "api/http.hpp"
#include "config/app_config.hpp"
#include "core/logging.hpp"
#include "diagnostics/update_install.hpp"
#include "outgoing/image_proxy.hpp"
#include "server/net.hpp"
#include "server/zentrel.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <mutex>

extern char** environ;

namespace tidepost::desktop::update_wiring {
namespace {

std::mutex g_mu;
std::optional<Restart> g_restart;

// The loop's HTTP GET over one agent.
diagnostics::updater::Fetch fetch_over(std::shared_ptr<server::net::Agent> agent) {
    return [agent](const std::string& url, const diagnostics::updater::Headers& headers,
                   const std::function<bool(const diagnostics::updater::FetchHead&)>& head,
                   const std::function<bool(std::string_view)>& body) -> diagnostics::updater::Outcome {
        server::net::Request req;
        req.method = "GET";
        req.url = url;
        req.headers = headers;
        server::net::Agent::StreamHandler h;
        h.buffer = 1 << 16;
        h.head = [&](const server::net::Response& r) {
            diagnostics::updater::FetchHead fh;
            fh.status = r.status;
            if (auto len = r.header("Content-Length")) {
                std::uint64_t n = 0;
                auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
                if (ec == std::errc() && p == len->data() + len->size()) fh.length = n;
            }
            return head(fh);
        };
        h.body = [&](std::string_view piece) { return body(piece); };
        h.proceed = [] { return true; };
        auto r = agent->stream(req, h);
        // in the words the page recognises as "the update server cannot be reached"
        if (!r) return std::unexpected(fmt::format("error sending request for url ({}): {}", url, r.error().message));
        return {};
    };
}

// Executes `exe` with `args` in this process's place; returns only when that failed.
void exec_args(const std::filesystem::path& exe, std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
}

}  // namespace

diagnostics::updater::Setup setup(const std::shared_ptr<core::platform::Shell>& app, const std::filesystem::path& data_dir) {
    const auto& ctx = config::app_config::get();
    diagnostics::updater::Setup s;
    s.version = ctx.config.version;
    s.pubkey = ctx.config.updater_pubkey;
    s.config_file = "app_config";
    s.feed = server::zentrel::update_endpoint(data_dir);
    std::error_code ec;
    s.exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    s.args = app->args();
    server::net::AgentOptions feed;
    feed.timeout = std::chrono::seconds(900);
    feed.connect_timeout = std::chrono::seconds(30);
    feed.user_agent = "TidePost/" + ctx.config.version;
    auto packages = feed;
    // The manifest may name any address for its package; the signature
    // guards the bytes, this guards where the program connects.
    packages.admit = outgoing::image_proxy::address_admit;
    s.get_feed = fetch_over(std::make_shared<server::net::Agent>(feed));
    s.get_package = fetch_over(std::make_shared<server::net::Agent>(packages));
    s.read_json = [](std::string_view text) { return api::http::read_json(text); };
    std::weak_ptr<core::platform::Shell> weak = app;
    s.restart = [weak](const std::filesystem::path& exe, const std::vector<std::string>& args) {
        {
            std::lock_guard lock(g_mu);
            g_restart = Restart{exe, args};
        }
        core::logging::write("[UPDATE] 重启到新版本：{}", exe.string());
        if (auto a = weak.lock()) a->quit(0);
    };
    return s;
}

std::optional<Restart> pending_restart() {
    std::lock_guard lock(g_mu);
    return g_restart;
}

std::string exec_restart(const Restart& r) {
    std::vector<std::string> args = r.args;
    if (args.empty()) args.emplace_back();
    args[0] = r.exe.string();
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    // `current` still holds the version before; its start runs the new
    // one on trial (see `run_trial_if_due`)
    exec_args(r.exe, args);
    return std::strerror(errno);
}

void run_trial_if_due(const std::vector<std::string>& args) {
    namespace inst = diagnostics::update_install;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || args.empty()) return;
    auto root = inst::root_of(exe);
    if (!root) return;
    const auto running = exe.parent_path().filename().string();
    const auto times = inst::trial_times();
    // a trial claimed by a start whose watcher ended with it
    if (inst::roll_back_overdue(*root, times.limit)) core::logging::write("[UPDATE] 上次试运行的新版本过了时限还没确认能用，已回退");
    const auto t = inst::claim_trial(*root, running, ::getpid());
    if (!t) return;
    std::vector<std::string> watch{exe.string(), std::string(kWatchFlag), std::to_string(::getpid()), root->string(), "--"};
    watch.insert(watch.end(), args.begin(), args.end());
    std::vector<char*> wargv;
    for (auto& a : watch) wargv.push_back(a.data());
    wargv.push_back(nullptr);
    pid_t watcher = 0;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // the watcher holds nothing of this process but its standard files
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    const int spawned = ::posix_spawn(&watcher, wargv[0], &files, &attr, wargv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        // never a trial without a watcher: this start stays the version before
        core::logging::write("[UPDATE] 启动不了新版本的看守：{}，这次先用 {}", std::strerror(spawned), running);
        inst::give_back_trial(*root, ::getpid());
        return;
    }
    const auto program = *root / "versions" / t->to / exe.filename();
    auto again = args;
    again[0] = program.string();
    exec_args(program, again);
    const std::string why = std::strerror(errno);
    // the watcher leaves once the trial is no longer this process's
    if (inst::roll_back(*root, fmt::format("新版本 {} 启动不了（{}）", t->to, why), ::getpid()))
        core::logging::write("[UPDATE] 新版本 {} 启动不了（{}），这次用 {}", t->to, why, running);
}

int watch_restart(int argc, char** argv) {
    namespace inst = diagnostics::update_install;
    // tidepost --update-watch PID ROOT -- ARGS...
    if (argc < 6 || std::string_view(argv[4]) != "--") return 2;
    long pid = 0;
    std::string_view p = argv[2];
    if (auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), pid); ec != std::errc() || end != p.data() + p.size())
        return 2;
    const std::filesystem::path root = argv[3];
    const auto limit = inst::trial_times().limit;
    auto claimed = [&] {
        auto t = inst::trial(root);
        return t && t->phase == inst::Trial::Phase::running && t->pid == pid ? t : std::nullopt;
    };
    auto t = claimed();
    if (!t) return 0;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
    auto ended = [&](int wait_ms) {
        if (fd >= 0) {
            pollfd w{fd, POLLIN, 0};
            return ::poll(&w, 1, wait_ms) > 0;
        }
        // (no process descriptors: the process is looked at now and then)
        ::poll(nullptr, 0, wait_ms);
        return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    };
    // The limit counts from the claim, on this process's steady clock.
    const auto since = std::chrono::system_clock::now() - std::chrono::system_clock::time_point(std::chrono::seconds(t->started));
    const auto end = std::chrono::steady_clock::now() + std::max(std::chrono::steady_clock::duration::zero(),
                                                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit - since));
    std::string what;
    for (;;) {
        // confirmed, given back at a normal quit, or replaced: not ours to judge
        if (!claimed()) return 0;
        if (ended(100)) {
            what = fmt::format("新版本 {} 启动后不久就退出了", t->to);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) {
            if (!inst::end_trial_run(root, pid)) return 0;
            for (int i = 0; i < 30 && !ended(1000); ++i) {
            }
            what = fmt::format("新版本 {} 启动 {} 秒后还没能正常运行", t->to, limit.count());
            break;
        }
    }
    if (fd >= 0) ::close(fd);
    if (!inst::roll_back(root, what, pid)) return 0;
    // the version before starts in its place, with its arguments (the same
    // port for the headless program), and says why
    std::vector<std::string> args(argv + 5, argv + argc);
    const auto exe = root / "current" / std::filesystem::path(args[0]).filename();
    args[0] = exe.string();
    exec_args(exe, args);
    return 1;
}

}  // namespace tidepost::desktop::update_wiring
