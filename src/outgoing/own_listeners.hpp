// The program's own listening sockets, as the system reports them: the
// image proxy must never connect to one of them, whatever name or number
// leads there (the headless shell serves the local API on loopback, and a
// mail may name "localhost" with its port).
#pragma once

#include <sys/socket.h>

namespace tidepost::outgoing::own_listeners {

// Whether a TCP connection to `address` would reach a socket this process
// listens on: the same port, and the same address, or a listener on every
// address ("0.0.0.0", "::") and an address of this computer, or the
// unspecified address (which reaches this computer). IPv4 and its IPv6
// mapped form count as one address. Read afresh on every call.
bool reaches(const sockaddr* address, socklen_t length);

}  // namespace tidepost::outgoing::own_listeners
