#include "desktop/update_wiring.hpp"

#include "api/http.hpp"
#include "config/app_config.hpp"
#include "core/logging.hpp"
#include "diagnostics/update_install.hpp"
#include "outgoing/image_proxy.hpp"
#include "server/net.hpp"
#include "server/zentrel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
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

namespace {

// How the start that claimed a trial hands the claim to the new version's
// process: "CLAIMER FD", the claiming process and the inherited
// descriptor of the claim lock.
constexpr const char* kClaimEnv = "TIDEPOST_UPDATE_CLAIM";
constexpr int kClaimFd = 3;

bool g_adopted = false;  // this process is a new version on trial

// Where this program runs from when that is an install root: the program,
// the root and the version (its folder's name).
struct Installed {
    std::filesystem::path exe, root;
    std::string version;
};
std::optional<Installed> installed() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto root = diagnostics::update_install::root_of(exe);
    if (!root) return std::nullopt;
    auto version = exe.parent_path().filename().string();
    return Installed{std::move(exe), std::move(*root), std::move(version)};
}

bool headless_args(const std::vector<std::string>& args) {
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--headless") != args.end();
}

// Ends this process the way the wait status `status` of its child ended.
[[noreturn]] void exit_as(int status) {
    std::fflush(nullptr);
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        std::_Exit(128 + sig);
    }
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Waits until the live claim on the trial in `root` is over (confirmed,
// given back or ended).
void wait_for_claim(const std::filesystem::path& root) {
    const int fd = ::open((root / "update-trial.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    ::close(fd);
}

// Starts `program` with `args` as a child in this process's group and
// session, with the claim lock `claim` as descriptor `kClaimFd` and the
// signal mask `mask`; its id, or the error number.
std::expected<pid_t, int> spawn_trial_run(const std::filesystem::path& program, std::vector<std::string> args, int claim,
                                          const sigset_t& mask) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    const std::string prefix = std::string(kClaimEnv) + "=";
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with(prefix)) env_text.emplace_back(*e);
    env_text.push_back(prefix + fmt::format("{} {}", ::getpid(), kClaimFd));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // (from a descriptor of its own, so the copy to `kClaimFd` is never a
    // copy onto itself, which would keep its close-on-exec)
    const int from = ::fcntl(claim, F_DUPFD_CLOEXEC, kClaimFd + 1);
    if (from < 0) return std::unexpected(errno);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, from, kClaimFd);
    posix_spawn_file_actions_addclosefrom_np(&files, kClaimFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setsigmask(&attr, &mask);
    pid_t pid = 0;
    const int r = ::posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    ::close(from);
    if (r != 0) return std::unexpected(r);
    return pid;
}

}  // namespace

