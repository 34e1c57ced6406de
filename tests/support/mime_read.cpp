/*
 * Reads a message in two independent ways. MimeRead parses the bytes once with GMime and answers
 * from the resulting tree through recursive helpers, so its texts come back decoded. sent_parts
 * and SentPart::header work on the raw string instead, so a test can check the exact bytes of a
 * part; from_base64 then decodes such a body when needed.
 */
#include "support/mime_read.hpp"

#include "mail/wire/parse.hpp"

#include <gmime/gmime.h>

#include <string_view>

namespace tidepost::testsupport {

namespace {

std::string type_of(GMimeObject* o) {
    auto* type = g_mime_object_get_content_type(o);
    return std::string(g_mime_content_type_get_media_type(type)) + "/" + g_mime_content_type_get_media_subtype(type);
}

// Recurses depth first, giving for example
// "multipart/mixed[multipart/alternative[text/plain,text/html],image/png]". An attached message is
// not a multipart, so it shows as a plain type and its inside is not entered.
std::string shape_of(GMimeObject* o) {
    std::string out = type_of(o);
    if (!GMIME_IS_MULTIPART(o)) return out;
    out += "[";
    auto* mp = GMIME_MULTIPART(o);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) out += (i ? "," : "") + shape_of(g_mime_multipart_get_part(mp, i));
    return out + "]";
}

void walk(GMimeObject* o, std::vector<std::string>& out) {
    if (GMIME_IS_MULTIPART(o)) {
        for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++i) walk(g_mime_multipart_get_part(GMIME_MULTIPART(o), i), out);
        return;
    }
    auto s = type_of(o);
    if (GMIME_IS_PART(o)) {
        // Content-ID wins over the file name: a part that has both is listed with its cid only.
        if (const char* cid = g_mime_part_get_content_id(GMIME_PART(o)))
            s += "[cid=" + std::string(cid) + "]";
        else if (const char* f = g_mime_part_get_filename(GMIME_PART(o)))
            s += "[file=" + std::string(f) + "]";
    }
    out.push_back(s);
}

// An empty result means "not found", so the search goes on past a matching part whose text is
// empty.
std::string find_text(GMimeObject* o, const char* subtype) {
    if (GMIME_IS_MULTIPART(o)) {
        for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++i)
            if (auto t = find_text(g_mime_multipart_get_part(GMIME_MULTIPART(o), i), subtype); !t.empty()) return t;
        return "";
    }
    // Any Content-Disposition rules a part out, inline as well as attachment.
    if (!GMIME_IS_TEXT_PART(o) || g_mime_object_get_disposition(o)) return "";
    if (std::string_view(g_mime_content_type_get_media_subtype(g_mime_object_get_content_type(o))) != subtype) return "";
    // GMime returns a newly allocated string or null, so it is copied and then released with
    // g_free.
    char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(o));
    std::string s = t ? t : "";
    g_free(t);
    return s;
}

}  // namespace

MimeRead::MimeRead(const std::string& bytes) {
    mail::wire::parse::init();
    auto* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    auto* parser = g_mime_parser_new_with_stream(stream);
    // message_ stays null when the parser yields no message, and the accessors then return empty
    // values. The parser and the stream can be released right after, since the message holds its
    // own references to what it needs.
    message_ = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
}

MimeRead::~MimeRead() {
    if (message_) g_object_unref(message_);
}

std::string MimeRead::header(const char* name) const {
    const char* v = message_ ? g_mime_object_get_header(GMIME_OBJECT(message_), name) : nullptr;
    return v ? v : "";
}

std::string MimeRead::subject() const {
    const char* s = message_ ? g_mime_message_get_subject(message_) : nullptr;
    return s ? s : "";
}

std::string MimeRead::shape() const { return message_ ? shape_of(g_mime_message_get_mime_part(message_)) : ""; }

std::vector<std::string> MimeRead::leaves() const {
    std::vector<std::string> out;
    if (message_) walk(g_mime_message_get_mime_part(message_), out);
    return out;
}

std::string MimeRead::text(const char* subtype) const {
    return message_ ? find_text(g_mime_message_get_mime_part(message_), subtype) : "";
}

std::string SentPart::header(std::string_view name) const {
    std::size_t at = 0;
    while (at < headers.size()) {
        auto end = headers.find("\r\n", at);
        if (end == std::string::npos) end = headers.size();
        std::string_view line(headers.data() + at, end - at);
        const auto colon = line.find(':');
        // The prefix comparison alone would let "Content" match "Content-Type: text/plain"; the
        // colon must also sit right after the name, and there it is at 12, not 7. A folded header
        // gives only its first line.
        if (colon != std::string_view::npos && g_ascii_strncasecmp(line.data(), std::string(name).c_str(), name.size()) == 0 &&
            colon == name.size()) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        at = end + 2;
    }
    return "";
}

std::vector<SentPart> sent_parts(const std::string& message) {
    std::vector<SentPart> out;
    const auto key = message.find("boundary=\"");
    if (key == std::string::npos) return out;
    // 10 is the length of the searched text, boundary=" with its quote. Only a quoted boundary is
    // found, and the first one in the message is taken as the outer one.
    const auto from = key + 10;
    const std::string boundary = "\r\n--" + message.substr(from, message.find('"', from) - from);
    auto at = message.find(boundary);
    while (at != std::string::npos) {
        const auto start = message.find("\r\n", at + boundary.size());
        // Two dashes right after the boundary mark the closing line, which ends the list.
        if (start == std::string::npos || message.compare(at + boundary.size(), 2, "--") == 0) break;
        const auto next = message.find(boundary, start);
        if (next == std::string::npos) break;
        std::string whole = message.substr(start + 2, next - start - 2);
        const auto blank = whole.find("\r\n\r\n");
        // For "A: 1\r\n\r\nhi" the blank line is found at 4, so the headers are "A: 1" and the
        // body starts at 8. Without a blank line the whole part counts as headers.
        out.push_back({whole.substr(0, blank), blank == std::string::npos ? "" : whole.substr(blank + 4)});
        at = next;
    }
    return out;
}

std::string from_base64(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (c != '\r' && c != '\n') clean += c;
    gsize n = 0;
    guchar* bytes = g_base64_decode(clean.c_str(), &n);
    // Built with the decoded length, so zero bytes in binary content do not cut the result short.
    std::string out(reinterpret_cast<const char*>(bytes), n);
    g_free(bytes);
    return out;
}

}  // namespace tidepost::testsupport
