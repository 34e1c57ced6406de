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

// What the receiving server takes: 7-bit lines only, or 8-bit ones too
// because it announced 8BITMIME (RFC 6152). A message with 8-bit content
// may go only to the second, and its MAIL FROM then says BODY=8BITMIME;
// for the first, an attached mail with 8-bit bytes goes as an .eml file.
enum class Transport8Bit { No, Yes };

struct BuiltMessage {
    std::string bytes;
    std::string mail_from;
    std::vector<std::string> rcpt_to;  // To, Cc, Bcc in order
    bool eight_bit = false;            // holds 8-bit content: BODY=8BITMIME
};

std::expected<BuiltMessage, std::string> build_message(const Outgoing& message, std::string_view message_id,
                                                       Transport8Bit server = Transport8Bit::No);

// The same message as it is sent, without a copy of its files: the
// message's own text in pieces, and between two pieces a file of the
// message (the Outgoing's bytes, which must outlive this) that goes in
// Base64 lines, encoded as it is sent. Its size is known before.
struct StreamedMessage {
    std::vector<std::string> text;          // one more than `files`
    std::vector<std::string_view> files;    // each between text[i] and text[i + 1]
    std::string mail_from;
    std::vector<std::string> rcpt_to;       // To, Cc, Bcc in order
    bool eight_bit = false;                 // holds 8-bit content: BODY=8BITMIME
    std::size_t size() const;
};
std::expected<StreamedMessage, std::string> stream_message(const Outgoing& message, std::string_view message_id,
                                                           Transport8Bit server = Transport8Bit::No);

// Base64 of `bytes` as a message carries it: lines of 76 characters (57
// bytes), the last one shorter, each ending in CRLF. `base64_lines_size`
// is its length; `append_base64_lines` appends the lines of `bytes`, which
// must be whole lines (a multiple of 57 bytes) unless it is the file's end.
std::size_t base64_lines_size(std::size_t bytes);
void append_base64_lines(std::string& out, std::string_view bytes);
inline constexpr std::size_t kBase64LineBytes = 57;

}  // namespace tidepost::mail::wire::smtp
