// The anchors' mail server as a mailbox the benchmarks pull from, named by
// the environment bench/pull_anchor.py sets (TIDEPOST_PULL_HOST, _PORT,
// _USER, _PASSWORD_FILE); nothing when it is not set.
#pragma once

#include "mail/mailbox.hpp"
#include "mail/wire/imap_transport.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace tidepost::bench {

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline std::optional<mail::MailboxAccess> anchor_mailbox(std::string id) {
    if (env("TIDEPOST_PULL_HOST").empty() || env("TIDEPOST_PULL_PORT").empty()) return std::nullopt;
    std::ifstream in(env("TIDEPOST_PULL_PASSWORD_FILE"));
    std::string password;
    if (!std::getline(in, password)) return std::nullopt;
    // the anchor server answers on loopback, which mail servers may not
    auto transport = mail::wire::imap::transport();
    transport.local_hosts.insert(env("TIDEPOST_PULL_HOST"));
    mail::wire::imap::set_transport(transport);
    mail::MailboxAccess m;
    m.id = std::move(id);
    m.email = env("TIDEPOST_PULL_USER") + "@bench.invalid";
    m.password = password;
    m.settings.host = env("TIDEPOST_PULL_HOST");
    m.settings.port = static_cast<std::uint16_t>(std::stoi(env("TIDEPOST_PULL_PORT")));
    m.settings.secure = true;
    m.settings.login = env("TIDEPOST_PULL_USER");
    return m;
}

}  // namespace tidepost::bench
