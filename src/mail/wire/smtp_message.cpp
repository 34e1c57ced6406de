/*
 * Turns an outgoing message into the MIME text that goes over SMTP and the envelope addresses that
 * go with it, using GMime. stream_message does the work: it checks each address through mailbox(),
 * sets the headers, nests text, inline and attached parts, and writes the message once with short
 * placeholders where Base64 files belong. It then cuts the written text at those placeholders, so
 * the files stay as views into the caller's message. build_message joins the same pieces into one
 * string, encoding the files between them. The line checks and Base64 helpers keep the sizes and
 * line lengths exact.
 */
#include "mail/wire/smtp_message.hpp"

#include "core/base64.hpp"
#include "core/util.hpp"
#include "mail/wire/gobject_ref.hpp"
#include "mail/wire/parse.hpp"

#include <fmt/core.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <memory>

namespace tidepost::mail::wire::smtp {

namespace {

using wire::Ref;

// Line ends as "\n" inside; the writer turns each into CRLF.
std::string unix_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    core::util::append_unix_lines(out, text);
    return out;
}

// The memory stream copies `bytes` and the wrapper holds its own reference to the stream, so the
// caller's buffer may go as soon as this returns. The encoding given here says the bytes are still
// raw; the transfer encoding is chosen later on the part. The caller owns the result.
GMimeDataWrapper* wrapper(std::string_view bytes) {
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    return g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT);
}

// Returns a new reference that the caller has to own; stream_message keeps it in a Ref while the
// multipart takes a reference of its own.
GMimeObject* text_part(const char* subtype, std::string_view text) {
    auto* part = g_mime_text_part_new_with_subtype(subtype);
    const auto body = unix_lines(text);
    Ref<GMimeDataWrapper> content(wrapper(body));
    g_mime_part_set_content(GMIME_PART(part), content.get());
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
    // 7-bit lines of at most 998 bytes go as they are; anything else as
    // quoted-printable (or Base64 when that is shorter), whose lines are short
    g_mime_part_set_content_encoding(GMIME_PART(part),
                                     g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
    return GMIME_OBJECT(part);
}

// `placeholder`, when given, is the part's content in place of the file's
// bytes if the file goes in Base64 and is not empty (the bytes then go into
// the message as it is sent); `placed` says whether it was used, and
// `eight_bit` is set when the part goes as 8bit.
GMimeObject* attachment_part(const OutgoingAttachment& a, std::string_view placeholder, Transport8Bit server, bool& placed,
                             bool& eight_bit) {
    // `media` and `sub` point into `type`, so it has to live until the part is created. A type
    // that yields no media type or subtype counts as untyped and goes as application/octet-stream.
    Ref<GMimeContentType> type(g_mime_content_type_parse(nullptr, one_line(a.content_type).c_str()));
    const char* media = type ? g_mime_content_type_get_media_type(type.get()) : nullptr;
    const char* sub = type ? g_mime_content_type_get_media_subtype(type.get()) : nullptr;
    const bool typed = media && *media && sub && *sub;
    const bool mail = typed && g_ascii_strcasecmp(media, "message") == 0 && g_ascii_strcasecmp(sub, "rfc822") == 0;
    // Opaque is also the value for files that are no mail. The tests below therefore ask for
    // `mail` as well: an image/png keeps its type, while only an opaque mail loses message/rfc822.
    auto form = mail ? attached_mail_form(a.bytes) : AttachedMailForm::Opaque;
    // 8-bit lines only to a server that takes them
    if (form == AttachedMailForm::EightBit && server != Transport8Bit::Yes) form = AttachedMailForm::Opaque;
    if (form == AttachedMailForm::EightBit) eight_bit = true;
    GMimePart* part = !typed || (mail && form == AttachedMailForm::Opaque) ? g_mime_part_new_with_type("application", "octet-stream")
                                                                          : g_mime_part_new_with_type(media, sub);
    const bool base64 = !mail || form == AttachedMailForm::Opaque;
    // Only Base64 content can be swapped, because the placeholder is later searched for in its
    // Base64 form. An empty file has no Base64 line to stand in for, and a mail sent as plain
    // lines has to be in the message itself for GMime to write it.
    placed = base64 && !placeholder.empty() && !a.bytes.empty();
    Ref<GMimeDataWrapper> content(wrapper(placed ? placeholder : std::string_view(a.bytes)));
    g_mime_part_set_content(part, content.get());
    // An attached mail travels as the lines it is (RFC 2046 allows it no
    // other encoding); everything else, and a mail whose lines cannot
    // travel so, as Base64, byte for byte.
    g_mime_part_set_content_encoding(part, base64                                   ? GMIME_CONTENT_ENCODING_BASE64
                                           : form == AttachedMailForm::SevenBit      ? GMIME_CONTENT_ENCODING_7BIT
                                                                                     : GMIME_CONTENT_ENCODING_8BIT);
    if (a.content_id) {
        // GMime puts the angle brackets around the id itself, so brackets in the value would be
        // doubled; line breaks would break the header.
        std::string id;
        for (char c : *a.content_id)
            if (c != '\r' && c != '\n' && c != '<' && c != '>') id += c;
        g_mime_part_set_content_id(part, id.c_str());
        g_mime_object_set_disposition(GMIME_OBJECT(part), "inline");
    } else {
        g_mime_object_set_disposition(GMIME_OBJECT(part), "attachment");
        auto name = one_line(a.filename);
        // The mail no longer says message/rfc822, so the ending is what still tells a receiver
        // what it is. The test ignores case: "note" becomes "note.eml", "Note.EML" stays.
        if (mail && form == AttachedMailForm::Opaque && !core::util::ascii_lower(name).ends_with(".eml")) name += ".eml";
        g_mime_part_set_filename(part, name.c_str());
    }
    return GMIME_OBJECT(part);
}

}  // namespace

