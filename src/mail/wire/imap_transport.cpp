/*
 * Turns a host name into the list of socket addresses that a mail client may dial. dialable takes
 * a copy of the shared settings, resolves the name on a detached thread with a time limit, and
 * passes each result through is_public unless the host is listed as local. One refused address
 * rejects the whole list, so a caller gets either the full list or an error text. The settings are
 * the state shared across calls, and both reads and writes of them go through one mutex.
 */
#include "mail/wire/imap_transport.hpp"

#include "core/util.hpp"
#include "mail/wire/imap_text.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace tidepost::mail::wire::imap {

using namespace detail;

namespace {
std::mutex g_transport_mu;
// Hold g_transport_mu while using the returned reference. The function-local static is built on
// first use, so other static initialisers may call in early.
Transport& transport_slot() {
    static Transport t;
    return t;
}
}  // namespace

// Returns a copy made under the lock, so a later set_transport does not change the settings of a
// caller that is already working with them.
Transport transport() {
    std::lock_guard lock(g_transport_mu);
    return transport_slot();
}

void set_transport(Transport t) {
    std::lock_guard lock(g_transport_mu);
    transport_slot() = std::move(t);
}

std::string SocketAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        return fmt::format("{}:{}", buf, ntohs(a->sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
    }
    return "(unknown address)";
}

// Compares IPv4 and IPv6 field by field rather than as raw bytes, so padding such as sin_zero
// cannot make equal addresses differ. For IPv6 the flow info and scope id count too: the same
// link-local address on two interfaces is two addresses.
bool SocketAddress::operator==(const SocketAddress& o) const {
    if (storage.ss_family != o.storage.ss_family) return false;
    if (storage.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&o.storage);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (storage.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&o.storage);
        return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0 &&
               a->sin6_flowinfo == b->sin6_flowinfo && a->sin6_scope_id == b->sin6_scope_id;
    }
    // Other families have no known layout here, so both the stored length and that many bytes must
    // match.
    return length == o.length && std::memcmp(&storage, &o.storage, length) == 0;
}

std::expected<std::vector<SocketAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    // EAI_SYSTEM means the real reason is in errno, so it has to be read before another call
    // overwrites it.
    if (rc != 0) return std::unexpected(rc == EAI_SYSTEM ? errno_text(errno) : std::string(gai_strerror(rc)));
    std::vector<SocketAddress> out;
    for (auto* ai = res; ai; ai = ai->ai_next) {
        // An entry larger than sockaddr_storage would overrun the copy below.
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        // Drops repeats but keeps the first occurrence in place, so the resolver's order of
        // preference survives.
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    freeaddrinfo(res);
    return out;
}

Resolver resolver_with_overrides(std::map<std::string, std::string> host_to_ip) {
    return [map = std::move(host_to_ip)](const std::string& host, std::uint16_t port)
               -> std::expected<std::vector<SocketAddress>, std::string> {
        // Scans the whole map instead of using find, because the map's own ordering is
        // case-sensitive while host names are not.
        for (const auto& [name, ip] : map) {
            if (!iequals(name, host)) continue;
            SocketAddress a;
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
            // The address is tried as IPv4 first, then IPv6. The family, port and length are
            // filled in only after a parse succeeds, and the remaining fields stay zero from the
            // initialiser.
            if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
                v4->sin_family = AF_INET;
                v4->sin_port = htons(port);
                a.length = sizeof(sockaddr_in);
            } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
                v6->sin6_family = AF_INET6;
                v6->sin6_port = htons(port);
                a.length = sizeof(sockaddr_in6);
            } else {
                return std::unexpected(fmt::format("{} is not a numeric address", ip));
            }
            return std::vector<SocketAddress>{a};
        }
        return system_resolve(host, port);
    };
}

