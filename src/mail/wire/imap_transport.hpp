// How the mail clients reach a server: name resolution within a time limit,
// the check that a host resolves to public addresses only, and the
// process-wide transport settings (resolver, time limits, the hosts allowed
// to be local, the bounds of what a server may send). Process-wide so that
// tests can point a host name at loopback and shorten the waits; the
// defaults are the production values. The IMAP connection and the SMTP
// client both dial through `dialable`.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::mail::wire::imap {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // "127.0.0.1:993" or "[::1]:993".
    std::string text() const;
    bool operator==(const SocketAddress& o) const;
};

// Host and port to addresses in the resolver's order, or the resolver's error.
using Resolver = std::function<std::expected<std::vector<SocketAddress>, std::string>(const std::string& host, std::uint16_t port)>;

struct Transport {
    Resolver resolve;  // empty: the system resolver
    std::chrono::milliseconds resolve_timeout{10'000};
    std::chrono::milliseconds connect_timeout{3'000};  // per address
    std::chrono::milliseconds io_timeout{60'000};      // per read or write
    // Host names (as configured, lower case) that may resolve to loopback or
    // private addresses; every other host must resolve to public ones only.
    std::set<std::string, std::less<>> local_hosts;
    // The largest literal the server may announce, and the most data (with
    // a per-response charge for bookkeeping) it may send untagged during
    // one command. Beyond either the connection is dropped.
    std::uint64_t max_literal = 256ull << 20;
    std::uint64_t max_untagged = 1ull << 30;
};

Transport transport();
void set_transport(Transport t);

// True for an address on the public internet: not loopback, private,
// shared, link-local, unspecified, multicast, reserved or documentation
// space, IPv4 seen through IPv6 (mapped, compatible, NAT64, 6to4) included.
bool is_public(const SocketAddress& address);

// The addresses a connection to `host` may dial: resolved within the
// transport's time limit ("[...]" around an address taken off first), and
// refused as a whole when one of them is not public (unless the host is
// one of the transport's local hosts). The refusal names the host only, so
// it reads the same whatever the port. `label` is "IMAP" or "SMTP".
std::expected<std::vector<SocketAddress>, std::string> dialable(const std::string& host, std::uint16_t port,
                                                                std::string_view label);
// The text of `dialable`'s refusal for a host that is not public.
std::string not_public_text(std::string_view label, std::string_view host);

// The system resolver (getaddrinfo), without a time limit of its own.
std::expected<std::vector<SocketAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port);

// A resolver that answers the listed host names (exact, ASCII case ignored)
// with the given numeric address and asks the system for all others.
Resolver resolver_with_overrides(std::map<std::string, std::string> host_to_ip);

}  // namespace tidepost::mail::wire::imap
