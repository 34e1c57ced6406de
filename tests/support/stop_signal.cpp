/*
 * Turns SIGTERM and SIGINT into a flag that the waiting loop polls every 100 ms, so shutdown work
 * runs outside the handler.
 */
#include "support/stop_signal.hpp"

#include <csignal>
#include <unistd.h>

namespace tidepost::testsupport {
namespace {
volatile std::sig_atomic_t stop_asked = 0;
void on_stop_signal(int) { stop_asked = 1; }
}  // namespace

void catch_stop_signals() {
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
}

void wait_for_stop_signal() {
    while (!stop_asked) ::usleep(100'000);
}

}  // namespace tidepost::testsupport
