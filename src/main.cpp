// TidePost: the desktop mail client.
#include "lib.hpp"
#include "logging.hpp"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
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
    int sig = 0;
    sigwait(&set, &sig);
    tidepost::logging::write("[APP] 退出");
    return 0;
}