void run_trial_if_due(const std::vector<std::string>& args) {
    namespace inst = diagnostics::update_install;
    if (g_adopted || args.empty()) return;
    const auto here = installed();
    if (!here) return;
    const auto& exe = here->exe;
    const auto& root = here->root;
    const auto& running = here->version;
    const auto t = inst::claim_trial(root, running, ::getpid());
    if (!t) {
        const auto busy = inst::trial_in_progress(root);
        if (!busy) return;
        // never the version before beside the new one on trial
        if (headless_args(args)) {
            std::fprintf(stderr,
                         "新版本 %s 正在另一次启动里试运行，这次不启动 / version %s is on trial in another start of "
                         "Tidepost; this one does not start\n",
                         busy->to.c_str(), busy->to.c_str());
            std::_Exit(1);
        }
        // A window: once the trial is decided, the start through `current`
        // hands over to the instance that runs then.
        wait_for_claim(root);
        auto again = args;
        again[0] = (root / "current" / exe.filename()).string();
        exec_args(again[0], again);
        std::fprintf(stderr, "[UPDATE] 启动不了 %s：%s\n", again[0].c_str(), std::strerror(errno));
        std::_Exit(1);
    }

    // The new version runs as this process's child; the signals a user
    // sends to end the program reach it through here.
    sigset_t watched, before;
    sigemptyset(&watched);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&watched, sig);
    ::sigprocmask(SIG_BLOCK, &watched, &before);
    const auto program = root / "versions" / t->to / exe.filename();
    auto child_args = args;
    child_args[0] = program.string();
    const auto child = spawn_trial_run(program, child_args, inst::claim_descriptor(root), before);
    // the new version's process holds the claim from here
    inst::release_claim(root);
    if (!child) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        const std::string why = std::strerror(child.error());
        if (inst::roll_back(root, fmt::format("新版本 {} 启动不了（{}）", t->to, why), ::getpid()))
            core::logging::write("[UPDATE] 新版本 {} 启动不了（{}），这次用 {}", t->to, why, running);
        return;
    }

    // The limit counts from here on the steady clock, which the new
    // version's grace counts on too: a suspend stops both alike.
    const auto limit = inst::trial_times().limit;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool limited = true, asked_to_quit = false, ended_at_limit = false;
    int status = 0;
    for (;;) {
        siginfo_t info{};
        int sig;
        if (limited) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                // past the limit unconfirmed: it is ended; once confirmed, it is no longer judged
                ended_at_limit = inst::end_trial_run(root, ::getpid(), *child);
                limited = false;
                continue;
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            sig = ::sigtimedwait(&watched, &info, &wait);
        } else {
            sig = ::sigwaitinfo(&watched, &info);
        }
        if (sig < 0) continue;  // (the time is looked at again above)
        if (sig == SIGCHLD) {
            if (::waitpid(*child, &status, WNOHANG) == *child) break;
            continue;
        }
        asked_to_quit = true;
        ::kill(*child, sig);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);

    const auto now = inst::trial(root);
    // confirmed, given back (a quit, its place taken) or settled: its end is the program's
    if (!now || now->phase != inst::Trial::Phase::running || now->pid != ::getpid()) exit_as(status);
    const bool by_user =
        asked_to_quit ||
        (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGHUP));
    if (by_user && !ended_at_limit) {
        inst::give_back_trial(root, ::getpid());
        exit_as(status);
    }
    const auto what = ended_at_limit ? fmt::format("新版本 {} 启动 {} 秒后还没能正常运行", t->to, limit.count())
                                     : fmt::format("新版本 {} 启动后不久就退出了", t->to);
    if (!inst::roll_back(root, what, ::getpid())) exit_as(status);
    core::logging::write("[UPDATE] {}，这次用 {}", what, running);
}

void adopt_trial_claim() {
    const char* value = std::getenv(kClaimEnv);
    if (!value) return;
    const std::string text = value;
    ::unsetenv(kClaimEnv);
    long claimer = 0;
    int fd = -1;
    std::string_view v = text;
    const auto blank = v.find(' ');
    if (blank == std::string_view::npos) return;
    auto [p1, e1] = std::from_chars(v.data(), v.data() + blank, claimer);
    auto [p2, e2] = std::from_chars(v.data() + blank + 1, v.data() + v.size(), fd);
    if (e1 != std::errc() || e2 != std::errc() || p1 != v.data() + blank || p2 != v.data() + v.size()) return;
    const auto here = installed();
    if (!here || !diagnostics::update_install::adopt_claim(here->root, fd, claimer)) return;
    g_adopted = true;
    // Ended with the start that runs it (the user's process), as the user
    // would expect of the program they started.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != static_cast<pid_t>(claimer)) ::raise(SIGTERM);
}

void give_back_trial_run() {
    namespace inst = diagnostics::update_install;
    const auto here = installed();
    if (!here || !inst::on_trial(here->root, here->version, inst::claimer())) return;
    inst::give_back_trial(here->root, inst::claimer());
    core::logging::write("[UPDATE] 新版本 {} 这次没有运行起来（位置已被占用），下次启动再试", here->version);
}

}  // namespace tidepost::desktop::update_wiring