// One pass that returns Opaque at the first byte that cannot travel; the 8-bit and line-end
// findings are judged only once all bytes are seen. Empty input is SevenBit.
AttachedMailForm attached_mail_form(std::string_view bytes) {
    bool eight_bit = false, crlf = false, bare_lf = false;
    std::size_t line = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n') {
            (i > 0 && bytes[i - 1] == '\r' ? crlf : bare_lf) = true;
            line = 0;
            continue;
        }
        if (c == '\r') {
            // A CR is accepted only directly before an LF, so one at the very end is refused too.
            // An accepted CR is not counted in `line`, which makes the limit one for the content
            // without its line end.
            if (i + 1 == bytes.size() || bytes[i + 1] != '\n') return AttachedMailForm::Opaque;
            continue;
        }
        // The count is raised before the comparison: the 998th byte of a line still passes and the
        // 999th makes the mail Opaque.
        if (c == 0 || ++line > kMaxLineBytes) return AttachedMailForm::Opaque;
        eight_bit = eight_bit || c >= 0x80;
    }
    // bare LF line ends alone become CRLF on the way, as every line of a
    // message does; mixed with CRLF they would change bytes the mail holds
    if (crlf && bare_lf) return AttachedMailForm::Opaque;
    return eight_bit ? AttachedMailForm::EightBit : AttachedMailForm::SevenBit;
}

// Replaces byte for byte, so the length stays the same and a CRLF becomes two blanks.
std::string one_line(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// For message ids, where a blank put in place of a break would split the id.
std::string without_line_breaks(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

std::expected<Mailbox, std::string> mailbox(const Address& address) {
    auto invalid = [&](std::string_view why) {
        return std::unexpected(fmt::format("邮箱地址无效：{}: {}", address.address, why));
    };
    // Runs before the parser because c_str() would end the text at a NUL and the rest would go
    // unnoticed.
    for (unsigned char c : address.address)
        if (c < 0x20 || c == 0x7f) return invalid("contains a control character");
    Ref<InternetAddressList> list(internet_address_list_parse(nullptr, address.address.c_str()));
    if (!list || internet_address_list_length(list.get()) != 1) return invalid("not one address");
    auto* ia = internet_address_list_get_address(list.get(), 0);
    if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) return invalid("a group, not a mailbox");
    // `addr` belongs to the list, so it is copied into `parsed` before the list is released.
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
    std::string parsed = addr ? addr : "";
    const auto at = parsed.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == parsed.size()) return invalid("no local part and domain");
    // Checks the parsed form again, since this is the text that goes into the envelope: a blank or
    // an angle bracket inside it would end the address early in an SMTP command.
    for (unsigned char c : parsed)
        if (c <= 0x20 || c == 0x7f || c == '<' || c == '>') return invalid("bad character");
    Mailbox m;
    m.address = std::move(parsed);
    auto name = std::string(core::util::trim(one_line(address.name)));
    if (!name.empty()) m.name = std::move(name);
    return m;
}

// Four characters for every three bytes begun, plus a CRLF for every line begun. 100 bytes make 2
// lines: 34 * 4 + 2 * 2 = 140, which is 78 for the full line and 62 for the remaining 43 bytes.
// Zero bytes give 0.
std::size_t base64_lines_size(std::size_t bytes) {
    const std::size_t lines = (bytes + kBase64LineBytes - 1) / kBase64LineBytes;
    return (bytes + 2) / 3 * 4 + 2 * lines;
}

