// TidePost: the desktop mail client. Runs the GTK desktop shell, or with
// "--headless [--port N]" the shell without a window, which serves the
// local API, the image proxy and the page on 127.0.0.1 and prints its
// address ("http://127.0.0.1:PORT") on standard output. The GTK shell is a
// module beside the program, loaded only when a window is wanted, so the
// headless program never loads GTK and WebKit. Attachments are read by
// the reader programs beside it ("tidepost-reader" for documents,
// "tidepost-mail-reader" for attached mail and xls workbooks; one process
// per file), which alone load the file-format libraries; started with
// "--attachment-reader" or "--attached-mail-reader", the program becomes
// that reader.
#include "attachments/round.hpp"
#include "attachments/read/reader.hpp"
#include "core/memory.hpp"
#include "core/version.hpp"
#include "desktop/lib.hpp"
#include "desktop/update_wiring.hpp"
#include "desktop/platform/headless/shell.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kUsage =
    "用法 / usage: tidepost [--headless [--port N]] [--autostart] [tidepost:链接]\n"
    "  --headless    不开窗口，在 127.0.0.1 上提供本地接口和页面，并打印地址 / no window: serve the local API and the\n"
    "                page on 127.0.0.1 and print the address\n"
    "  --port N      无窗口模式的端口，0 表示任选 / the headless port, 0 picks one\n"
    "  --autostart   登录时启动，不显示窗口 / started at login, window hidden\n"
    "  --version     打印版本 / print the version\n"
    "  --help        打印本说明 / print this text\n";

struct Args {
    bool help = false;
    bool version = false;
    bool headless = false;
    std::optional<std::uint16_t> port;
    bool bad = false;
};

Args parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            a.help = true;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            a.version = true;
        } else if (std::strcmp(argv[i], "--headless") == 0) {
            a.headless = true;
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            std::string_view v = argv[++i];
            unsigned n = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec != std::errc() || p != v.data() + v.size() || n > 65535) a.bad = true;
            else a.port = static_cast<std::uint16_t>(n);
        }
    }
    return a;
}

// SIGINT, SIGTERM and SIGHUP (the terminal it was started from closed)
// end the program like a quit from the tray. A handler
// (not a blocked mask: threads that libraries start before `main` would
// still take the signal with its default action) wakes a thread through a
// pipe, and that thread asks the shell to quit.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
}

void quit_on_signals(std::shared_ptr<tidepost::core::platform::Shell> shell) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // (unless the user started it to outlive the terminal)
    struct sigaction hup {};
    if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) sigaction(SIGHUP, &sa, nullptr);
    std::thread([shell] {
        char b;
        while (::read(g_signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
        }
        shell->quit(0);
    }).detach();
}

#ifdef TIDEPOST_GTK_MODULE
// The desktop shell from its module; nothing when the module is missing or
// cannot be loaded (said on standard error).
std::shared_ptr<tidepost::core::platform::Shell> window_shell(const std::vector<std::string>& args) {
    std::error_code ec;
    auto module = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / TIDEPOST_GTK_MODULE;
    void* lib = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    using Create = void (*)(const std::vector<std::string>*, std::shared_ptr<tidepost::core::platform::Shell>*);
    auto create = lib ? reinterpret_cast<Create>(::dlsym(lib, "tidepost_gtk_shell_create")) : nullptr;
    if (!create) {
        std::fprintf(stderr, "桌面界面加载不了（%s），可以用 --headless 运行\n", ::dlerror());
        return nullptr;
    }
    std::shared_ptr<tidepost::core::platform::Shell> shell;
    create(&args, &shell);
    return shell;
}
#endif

// An attachment reader beside this executable.
std::filesystem::path reader_path(const char* name) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / name;
}

}  // namespace

int main(int argc, char** argv) {
    // before anything else: a reader process starts no thread, shell,
    // database or crash hook; it keeps its pipe and its parent
    if (argc >= 2 && (tidepost::attachments::read::kReaderFlag == argv[1] ||
                      tidepost::attachments::read::kMailReaderFlag == argv[1])) {
        const bool mail = tidepost::attachments::read::kMailReaderFlag == argv[1];
        const auto reader = reader_path(mail ? TIDEPOST_MAIL_READER : TIDEPOST_READER).string();
        ::execv(reader.c_str(), argv);
        return 3;  // the reader is missing: the caller records a failed read
    }
    // a new version on trial takes the claim its start handed it
    tidepost::desktop::update_wiring::adopt_trial_claim();
    tidepost::core::memory::configure();  // before the first thread
    tidepost::attachments::read::set_reader_program(
        {.path = reader_path(TIDEPOST_READER), .mail_path = reader_path(TIDEPOST_MAIL_READER)});
    auto args = parse_args(argc, argv);
    // answered before any shell exists: neither needs a display or starts a server
    if (args.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.version) {
        std::printf("tidepost %s\n", tidepost::core::version::program());
        return 0;
    }
    if (args.bad) {
        std::fprintf(stderr, "--port 需要 0 到 65535 之间的数字\n");
        return 2;
    }
    std::vector<std::string> argv_list(argv, argv + argc);
    // a newly installed version waiting for its first start runs here, as
    // this process's child; when it fails, this process goes on as the
    // version before
    tidepost::desktop::update_wiring::run_trial_if_due(argv_list);
    std::signal(SIGPIPE, SIG_IGN);

    std::shared_ptr<tidepost::core::platform::Shell> shell;
#ifdef TIDEPOST_GTK_MODULE
    if (!args.headless) {
        shell = window_shell(argv_list);
        if (!shell) return 1;
    }
#endif
    if (!shell)
        shell = std::make_shared<tidepost::desktop::platform::headless::Shell>(
            argv_list, args.port.value_or(0), tidepost::desktop::platform::headless::KeychainKind::system);
    quit_on_signals(shell);
    const int code = tidepost::desktop::lib::run(shell);
    // its port taken or handed over: a trial it ran under is not its failure
    if (shell->stood_aside()) tidepost::desktop::update_wiring::give_back_trial_run();
    // The shell has quit and said so. The background loops (sync rounds,
    // the change feed, screening, attachment jobs, whose rows heal on the
    // server) are still running and are abandoned: the process ends here,
    // before exit handlers tear down what they use (OpenSSL's tables,
    // libraries' caches, static objects). Everything they write is saved by
    // transactions and the log is written unbuffered, so nothing waits for
    // a destructor.
    tidepost::attachments::jobs::quit();
    std::fflush(nullptr);
    // An installed update restarts into the new version in this process's
    // place: one instance before and after, never two side by side.
    if (auto restart = tidepost::desktop::update_wiring::pending_restart()) {
        auto why = tidepost::desktop::update_wiring::exec_restart(*restart);
        std::fprintf(stderr, "[UPDATE] 启动新版本失败：%s\n", why.c_str());
        std::_Exit(1);
    }
    std::_Exit(code);
}
