// Outgoing mail over SMTP: the values that received and sent mail share (the
// address and a mailbox's SMTP connection settings), the check of a
// mailbox's SMTP login, and the sending of one message over the mailbox's
// own server.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One message to send. Header values travel without line breaks: a CR or LF
// inside a subject or a display name becomes a blank when it is written.
struct Outgoing {
    std::string from;  // the sending mailbox's address, written without a name
    std::vector<Address> to;
    std::vector<Address> cc;
    std::vector<Address> bcc;  // envelope only, never a header
    std::string subject;
    std::string text;
    std::optional<std::string> html;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
    std::vector<OutgoingAttachment> attachments;
};

// What made a send fail, as far as the words the user sees go.
enum class SendCause {
    Other,        // no connection, TLS or login, a message that cannot be built, a refusal of no kind below
    TooBig,       // the server refused the message for its size (a 552, or a reply that speaks of size)
    Recipient,    // the server refused one recipient (`SendFailure::recipient`)
    BadReply,     // the server's answer was no proper SMTP reply: malformed, too long, cut off or missing
    MailboxFull,  // a recipient's mailbox is full (status x.2.2); `recipient` names it when the refusal came at RCPT
    Busy,         // a temporary refusal (4xx) at MAIL, RCPT or DATA: the server cannot take the message now
    Rejected,     // the server refused the message itself (554, or a 5.7.x policy status); `reply` holds its words
};

// A failed send: its cause and the text that is recorded and logged.
struct SendFailure {
    SendCause cause = SendCause::Other;
    std::string text;
    std::string recipient;  // the refused recipient as the message names it; empty unless `Recipient` or `MailboxFull` at RCPT
    std::string reply;      // the server's refusing reply line (code and words); empty when no server reply refused
};

// "<" + a new UUID v4 + "@" + the sender's domain (lower-cased, only
// letters, digits, "-" and "." kept; "tidepost-desktop.local" when nothing
// is left) + ">".
std::string new_message_id(std::string_view sender_address);

// Builds the message and sends it over one connection to the configured
// server (TLS as configured, never a plain fallback; 30 s per network
// operation, no limit on the whole exchange). 8-bit content goes only to a
// server whose EHLO answer announced 8BITMIME, with BODY=8BITMIME; to any
// other, an attached mail with 8-bit bytes goes as an .eml file in Base64.
// The failure's text is the client's text followed by the server's last
// reply line, when there was one, or the refused step ("MAIL", "RCPT",
// "DATA") with the server's reply; its cause says which of these it was: a
// full mailbox (status x.2.2), a refused recipient (450, 550, 551 or 553 at
// RCPT), a refusal whose reply speaks of the message's size or is a 552, a
// temporary refusal (4xx), a refusal of the message itself (554 or status
// 5.7.x), or an answer that was no proper reply.
std::expected<void, SendFailure> send(const SmtpConfig& config, const Outgoing& message, std::string_view message_id);

// Opens the SMTP connection, secures it as configured (TLS verified against
// the system store) and logs in, then says QUIT. The error names the failing
// step in our words with the transport's message behind it ("…: …"); a
// server that does not answer NOOP after the login fails too. Host names go
// through the mail transports' resolver (`mail::wire::imap::transport`).
std::expected<void, std::string> verify(const SmtpConfig& config);

}  // namespace tidepost::mail::wire::smtp