void append_base64_lines(std::string& out, std::string_view bytes) {
    // 57 is a multiple of 3, so a full line encodes without padding, and encoding line by line
    // gives the same characters as encoding the whole file at once.
    for (std::size_t at = 0; at < bytes.size(); at += kBase64LineBytes) {
        core::base64::append(out, bytes.substr(at, kBase64LineBytes));
        out += "\r\n";
    }
}

std::size_t StreamedMessage::size() const {
    std::size_t n = 0;
    for (const auto& t : text) n += t.size();
    for (auto f : files) n += base64_lines_size(f.size());
    return n;
}

std::expected<BuiltMessage, std::string> build_message(const Outgoing& message, std::string_view message_id,
                                                       Transport8Bit server) {
    auto streamed = stream_message(message, message_id, server);
    if (!streamed) return std::unexpected(std::move(streamed.error()));
    BuiltMessage built;
    built.bytes.reserve(streamed->size());
    // Text and files alternate and the text has one piece more, so the last round appends text
    // alone.
    for (std::size_t i = 0; i < streamed->text.size(); ++i) {
        built.bytes += streamed->text[i];
        if (i < streamed->files.size()) append_base64_lines(built.bytes, streamed->files[i]);
    }
    built.mail_from = std::move(streamed->mail_from);
    built.rcpt_to = std::move(streamed->rcpt_to);
    built.eight_bit = streamed->eight_bit;
    return built;
}

