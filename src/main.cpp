// TidePost: the desktop mail client.
#include "lib.hpp"
#include "logging.hpp"
#include "platform/headless/server.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// "--headless --port N": serve the local API on loopback instead of a window.
struct Args {
    bool headless = false;
    std::optional<std::uint16_t> port;
    bool bad = false;
};

Args parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) {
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

}  // namespace

int main(int argc, char** argv) {
    auto args = parse_args(argc, argv);
    if (args.bad) {
        std::fprintf(stderr, "--port 需要 0 到 65535 之间的数字\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    auto s = tidepost::lib::setup_core();
    if (!s) {
        tidepost::logging::write("[APP] 启动桌面客户端失败：{}", s.error());
        return 1;
    }
    tidepost::state::registry().manage(*s);

    std::unique_ptr<tidepost::platform::headless::Server> server;
    if (args.headless) {
        server = std::make_unique<tidepost::platform::headless::Server>(tidepost::state::registry(), args.port.value_or(0));
        if (auto started = server->start(); !started) {
            tidepost::logging::write("[APP] 启动桌面客户端失败：{}", started.error());
            return 1;
        }
        std::printf("%s\n", server->base_url().c_str());
        std::fflush(stdout);
    }
    int sig = 0;
    sigwait(&set, &sig);
    if (server) server->stop();
    tidepost::logging::write("[APP] 退出");
    return 0;
}
