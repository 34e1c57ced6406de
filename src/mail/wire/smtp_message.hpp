// The MIME form of one outgoing message: the bytes that go over SMTP (CRLF
// line ends, text parts encoded so that no line is longer than 998 bytes,
// no Bcc header) and the envelope taken from From, To, Cc and Bcc.
#pragma once

#include "mail/wire/smtp.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::mail::wire::smtp {

// One mailbox as the message builder reads it: the display name (none when
// blank) and the parsed address.
struct Mailbox {
    std::optional<std::string> name;
    std::string address;
};

// Parses `address.address` exactly as given; the error is "邮箱地址无效："
// followed by the address and the parser's reason.
std::expected<Mailbox, std::string> mailbox(const Address& address);

// A header value on one line: every CR and LF becomes a blank.
std::string one_line(std::string_view text);
// The text with every CR and LF removed.
std::string without_line_breaks(std::string_view text);

// How an attached mail (message/rfc822) travels. RFC 2046 allows such a
// part only 7bit, 8bit or binary, so it goes as the lines it is when they
// can cross SMTP unchanged: no line over 998 bytes, no NUL, no CR outside
// a CRLF, and not CRLF and bare LF mixed (bare LF alone becomes CRLF, as
// every line of a message does). Anything else goes as an opaque file:
// application/octet-stream in Base64, named ".eml", byte for byte.
enum class AttachedMailForm { SevenBit, EightBit, Opaque };
inline constexpr std::size_t kMaxLineBytes = 998;
AttachedMailForm attached_mail_form(std::string_view bytes);

struct BuiltMessage {
    std::string bytes;
    std::string mail_from;
    std::vector<std::string> rcpt_to;  // To, Cc, Bcc in order
};

std::expected<BuiltMessage, std::string> build_message(const Outgoing& message, std::string_view message_id);

}  // namespace tidepost::mail::wire::smtp