std::expected<StreamedMessage, std::string> stream_message(const Outgoing& message, std::string_view message_id,
                                                           Transport8Bit server) {
    // Comes ahead of the first GMime use here, which is inside mailbox(); that function
    // initialises nothing itself.
    parse::init();
    StreamedMessage built;
    auto from = mailbox(Address{"", message.from});
    if (!from) return std::unexpected(from.error());
    built.mail_from = from->address;

    Ref<GMimeMessage> m(g_mime_message_new(TRUE));
    g_mime_message_add_mailbox(m.get(), GMIME_ADDRESS_TYPE_FROM, nullptr, from->address.c_str());
    g_mime_message_set_subject(m.get(), one_line(message.subject).c_str(), "utf-8");
    std::string id = without_line_breaks(message_id);
    // GMime adds the angle brackets when it writes the header, so "<a@b>" is handed over as "a@b".
    // The size test also keeps front() and back() off an empty string.
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    g_mime_message_set_message_id(m.get(), id.c_str());

    // Fills header and envelope together, so the two cannot drift apart; without a header type
    // only the envelope grows. The first bad address ends the whole build. An address given in two
    // lists is in `rcpt_to` twice.
    auto add = [&](const std::vector<Address>& list, std::optional<GMimeAddressType> header) -> std::expected<void, std::string> {
        for (const auto& a : list) {
            auto mb = mailbox(a);
            if (!mb) return std::unexpected(mb.error());
            if (header)
                g_mime_message_add_mailbox(m.get(), *header, mb->name ? mb->name->c_str() : nullptr, mb->address.c_str());
            built.rcpt_to.push_back(mb->address);
        }
        return {};
    };
    if (auto r = add(message.to, GMIME_ADDRESS_TYPE_TO); !r) return std::unexpected(r.error());
    if (auto r = add(message.cc, GMIME_ADDRESS_TYPE_CC); !r) return std::unexpected(r.error());
    if (auto r = add(message.bcc, std::nullopt); !r) return std::unexpected(r.error());  // envelope only
    // Tested after all three lists, so a message with Bcc recipients alone is accepted.
    if (built.rcpt_to.empty()) return std::unexpected(std::string("邮件没有收件人"));

    auto* object = GMIME_OBJECT(m.get());
    if (message.in_reply_to) {
        auto value = without_line_breaks(*message.in_reply_to);
        if (!value.empty()) g_mime_object_set_header(object, "In-Reply-To", value.c_str(), nullptr);
    }
    for (const auto& r : message.references) {
        auto value = without_line_breaks(r);
        if (!value.empty()) g_mime_object_set_header(object, "References", value.c_str(), nullptr);
    }
    {
        auto* t = g_date_time_new_now_local();
        g_mime_message_set_date(m.get(), t);
        g_date_time_unref(t);
    }

    Ref<GMimeObject> body;
    // Plain text comes first and HTML last, because in multipart/alternative the later part is the
    // preferred one. Without HTML the text still gets a multipart/mixed around it.
    if (message.html) {
        auto* alt = g_mime_multipart_new_with_subtype("alternative");
        Ref<GMimeObject> plain(text_part("plain", message.text));
        Ref<GMimeObject> html(text_part("html", *message.html));
        g_mime_multipart_add(alt, plain.get());
        g_mime_multipart_add(alt, html.get());
        body.reset(GMIME_OBJECT(alt));
    } else {
        auto* mixed = g_mime_multipart_new_with_subtype("mixed");
        Ref<GMimeObject> plain(text_part("plain", message.text));
        g_mime_multipart_add(mixed, plain.get());
        body.reset(GMIME_OBJECT(mixed));
    }
    // Each file in Base64 is a placeholder while the message is written: a
    // text of its own, whose Base64 line is found in the written message
    // and split at, so the file's lines go there as the message is sent.
    std::vector<std::string> placeholders;
    // Runs parallel to `placeholders`: placed[i] is the file that placeholders[i] stands for.
    // Attachments that went in with their own bytes are in neither.
    std::vector<std::string_view> placed;
    if (!message.attachments.empty()) {
        std::vector<Ref<GMimeObject>> inline_parts, other;
        // New for each message, so that text in the mail does not happen to hold the same Base64
        // line as a placeholder.
        const auto nonce = core::util::new_id();
        for (const auto& a : message.attachments) {
            // 51 bytes: one Base64 line without padding
            auto placeholder = fmt::format("{}-{:014}", nonce, placeholders.size());
            bool used = false;
            (a.content_id ? inline_parts : other).emplace_back(attachment_part(a, placeholder, server, used, built.eight_bit));
            if (!used) continue;
            placeholders.push_back(std::move(placeholder));
            placed.push_back(a.bytes);
        }
        if (!inline_parts.empty()) {
            auto* related = g_mime_multipart_new_with_subtype("related");
            // The body goes in first, as the root that refers to the inline parts. It has to be
            // added before the reset below, which gives up the reference held here.
            g_mime_multipart_add(GMIME_MULTIPART(related), body.get());
            for (auto& p : inline_parts) g_mime_multipart_add(GMIME_MULTIPART(related), p.get());
            body.reset(GMIME_OBJECT(related));
        }
        auto* mixed = g_mime_multipart_new_with_subtype("mixed");
        g_mime_multipart_add(mixed, body.get());
        for (auto& p : other) g_mime_multipart_add(mixed, p.get());
        body.reset(GMIME_OBJECT(mixed));
    }
    g_mime_message_set_mime_part(m.get(), body.get());
    g_mime_object_set_header(object, "MIME-Version", "1.0", nullptr);

    GMimeFormatOptions* format = g_mime_format_options_new();
    // The search below needs this too: the lines it looks for end in CRLF.
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    Ref<GMimeStream> out(g_mime_stream_mem_new());
    const auto written = g_mime_object_write_to_stream(object, format, out.get());
    g_mime_format_options_free(format);
    if (written < 0) return std::unexpected(std::string("邮件内容生成失败"));
    auto* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    // A view into the stream's own buffer, valid while `out` lives; the pieces kept in `built` are
    // copies.
    std::string_view written_text(reinterpret_cast<const char*>(bytes->data), bytes->len);
    // the files in the order the message holds them (inline ones first)
    std::vector<std::pair<std::size_t, std::size_t>> found;  // where, which
    std::size_t line_size = 0;
    for (std::size_t i = 0; i < placeholders.size(); ++i) {
        std::string line;
        append_base64_lines(line, placeholders[i]);
        // All placeholders are 51 bytes, so this is the same each time: 68 characters and a CRLF,
        // 70 in all.
        line_size = line.size();
        const auto where = written_text.find(line);
        if (where == std::string_view::npos) return std::unexpected(std::string("邮件内容生成失败"));
        found.emplace_back(where, i);
    }
    // Sorts by position, with `which` leading back to the file. For a PDF listed before an inline
    // image, `found` might hold (900, 0) and (500, 1); sorted, the image comes first, as in the
    // written text.
    std::sort(found.begin(), found.end());
    std::size_t at = 0;
    for (const auto& [where, which] : found) {
        built.text.emplace_back(written_text.substr(at, where - at));
        built.files.push_back(placed[which]);
        // Skips the placeholder's line with its CRLF, since the file's own lines each bring one.
        at = where + line_size;
    }
    // Added even when nothing was split, which keeps `text` one longer than `files`; without
    // placeholders it is the whole message.
    built.text.emplace_back(written_text.substr(at));
    return built;
}

}  // namespace tidepost::mail::wire::smtp
