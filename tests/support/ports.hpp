// Loopback ports for connection failures: one nobody listens on (connecting
// is refused at once) and one that takes connections but never says a word;
// and the socket the test servers here listen on.
#pragma once

#include <cstdint>

namespace tidepost::testsupport {

// A TCP socket (close-on-exec) bound to a loopback port the system picks,
// not listening yet; throws when there is none.
int bind_loopback(std::uint16_t& port);

// A loopback port that was free a moment ago; nothing listens there.
std::uint16_t refusing_port();

// A loopback listener that never accepts: connections wait in its backlog,
// so a client waits for a greeting until its own time-out.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tidepost::testsupport
