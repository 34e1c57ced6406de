// Outgoing mail over SMTP. For now the values that received and sent mail
// share (the address and a mailbox's SMTP connection settings) and the check
// of a mailbox's SMTP login; the sender itself joins this module.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::mail::wire::smtp {

// One mailbox of an address header: `address` trimmed and lower-cased,
// `name` the display name trimmed with its case kept ("" when there is none).
struct Address {
    std::string name;
    std::string address;

    bool operator==(const Address&) const = default;
};

// How the SMTP connection is secured: TLS from the first byte ("tls"),
// upgraded after the greeting ("starttls") or plain ("none").
enum class SmtpSecurity { Tls, StartTls, None };

// The JSON text of a security value: "tls", "starttls" or "none".
std::string_view security_name(SmtpSecurity s);

// The value of one of the three texts, compared exactly; none otherwise.
std::optional<SmtpSecurity> security_from_name(std::string_view text);

// Everything needed to open and log in to one mailbox's SMTP server.
struct SmtpConfig {
    std::string host;
    std::string username;
    std::string password;
    std::uint16_t port = 0;
    SmtpSecurity security = SmtpSecurity::Tls;
};

// One attached or inline part of an outgoing message.
struct OutgoingAttachment {
    std::string filename;                   // of an attachment; unused for inline parts
    std::string content_type;               // e.g. "image/png"
    std::optional<std::string> content_id;  // without angle brackets; present: the part is inline
    std::string bytes;
};

// Opens the SMTP connection, secures it as configured (TLS verified against
// the system store) and logs in, then says QUIT. The error names the failing
// step in our words with the transport's message behind it ("…: …"). Host
// names go through the mail transports' resolver (`mail::wire::imap::transport`).
std::expected<void, std::string> verify(const SmtpConfig& config);

}  // namespace tidepost::mail::wire::smtp
