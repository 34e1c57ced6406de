#include "support/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tidepost::testsupport {

namespace {

// A TCP socket bound to a loopback port the system picks.
int bound(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no loopback port");
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

std::uint16_t refusing_port() {
    std::uint16_t port = 0;
    ::close(bound(port));  // nothing listens there now
    return port;
}

SilentListener::SilentListener() {
    fd_ = bound(port_);
    ::listen(fd_, 8);
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace tidepost::testsupport
