#include "desktop/update_wiring.hpp"

#include "api/http.hpp"
#include "config/app_config.hpp"
#include "core/logging.hpp"
#include "diagnostics/update_install.hpp"
#include "outgoing/image_proxy.hpp"
#include "server/net.hpp"
#include "server/zentrel.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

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
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program is started as `<root>/current/<name>`.
    const auto root = r.exe.parent_path().parent_path();
    if (diagnostics::update_install::trial(root)) {
        std::error_code ec;
        std::vector<std::string> watch{std::filesystem::read_symlink("/proc/self/exe", ec).string(), std::string(kWatchFlag),
                                       std::to_string(::getpid()), root.string(), "--"};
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
        if (int e = ::posix_spawn(&watcher, wargv[0], &files, &attr, wargv.data(), environ); e != 0)
            core::logging::write("[UPDATE] 启动不了重启的看守：{}", std::strerror(e));
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
    }
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execv(r.exe.c_str(), argv.data());
    const std::string why = std::strerror(errno);
    // the watcher sees this process end and rolls back with the reason
    diagnostics::update_install::note_trial(root, "启动新版本失败：" + why);
    return why;
}

int watch_restart(int argc, char** argv) {
    // tidepost --update-watch PID ROOT -- ARGS...
    if (argc < 6 || std::string_view(argv[4]) != "--") return 2;
    pid_t pid = 0;
    std::string_view p = argv[2];
    if (auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), pid); ec != std::errc() || end != p.data() + p.size())
        return 2;
    const std::filesystem::path root = argv[3];
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
    // The new version confirms its trial once it has started; a program
    // that never does (an older kind) is left alone after a while.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    bool ended = fd < 0;
    while (!ended && std::chrono::steady_clock::now() < end) {
        if (!diagnostics::update_install::trial(root)) return 0;
        pollfd w{fd, POLLIN, 0};
        if (::poll(&w, 1, 50) > 0) ended = true;
    }
    if (fd >= 0) ::close(fd);
    auto t = diagnostics::update_install::trial(root);
    if (!ended || !t) return 0;
    const std::string why = fmt::format("新版本 {} 启动后马上退出了{}，已回到 {}", t->to, t->note.empty() ? "" : "（" + t->note + "）",
                                        t->from);
    if (!diagnostics::update_install::roll_back(root, why)) return 1;
    std::vector<std::string> args(argv + 5, argv + argc);
    if (args.empty()) return 1;
    const auto exe = root / "current" / std::filesystem::path(args[0]).filename();
    args[0] = exe.string();
    std::vector<char*> again;
    for (auto& a : args) again.push_back(a.data());
    again.push_back(nullptr);
    ::execv(exe.c_str(), again.data());
    return 1;
}

}  // namespace tidepost::desktop::update_wiring
