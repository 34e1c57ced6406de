/*
 * Turns a mailbox's JSON settings into typed ones, opens IMAP sessions with them, and keeps the
 * loaded mailboxes in memory. A `ServerMailbox` becomes usable through `access()`, which needs
 * complete settings and a password; `connect` and `open_inbox` then work from that `MailboxAccess`
 * alone. `MailboxCache` guards its list and seal key with one mutex and hands out copies, so
 * callers hold no lock while they use them.
 */
#include "mail/mailbox.hpp"

#include "core/util.hpp"
#include "mail/wire/imap_mailbox.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace tidepost::mail {

namespace {

// The key has to be present, since `at` throws otherwise; `from_value` checks that first.
std::expected<std::uint16_t, std::string> port_member(const nlohmann::json& v, const char* key) {
    const auto& m = v.at(key);
    // The range is tested before the cast, which would turn 65536 into 0. JSON values built from a
    // signed C++ integer are not of the unsigned kind, hence the second test; a fraction such as
    // 993.0 fails both.
    if (m.is_number_unsigned() && m.get<std::uint64_t>() <= 65535) return static_cast<std::uint16_t>(m.get<std::uint64_t>());
    if (m.is_number_integer() && m.get<std::int64_t>() >= 0 && m.get<std::int64_t>() <= 65535) {
        return static_cast<std::uint16_t>(m.get<std::int64_t>());
    }
    return std::unexpected(fmt::format("\"{}\" is not a port number", key));
}

}  // namespace

std::expected<ServerSettings, std::string> ServerSettings::from_value(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected("settings are not an object");
    // With every required key known to exist, the `at` calls below can't throw. A key holding null
    // passes here and is refused by its type check.
    for (const char* key : {"host", "port", "secure", "smtpHost", "smtpPort", "smtpSecurity"}) {
        if (!value.contains(key)) return std::unexpected(fmt::format("\"{}\" is missing", key));
    }
    ServerSettings s;
    if (!value.at("host").is_string()) return std::unexpected("\"host\" is not a string");
    s.host = value.at("host").get<std::string>();
    auto port = port_member(value, "port");
    if (!port) return std::unexpected(port.error());
    s.port = *port;
    if (!value.at("secure").is_boolean()) return std::unexpected("\"secure\" is not true or false");
    s.secure = value.at("secure").get<bool>();
    if (!value.at("smtpHost").is_string()) return std::unexpected("\"smtpHost\" is not a string");
    s.smtp_host = value.at("smtpHost").get<std::string>();
    auto smtp_port = port_member(value, "smtpPort");
    if (!smtp_port) return std::unexpected(smtp_port.error());
    s.smtp_port = *smtp_port;
    const auto& sec = value.at("smtpSecurity");
    // A value that isn't text becomes nullopt and so shares the error of an unknown name.
    auto security = sec.is_string() ? mail::wire::smtp::security_from_name(sec.get_ref<const std::string&>()) : std::nullopt;
    if (!security) return std::unexpected("\"smtpSecurity\" is not tls, starttls or none");
    s.smtp_security = *security;
    // Optional members: one that is absent or of the wrong type leaves the field at its default
    // and doesn't fail the parse.
    if (auto it = value.find("login"); it != value.end() && it->is_string()) s.login = it->get<std::string>();
    if (auto it = value.find("authservId"); it != value.end() && it->is_string())
        s.authserv_id = std::string(core::util::trim(it->get_ref<const std::string&>()));
    return s;
}

nlohmann::json ServerSettings::to_value() const {
    nlohmann::json v = nlohmann::json::object();
    v["host"] = host;
    v["port"] = port;
    v["secure"] = secure;
    v["smtpHost"] = smtp_host;
    v["smtpPort"] = smtp_port;
    v["smtpSecurity"] = std::string(mail::wire::smtp::security_name(smtp_security));
    // Empty optional fields are omitted, and `from_value` reads a missing key back as the same
    // empty default.
    if (!login.empty()) v["login"] = login;
    if (!authserv_id.empty()) v["authservId"] = authserv_id;
    return v;
}

mail::wire::imap::ImapConfig ServerSettings::imap(std::string_view username, std::string_view password) const {
    mail::wire::imap::ImapConfig config{host, std::string(username), std::string(password), port, secure};
    if (!login.empty() && login != username) {
        config.username = login;
        config.login_fallback = std::string(username);
    }
    return config;
}

mail::wire::smtp::SmtpConfig ServerSettings::smtp(std::string_view username, std::string_view password) const {
    return mail::wire::smtp::SmtpConfig{smtp_host, std::string(username), std::string(password), smtp_port, smtp_security};
}

std::expected<MailboxAccess, std::string> ServerMailbox::access() const {
    auto parsed = ServerSettings::from_value(settings);
    // The parser's detailed reason is dropped in favour of a message that tells the user to
    // reconnect the mailbox.
    if (!parsed) return std::unexpected(fmt::format("{} 的服务器设置不完整，请在“邮箱管理”里重新连接", email));
    if (!password) return std::unexpected(fmt::format("{} 还没有保存密码，请在“邮箱管理”里重新连接", email));
    return MailboxAccess{id, email, *parsed, *password};
}

mail::wire::imap::Result<mail::wire::imap::Session> connect(const MailboxAccess& mailbox) {
    auto config = mailbox.settings.imap(mailbox.email, mailbox.password);
    // `imap()` knows only the settings and credentials, so the caller's stop setting has to be
    // added before connecting.
    config.stop = mailbox.stop;
    return mail::wire::imap::connect(config);
}

mail::wire::imap::Result<OpenInbox> open_inbox(const MailboxAccess& mailbox) {
    auto session = connect(mailbox);
    if (!session) return std::unexpected(session.error());
    auto validity = mail::wire::imap::select_inbox(*session);
    if (!validity) return std::unexpected(validity.error());
    return OpenInbox{std::move(*session), *validity};
}

std::vector<ServerMailbox> MailboxCache::all() const {
    std::lock_guard lock(mu_);
    // An empty list can mean nothing loaded or no mailboxes; `seal_key()` tells the two apart.
    return loaded_ ? loaded_->second : std::vector<ServerMailbox>{};
}

std::optional<ServerMailbox> MailboxCache::get(std::string_view id) const {
    std::lock_guard lock(mu_);
    if (!loaded_) return std::nullopt;
    for (const auto& m : loaded_->second) {
        if (m.id == id) return m;
    }
    return std::nullopt;
}

void MailboxCache::store(std::string seal_key, std::vector<ServerMailbox> mailboxes) {
    // Key and list are replaced as one pair under the lock, so a reader can't meet a new list with
    // an old key.
    std::pair<std::string, std::vector<ServerMailbox>> next{std::move(seal_key), std::move(mailboxes)};
    std::lock_guard lock(mu_);
    loaded_ = std::move(next);
}

void MailboxCache::remove(std::string_view id) {
    std::lock_guard lock(mu_);
    if (!loaded_) return;
    // Removing the last mailbox leaves an empty list that still counts as loaded, with its seal
    // key kept; only `clear` returns to the unloaded state.
    std::erase_if(loaded_->second, [&](const ServerMailbox& m) { return m.id == id; });
}

void MailboxCache::clear() {
    std::optional<std::pair<std::string, std::vector<ServerMailbox>>> old;
    {
        std::lock_guard lock(mu_);
        old.swap(loaded_);
    }
    // the old list (with its passwords) is freed outside the lock
}

std::optional<std::string> MailboxCache::seal_key() const {
    std::lock_guard lock(mu_);
    if (!loaded_) return std::nullopt;
    return loaded_->first;
}

}  // namespace tidepost::mail
