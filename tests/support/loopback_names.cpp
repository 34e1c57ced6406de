/*
 * Collects names in a map that outlives the call and reinstalls the transport with a resolver
 * built from all of them, its other settings kept.
 */
#include "support/loopback_names.hpp"

#include "mail/wire/imap_transport.hpp"

#include <map>
#include <mutex>

namespace tidepost::testsupport {

void point_at_loopback(const std::string& host) {
    static std::mutex mu;
    static std::map<std::string, std::string> names;
    std::lock_guard lock(mu);
    names[host] = "127.0.0.1";
    auto t = mail::wire::imap::transport();
    t.resolve = mail::wire::imap::resolver_with_overrides(names);
    t.local_hosts.insert(host);
    mail::wire::imap::set_transport(std::move(t));
}

}  // namespace tidepost::testsupport
