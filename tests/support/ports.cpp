/*
 * Hands out loopback sockets and ports: bind_loopback does the binding, refusing_port closes the
 * socket again, and SilentListener keeps it listening without ever accepting.
 */
#include "support/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tidepost::testsupport {

int bind_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed sin_port makes the system choose a port, so getsockname has to read back which
    // one it was.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no loopback port");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

std::uint16_t refusing_port() {
    std::uint16_t port = 0;
    ::close(bind_loopback(port));  // nothing listens there now
    return port;
}

SilentListener::SilentListener() {
    fd_ = bind_loopback(port_);
    ::listen(fd_, 8);
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace tidepost::testsupport