namespace {

// The system resolver cannot be interrupted, so it runs on a thread of its
// own and we stop waiting after the limit; a hung lookup then only costs
// that thread, never the caller.
std::expected<std::vector<SocketAddress>, std::string> resolve_limited(const Transport& t, const std::string& host,
                                                                       std::uint16_t port) {
    // Shared by the waiting caller and the lookup thread. Each holds a shared_ptr, so whichever
    // finishes last frees it; after a timeout that is the thread. mu guards done and result.
    struct Pending {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::expected<std::vector<SocketAddress>, std::string> result;
    };
    auto pending = std::make_shared<Pending>();
    Resolver resolve = t.resolve ? t.resolve : Resolver(system_resolve);
    try {
        // Everything is captured by value because the thread may outlive this call and its
        // arguments.
        std::thread([pending, resolve, host, port] {
            std::expected<std::vector<SocketAddress>, std::string> r;
            // An exception that left the thread function would end the process, so it is turned
            // into an error result.
            try {
                r = resolve(host, port);
            } catch (const std::exception& e) {
                r = std::unexpected(std::string(e.what()));
            }
            std::lock_guard lock(pending->mu);
            pending->result = std::move(r);
            pending->done = true;
            pending->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    std::unique_lock lock(pending->mu);
    // The predicate covers a lookup that finished before the wait began, as well as spurious
    // wakeups.
    if (!pending->cv.wait_for(lock, t.resolve_timeout, [&] { return pending->done; })) {
        return std::unexpected(fmt::format("{}内没有结果", span_text(t.resolve_timeout)));
    }
    return std::move(pending->result);
}

bool public_v4(std::uint32_t a) {  // host byte order
    auto in = [a](std::uint32_t net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
             in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) || in(0xC0A80000, 16) || in(0xC6120000, 15) ||
             in(0xC6336400, 24) || in(0xCB007100, 24) || in(0xE0000000, 4) || in(0xF0000000, 4));
}

std::uint32_t v4_at(const unsigned char* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

}  // namespace

// IPv6 forms that carry an IPv4 address are judged by that inner address, so 2002:7f00:1:: is
// refused as 127.0.0.1. Families other than IPv4 and IPv6 count as not public.
bool is_public(const SocketAddress& address) {
    if (address.storage.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
        return public_v4(ntohl(a->sin_addr.s_addr));
    }
    if (address.storage.ss_family != AF_INET6) return false;
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr.s6_addr;
    auto zero = [b](int from, int to) { return std::all_of(b + from, b + to, [](unsigned char c) { return c == 0; }); };
    if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return public_v4(v4_at(b + 12));  // ::ffff:a.b.c.d
    if (zero(0, 12)) return false;                                                      // ::, ::1, ::a.b.c.d
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) return public_v4(v4_at(b + 12));  // 64:ff9b::/96
    if (b[0] == 0x20 && b[1] == 0x02) return public_v4(v4_at(b + 2));                   // 2002::/16
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;     // documentation
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;     // Teredo
    if ((b[0] & 0xFE) == 0xFC) return false;                                            // unique local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;                            // link-local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;                            // site-local
    if (b[0] == 0xFF) return false;                                                     // multicast
    return true;
}

std::string not_public_text(std::string_view label, std::string_view host) {
    return fmt::format("{} 服务器 {} 指向本机或内网地址，不能连接", label, host);
}

std::expected<std::vector<SocketAddress>, std::string> dialable(const std::string& host, std::uint16_t port,
                                                                std::string_view label) {
    const Transport tr = transport();
    std::string name = host;
    // Brackets are removed for the lookup only: "[::1]" resolves as "::1", while the error texts
    // and the local host check below use the host as given.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    auto resolved = resolve_limited(tr, name, port);
    if (!resolved) return std::unexpected(fmt::format("解析 {} 服务器 {} 失败: {}", label, host, resolved.error()));
    if (tr.local_hosts.contains(core::util::to_lower(host))) return resolved;
    // Checked before any address is dialled: a private address is refused
    // the same way whether something listens there or not.
    for (const auto& a : *resolved)
        if (!is_public(a)) return std::unexpected(not_public_text(label, host));
    return resolved;
}

}  // namespace tidepost::mail::wire::imap
