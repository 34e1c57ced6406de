// How the rest of the program sees a mailbox account: its connection
// settings (stored as JSON, never with a password), the server's record of
// it with the opened password, the in-memory form handed to the mail
// transports, and the cache that is the only holder of mailbox passwords
// in the process.
#pragma once

#include "mail/wire/imap_command.hpp"
#include "mail/wire/smtp.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::mail {

// The connection settings of one mailbox. JSON members, in this order:
// "host", "port", "secure", "smtpHost", "smtpPort", "smtpSecurity".
struct ServerSettings {
    std::string host;
    std::uint16_t port = 0;
    bool secure = true;  // true: TLS from the first byte; false: STARTTLS
    std::string smtp_host;
    std::uint16_t smtp_port = 0;
    mail::wire::smtp::SmtpSecurity smtp_security = mail::wire::smtp::SmtpSecurity::Tls;
    // The IMAP login name as the user typed it, when it is not the mailbox
    // address itself (it differs in letter case); empty otherwise. Servers
    // with a case-sensitive user database take only this form.
    std::string login;
    // The authserv-id the receiving server writes on top of the mail it
    // checked ("authservId"); empty when not set. Only its DKIM results
    // can prove a notice of our own platform.
    std::string authserv_id;

    // Reads all six members (each present and of its type, ports within
    // 0..65535, security one of the three exact texts); other members are
    // ignored, except "login" and "authservId", taken when they are texts. The error text says
    // which member was unusable.
    static std::expected<ServerSettings, std::string> from_value(const nlohmann::json& value);

    // The compact JSON object of the six members, and "login" and
    // "authservId" when set.
    nlohmann::json to_value() const;

    // IMAP and SMTP connection settings with the given login and password
    // (callers pass the mailbox address as the user name). IMAP logs in with
    // `login` when set, the address being its second try.
    mail::wire::imap::ImapConfig imap(std::string_view username, std::string_view password) const;
    mail::wire::smtp::SmtpConfig smtp(std::string_view username, std::string_view password) const;

    bool operator==(const ServerSettings&) const = default;
};

struct MailboxAccess;

// One mailbox of the active space as the server lists it, password opened.
struct ServerMailbox {
    std::string id;
    std::string email;                    // trimmed, lower-cased
    std::string status;                   // "pending", "syncing", "connected", "error", "paused" or empty
    std::optional<std::string> password;  // absent when no opened password is available
    nlohmann::json settings;              // the stored settings value

    // The mailbox made ready for the transports, or the text telling the
    // user to reconnect it (unreadable settings first, then no password).
    // The status is not looked at.
    std::expected<MailboxAccess, std::string> access() const;
};

// One mailbox ready for the mail transports. Lives only in memory.
struct MailboxAccess {
    std::string id;
    std::string email;  // also the login name
    ServerSettings settings;
    std::string password;
    std::shared_ptr<const mail::wire::imap::Stop> stop;  // of the job using it; handed to its connections
};

// A logged-in IMAP connection to the mailbox (its address as the login).
mail::wire::imap::Result<mail::wire::imap::Session> connect(const MailboxAccess& mailbox);

// A logged-in connection with the INBOX opened read-write (SELECT).
struct OpenInbox {
    mail::wire::imap::Session session;
    std::uint32_t uid_validity = 0;
};
mail::wire::imap::Result<OpenInbox> open_inbox(const MailboxAccess& mailbox);

// The active space's mailbox list and the server's public sealing key,
// under one lock. Every operation copies in or out, so no caller holds a
// reference into the cache and no lock is held during other work.
class MailboxCache {
public:
    // A copy of the list; empty when not loaded.
    std::vector<ServerMailbox> all() const;
    // The first mailbox whose id equals `id` byte for byte.
    std::optional<ServerMailbox> get(std::string_view id) const;
    // Replaces key and list in one step.
    void store(std::string seal_key, std::vector<ServerMailbox> mailboxes);
    // Drops every mailbox with that id; nothing when not loaded.
    void remove(std::string_view id);
    // Back to not loaded.
    void clear();
    // The sealing key; none when not loaded.
    std::optional<std::string> seal_key() const;

private:
    mutable std::mutex mu_;
    std::optional<std::pair<std::string, std::vector<ServerMailbox>>> loaded_;
};

}  // namespace tidepost::mail
