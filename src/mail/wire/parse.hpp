// Reading received messages: turns the raw RFC 5322 bytes of one message (as
// fetched over IMAP and kept in `email_messages.raw`) into our own record of
// it, and answers narrower questions about a raw message (one attachment's
// bytes, inline images, a preview text, whether a header is present).
//
// The MIME tree is read by GMime; which parts count as the text body, the
// HTML body and the attachments is decided by our own walk below, so a stored
// attachment index keeps addressing the same part whatever the library
// version. Character sets: a declared charset first (a GB2312/GBK label is
// read as GB18030), then UTF-8, then GB18030.
//
// Imperfect mail is read the way mature readers show it: a Content-Type
// without a subtype (or unreadable) is plain text in the charset it names;
// a header block that ends without a blank line ends at the first line that
// is no header, and text without any header block is all body; a text part
// marked inline with a file name stays a file but is the body when there
// is no other; a From without a domain keeps its local part as the address.
// Well-formed mail is read exactly as before, so stored attachment indexes
// keep their parts.
//
// Every call parses the bytes anew; nothing is cached. Nothing here fails
// loudly: bytes the parser rejects give an absent or empty answer.
#pragma once

#include "mail/wire/smtp.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GMimeObject GMimeObject;

namespace tidepost::mail::wire::parse {

// One attachment part of a message.
struct ParsedAttachment {
    std::string name;                       // file name, or "attachment-<index+1>.<ext>"
    std::string content_type;               // "type/subtype" lower-cased
    std::optional<std::string> content_id;  // trimmed, lower-cased, without "<>"
    std::uint32_t index = 0;                // position among the message's attachments
    std::uint64_t size = 0;                 // decoded length in bytes
    bool is_inline = false;                 // shown inside the body rather than offered as a file

    bool operator==(const ParsedAttachment&) const = default;
};

// One parsed message.
struct ParsedEmail {
    std::string subject;  // decoded and trimmed; "" without a Subject
    std::optional<mail::wire::smtp::Address> from;  // an address may be a bare local part (no "@")
    std::vector<mail::wire::smtp::Address> to, cc, bcc, reply_to;
    std::optional<std::string> message_id;   // "<id>"
    std::optional<std::string> in_reply_to;  // first identifier, "<id>"
    std::optional<std::string> references;   // every identifier "<id>", joined by one blank
    std::optional<std::chrono::sys_seconds> date;
    std::string body_text;  // first plain-text body; the HTML body as text when there is none
    std::optional<std::string> body_html;
    std::vector<ParsedAttachment> attachments;

    bool operator==(const ParsedEmail&) const = default;
};

// One attachment part as its message declares it, for the readers of
// attached mail.
struct DeclaredPart {
    std::optional<std::string> file_name;    // the part's own name; none when it has none
    std::optional<std::string> disposition;  // the disposition type lower-cased; none without the header
    std::string content_type;                // "type/subtype" as declared; "" without a Content-Type
    std::string content;                     // the decoded bytes
};

// A message attached to another, read for its text: the record, the Date
// header's own offset from UTC, whether `body_text` comes from a text part
// (not from the HTML body), and every attachment part with its contents.
struct AttachedMail {
    ParsedEmail email;
    std::optional<int> utc_offset_minutes;
    bool text_body = true;
    std::vector<DeclaredPart> parts;
};

// Initialises GMime once for the process (thread-safe, idempotent). The
// calls below do it themselves; other modules that use GMime call it first.
void init();

// The parsed record; nothing when the parser cannot read the bytes.
std::optional<ParsedEmail> parse(std::string_view raw);

// The message read for the readers of attached mail; nothing when the
// parser cannot read the bytes.
std::optional<AttachedMail> attached_mail(std::string_view raw);

// The text with every run of white space made one blank, cut to its first
// 200 characters (code points).
std::string preview(std::string_view text);

// The decoded bytes of attachment `index`; nothing when the message cannot be
// parsed or has no such attachment.
std::optional<std::string> attachment(std::string_view raw, std::size_t index);

// The decoded bytes of every attachment in attachment order; empty when the
// message cannot be parsed.
std::vector<std::string> attachment_contents(std::string_view raw);

// Inline images as "data:<type>;base64,..." keyed by normalised content id
// (a later part with the same id wins); empty when the message cannot be parsed.
std::map<std::string, std::string> cid_sources(std::string_view raw);

// True when the header block (up to the first blank line) holds a field
// named `name` (ASCII case ignored) with a non-blank value. Reads the raw
// header block only; never builds the MIME tree.
bool has_header(std::string_view raw, std::string_view name);

// Every field of the header block, top first: its name lower-cased, its
// value unfolded (a line break before white space dropped) and otherwise as
// written. Lines that are no field are skipped. Reads the raw header block
// only.
struct HeaderField {
    std::string name;
    std::string value;
};
std::vector<HeaderField> header_fields(std::string_view raw);

// The values of every field named `name` (ASCII case ignored) in the header
// block, top first, as `header_fields` gives them.
std::vector<std::string> header_values(std::string_view raw, std::string_view name);

// The content type of a part: "type/subtype" (or "type" when no subtype is
// named), lower-cased; "application/octet-stream" without a Content-Type.
std::string content_type(GMimeObject* part);

// The part's trimmed file name, or "attachment-<index+1>.<ext>" where ext is
// the subtype of `content_type` ("bin" when it has none).
std::string attachment_name(GMimeObject* part, std::size_t index, std::string_view content_type);

// An identifier trimmed, stripped of all leading "<" and trailing ">", and
// wrapped in one pair: "<<a@b>>" and " a@b " both give "<a@b>".
std::string bracketed(std::string_view id);

// The mailboxes of one raw address header value (encoded words allowed), in
// order, group members included; those whose address lacks "@" are dropped.
std::vector<mail::wire::smtp::Address> addresses(std::string_view raw_value);

}  // namespace tidepost::mail::wire::parse
