// The listening sockets are found among the process's open descriptors
// (/proc/self/fd): every one the system marks as accepting connections,
// with the address it is bound to. No listener registers itself, so none
// can be forgotten.
#include "outgoing/own_listeners.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace tidepost::outgoing::own_listeners {

namespace {

// An IPv4 or IPv6 endpoint, IPv4 in its mapped IPv6 form.
struct Endpoint {
    // Bytes in network order; an IPv4 address takes the last four, after ten zeros and two bytes
    // of 0xFF.
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;
};

std::optional<Endpoint> endpoint(const sockaddr* address, socklen_t length) {
    if (!address) return std::nullopt;
    Endpoint e;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        e.ip[10] = e.ip[11] = 0xFF;
        std::memcpy(e.ip.data() + 12, &a->sin_addr, 4);
        e.port = ntohs(a->sin_port);
        return e;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        std::memcpy(e.ip.data(), &a->sin6_addr, 16);
        e.port = ntohs(a->sin6_port);
        return e;
    }
    return std::nullopt;
}

bool mapped_v4(const Endpoint& e) {
    return std::all_of(e.ip.begin(), e.ip.begin() + 10, [](auto b) { return b == 0; }) && e.ip[10] == 0xFF && e.ip[11] == 0xFF;
}

bool unspecified(const Endpoint& e) {
    if (mapped_v4(e)) return std::all_of(e.ip.begin() + 12, e.ip.end(), [](auto b) { return b == 0; });
    return std::all_of(e.ip.begin(), e.ip.end(), [](auto b) { return b == 0; });
}

bool loopback(const Endpoint& e) {
    if (mapped_v4(e)) return e.ip[12] == 127;
    return std::all_of(e.ip.begin(), e.ip.begin() + 15, [](auto b) { return b == 0; }) && e.ip[15] == 1;
}

// The addresses of this computer's interfaces.
bool an_address_here(const Endpoint& target) {
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed, the answer is "not here".
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (auto* i = list; i && !found; i = i->ifa_next) {
        // An interface entry may come without an address.
        if (!i->ifa_addr) continue;
        // Entries of other families get the IPv6 length as well, but `endpoint` turns them away by
        // family.
        const socklen_t length = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (auto e = endpoint(i->ifa_addr, length)) found = e->ip == target.ip;
    }
    ::freeifaddrs(list);
    return found;
}

std::vector<Endpoint> listening() {
    std::vector<Endpoint> out;
    std::error_code ec;
    // An error while opening or advancing ends the walk, and the sockets found so far are
    // returned.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd < 0) continue;
        int accepting = 0;
        socklen_t size = sizeof accepting;
        // Fails for descriptors that are not sockets, such as plain files, and gives zero for
        // connected sockets; both are skipped.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0 || !accepting) continue;
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) continue;
        // A listening Unix domain socket drops out here, as it has no IP address.
        if (auto e = endpoint(reinterpret_cast<const sockaddr*>(&bound), length)) out.push_back(*e);
    }
    return out;
}

}  // namespace

bool reaches(const sockaddr* address, socklen_t length) {
    const auto target = endpoint(address, length);
    if (!target) return false;
    std::optional<bool> here;  // asked of the interfaces once, when needed
    for (const auto& l : listening()) {
        if (l.port != target->port) continue;
        if (l.ip == target->ip) return true;
        if (unspecified(*target) && (loopback(l) || unspecified(l))) return true;
        if (unspecified(l)) {
            if (loopback(*target) || unspecified(*target)) return true;
            if (!here) here = an_address_here(*target);
            if (*here) return true;
        }
    }
    return false;
}

}  // namespace tidepost::outgoing::own_listeners
