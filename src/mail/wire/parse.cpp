#include "mail/wire/parse.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "mail/wire/gobject_ref.hpp"
#include "mail/wire/html.hpp"
#include "mail/wire/html_tree.hpp"

#include <gmime/gmime.h>
#include <gumbo.h>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace tidepost::mail::wire::parse {

namespace {

using wire::Ref;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GStr = std::unique_ptr<char, GFree>;

void pin_converter(const char* charset);

GMimeParserOptions* options() {
    static std::once_flag once;
    static GMimeParserOptions* opts = nullptr;
    std::call_once(once, [] {
        g_mime_init();
        opts = g_mime_parser_options_new();
        // 8-bit header bytes and unlabelled bodies: UTF-8 when they are valid
        // UTF-8, else GB18030 (which reads GB2312 and GBK as well).
        static const char* fallback[] = {"utf-8", "gb18030", nullptr};
        g_mime_parser_options_set_fallback_charsets(opts, fallback);
        // the fallback, and GBK, which GMime reads GB2312 labels as
        pin_converter("gb18030");
        pin_converter("GBK");
        // Chinese mailers routinely put encoded words inside quoted file
        // names and phrases; read them rather than show "=?gb2312?B?...".
        g_mime_parser_options_set_rfc2047_compliance_mode(opts, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_parameter_compliance_mode(opts, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_address_compliance_mode(opts, GMIME_RFC_COMPLIANCE_LOOSE);
    });
    return opts;
}

using core::util::ascii_lower;

// Labels that mailers put on GBK text. GB18030 is a superset of all of them,
// and text labelled GB2312 very often holds GBK-only characters.
bool gb_family(std::string_view label) {
    auto l = ascii_lower(core::util::trim(label));
    return l == "gb2312" || l == "gbk" || l == "x-gbk" || l == "cp936" || l == "ms936" || l == "windows-936" ||
           l == "gb_2312-80" || l == "csgb2312" || l == "euc-cn" || l == "x-euc-cn" || l == "gb18030";
}

// Rewrites GB-family charset labels of encoded words ("=?gb2312?B?...") and
// of RFC 2231 values ("name*=gbk''%D6...") to GB18030 before GMime decodes
// them; GMime itself would read them as GBK.
std::string relabel(std::string_view v) {
    std::string out;
    out.reserve(v.size() + 8);
    std::size_t i = 0;
    while (i < v.size()) {
        if (v[i] == '=' && i + 1 < v.size() && v[i + 1] == '?') {
            std::size_t s = i + 2, e = s;
            while (e < v.size() && v[e] != '?' && v[e] != '*' && v[e] != ' ') ++e;
            if (e < v.size() && v[e] != ' ' && gb_family(v.substr(s, e - s))) {
                out += "=?gb18030";
                i = e;
            } else {
                out += "=?";
                i += 2;
            }
            continue;
        }
        if (v[i] == '*' && i + 1 < v.size() && v[i + 1] == '=') {
            std::size_t s = i + 2;
            while (s < v.size() && (v[s] == ' ' || v[s] == '\t')) ++s;
            if (s < v.size() && v[s] == '"') ++s;
            auto e = v.find('\'', s);
            if (e != std::string_view::npos && e - s <= 32 && gb_family(v.substr(s, e - s))) {
                out.append(v.substr(i, s - i));
                out += "gb18030";
                i = e;
                continue;
            }
        }
        out += v[i++];
    }
    return out;
}

std::string unfold(std::string_view raw) {
    std::string copy(raw);
    GStr u(g_mime_utils_header_unfold(copy.c_str()));
    return u ? std::string(u.get()) : std::string();
}

// The raw value of the first header `name` of a message or part.
std::optional<std::string> raw_header(GMimeObject* obj, const char* name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(obj);
    GMimeHeader* h = list ? g_mime_header_list_get_header(list, name) : nullptr;
    if (!h) return std::nullopt;
    const char* raw = g_mime_header_get_raw_value(h);
    return std::string(raw ? raw : "");
}

// A structured header value, unfolded and relabelled, ready for GMime's parsers.
std::optional<std::string> prepared_header(GMimeObject* obj, const char* name) {
    auto raw = raw_header(obj, name);
    if (!raw) return std::nullopt;
    return unfold(relabel(*raw));
}

std::string to_utf8(std::string bytes, std::string_view label);

std::string decode_text(std::string_view raw) {
    auto s = unfold(relabel(raw));
    GStr d(g_mime_utils_header_decode_text(options(), s.c_str()));
    // raw bytes beside the encoded words (a bare CR runs the next field in)
    // can come back as they are: read them as UTF-8, else GB18030, else mended
    return d ? to_utf8(d.get(), "") : std::string();
}

// ---- header blocks that end without a blank line ----

// A header field line: a name of printable ASCII other than ":" (blanks may
// stand between it and the colon, as the obsolete syntax allows), then ":".
bool field_line(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    auto name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Where the body of a message begins when its header block does not end in
// a blank line: at the first line that is neither a header field, a
// continuation of one, nor an mbox "From " line (at 0 for a bare text with
// no header block at all). Nothing for a header block that ends properly
// or runs to the end of the message.
std::optional<std::size_t> unseparated_body(std::string_view raw) {
    bool field_seen = false;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        auto nl = raw.find('\n', pos);
        auto line = raw.substr(pos, (nl == std::string_view::npos ? raw.size() : nl) - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return std::nullopt;
        if (line.front() == ' ' || line.front() == '\t') {
            if (!field_seen) return pos;
        } else if (field_line(line)) {
            field_seen = true;
        } else if (!line.starts_with("From ")) {
            return pos;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

// `raw` itself, or a copy (kept in `storage`) with the missing blank line
// put in where the body begins, in the message's own line ends. Readers
// show such text as the body; the parser alone would drop it or the whole
// message.
std::string_view separated(std::string_view raw, std::string& storage) {
    auto at = unseparated_body(raw);
    if (!at) return raw;
    auto nl = raw.find('\n', *at == 0 ? 0 : *at - 1);
    bool crlf = nl != std::string_view::npos && nl > 0 && raw[nl - 1] == '\r';
    storage.reserve(raw.size() + 2);
    storage.assign(raw.substr(0, *at));
    storage += crlf ? "\r\n" : "\n";
    storage.append(raw.substr(*at));
    return storage;
}

// ---- a read-only stream over bytes held elsewhere ----

// GMime's memory stream copies the bytes it is given. The parser reads the
// message in place through this stream instead, and the contents of the
// parts it finds are streams over ranges of the same bytes; so whoever
// reads a message this way keeps the bytes alive and unchanged for as long
// as the message tree lives. Position and bounds are the base stream's own,
// as in every GMime stream; reads never pass the end of the bytes.
struct TidepostBorrowedStream {
    GMimeStream parent;
    const char* data;
    gint64 size;
};

struct TidepostBorrowedStreamClass {
    GMimeStreamClass parent_class;
};

G_DEFINE_TYPE(TidepostBorrowedStream, tidepost_borrowed_stream, GMIME_TYPE_STREAM)

TidepostBorrowedStream* borrowed(GMimeStream* s) { return G_TYPE_CHECK_INSTANCE_CAST(s, tidepost_borrowed_stream_get_type(), TidepostBorrowedStream); }

bool is_borrowed(GMimeStream* s) { return s && G_TYPE_CHECK_INSTANCE_TYPE(s, tidepost_borrowed_stream_get_type()); }

// Where the stream ends: its bound, never past the bytes.
gint64 end_of(GMimeStream* s) {
    gint64 size = borrowed(s)->size;
    return s->bound_end == -1 ? size : std::min(s->bound_end, size);
}

ssize_t borrowed_read(GMimeStream* s, char* buf, size_t len) {
    if (s->position < 0) {
        errno = EINVAL;
        return -1;
    }
    gint64 n = std::min(end_of(s) - s->position, static_cast<gint64>(len));
    if (n <= 0) return 0;
    std::memcpy(buf, borrowed(s)->data + s->position, static_cast<std::size_t>(n));
    s->position += n;
    return static_cast<ssize_t>(n);
}

ssize_t borrowed_write(GMimeStream*, const char*, size_t) {
    errno = EBADF;
    return -1;
}

int borrowed_flush(GMimeStream*) { return 0; }

int borrowed_close(GMimeStream*) { return 0; }

gboolean borrowed_eos(GMimeStream* s) { return s->position >= end_of(s); }

int borrowed_reset(GMimeStream* s) {
    s->position = s->bound_start;
    return 0;
}

gint64 borrowed_seek(GMimeStream* s, gint64 offset, GMimeSeekWhence whence) {
    gint64 to = whence == GMIME_STREAM_SEEK_SET ? offset : whence == GMIME_STREAM_SEEK_CUR ? s->position + offset : end_of(s) + offset;
    if (to < s->bound_start || to > end_of(s)) {
        errno = EINVAL;
        return -1;
    }
    s->position = to;
    return to;
}

gint64 borrowed_tell(GMimeStream* s) { return s->position; }

gint64 borrowed_length(GMimeStream* s) { return std::max<gint64>(end_of(s) - s->bound_start, 0); }

GMimeStream* borrowed_substream(GMimeStream* s, gint64 start, gint64 end) {
    auto* sub = static_cast<TidepostBorrowedStream*>(g_object_new(tidepost_borrowed_stream_get_type(), nullptr));
    sub->data = borrowed(s)->data;
    sub->size = borrowed(s)->size;
    g_mime_stream_construct(GMIME_STREAM(sub), start, end);
    return GMIME_STREAM(sub);
}

void tidepost_borrowed_stream_class_init(TidepostBorrowedStreamClass* klass) {
    auto* c = GMIME_STREAM_CLASS(klass);
    c->read = borrowed_read;
    c->write = borrowed_write;
    c->flush = borrowed_flush;
    c->close = borrowed_close;
    c->eos = borrowed_eos;
    c->reset = borrowed_reset;
    c->seek = borrowed_seek;
    c->tell = borrowed_tell;
    c->length = borrowed_length;
    c->substream = borrowed_substream;
}

void tidepost_borrowed_stream_init(TidepostBorrowedStream* s) {
    s->data = nullptr;
    s->size = 0;
}

Ref<GMimeStream> borrowed_stream(std::string_view bytes) {
    auto* s = static_cast<TidepostBorrowedStream*>(g_object_new(tidepost_borrowed_stream_get_type(), nullptr));
    s->data = bytes.data();
    s->size = static_cast<gint64>(bytes.size());
    g_mime_stream_construct(GMIME_STREAM(s), 0, s->size);
    return Ref<GMimeStream>(GMIME_STREAM(s));
}

// The bytes a stream made by borrowed_stream (or one of its substreams)
// reads; nothing for any other stream.
std::optional<std::string_view> borrowed_bytes(GMimeStream* s) {
    if (!is_borrowed(s)) return std::nullopt;
    gint64 start = std::max<gint64>(s->bound_start, 0), end = end_of(s);
    if (end < start) return std::nullopt;
    return std::string_view(borrowed(s)->data + start, static_cast<std::size_t>(end - start));
}

// The message tree of `raw` with its header block separated (see above):
// `raw` then names what the tree reads, itself or the copy in `storage`,
// and both must outlive the tree. The same tree for every call, so
// attachment indexes stay put.
Ref<GMimeMessage> read_message(std::string_view& raw, std::string& storage) {
    raw = separated(raw, storage);
    auto* opts = options();
    auto stream = borrowed_stream(raw);
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return Ref<GMimeMessage>(g_mime_parser_construct_message(parser.get(), opts));
}

// ---- charsets ----

// The C library loads a charset's converter module when the first
// descriptor for it opens and unloads it again when the last one closes;
// each unload unmaps the module and stalls every core. Mail in one charset
// comes in runs, and GMime opens and closes a descriptor for every header
// and part it decodes, so each charset met keeps one descriptor open for
// the life of the process and its module stays loaded. Bounded: past
// `kPinnedCharsets` names nothing more is kept.
void pin_converter(const char* charset) {
    constexpr std::size_t kPinnedCharsets = 32;
    static std::mutex mu;
    // never destroyed: the descriptors stay reachable until the process ends
    static auto& pinned = *new std::map<std::string, iconv_t, std::less<>>;
    std::lock_guard lock(mu);
    if (pinned.size() >= kPinnedCharsets || pinned.contains(std::string_view(charset))) return;
    iconv_t cd = g_mime_iconv_open("UTF-8", charset);
    if (cd != reinterpret_cast<iconv_t>(-1)) pinned.emplace(charset, cd);
}

// Strict conversion to UTF-8: nothing when the charset is unknown or the
// bytes are not valid in it.
std::optional<std::string> convert(std::string_view bytes, const char* charset) {
    iconv_t cd = g_mime_iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    pin_converter(charset);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out(bytes.size() * 2 + 16, '\0');
    auto* in = const_cast<char*>(bytes.data());
    std::size_t inleft = bytes.size();
    char* o = out.data();
    std::size_t oleft = out.size();
    bool ok = true;
    auto grow = [&] {
        auto used = static_cast<std::size_t>(o - out.data());
        out.resize(out.size() * 2);
        o = out.data() + used;
        oleft = out.size() - used;
    };
    while (inleft > 0) {
        if (iconv(cd, &in, &inleft, &o, &oleft) == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) {
                grow();
                continue;
            }
            ok = false;  // EILSEQ or a sequence cut off at the end
            break;
        }
    }
    while (ok && iconv(cd, nullptr, nullptr, &o, &oleft) == static_cast<std::size_t>(-1)) {
        if (errno != E2BIG) ok = false;
        else grow();
    }
    g_mime_iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

bool all_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The declared charset when the bytes are valid in it, else UTF-8, else
// GB18030, else UTF-8 with invalid bytes replaced. Bytes that are already
// the answer come back as they are, without a copy.
std::string to_utf8(std::string bytes, std::string_view label) {
    auto l = ascii_lower(core::util::trim(label));
    if (!l.empty()) {
        if (gb_family(l)) {
            if (auto s = convert(bytes, "GB18030")) return *s;
        } else if (l == "utf-8" || l == "utf8") {
            if (core::util::utf8_valid(bytes)) return bytes;
        } else if (l == "us-ascii" || l == "ascii") {
            if (all_ascii(bytes)) return bytes;
        } else if (auto s = convert(bytes, l.c_str())) {
            return *s;
        }
    }
    if (core::util::utf8_valid(bytes)) return bytes;
    if (auto s = convert(bytes, "GB18030")) return *s;
    return core::util::utf8_lossy(bytes);
}

// Drops the CR of every CRLF, in place: the text between two of them
// moves down as one block.
std::string crlf_to_lf(std::string s) {
    std::size_t kept = 0, from = 0;
    while (true) {
        auto cr = s.find("\r\n", from);
        auto end = cr == std::string::npos ? s.size() : cr;
        if (kept != from) std::memmove(s.data() + kept, s.data() + from, end - from);
        kept += end - from;
        if (cr == std::string::npos) break;
        from = cr + 1;
    }
    s.resize(kept);
    return s;
}

// ---- part contents ----

// Writes the decoded contents of a part (transfer encoding removed; for an
// attached message, the message itself) to `stream`.
void write_contents(GMimeObject* obj, GMimeStream* stream) {
    if (GMIME_IS_MESSAGE_PART(obj)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
        if (inner) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream);
    } else if (GMIME_IS_PART(obj)) {
        GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(obj));
        if (w) g_mime_data_wrapper_write_to_stream(w, stream);
    } else {
        g_mime_object_write_to_stream(obj, nullptr, stream);
    }
}

std::string contents(GMimeObject* obj) {
    Ref<GMimeStream> mem(g_mime_stream_mem_new());
    write_contents(obj, mem.get());
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    return arr ? std::string(reinterpret_cast<const char*>(arr->data), arr->len) : std::string();
}

bool base64_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The decoded size of base64 text in its plain form, counted without
// decoding: alphabet characters (the decoder skips every other byte, line
// breaks mostly), then at most two "=" at the very end, in whole groups of
// four. Nothing for any other text, which is decoded to be measured.
std::optional<std::uint64_t> plain_base64_size(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::uint64_t chars = 0;
    std::size_t i = 0;
    // Blocks of 64 bytes up to the first "=", counted with byte-sized
    // counters: the compiler turns this loop into vector instructions.
    constexpr std::size_t kBlock = 64;
    for (; i + kBlock <= text.size(); i += kBlock) {
        std::uint8_t in_block = 0, pads = 0;
        for (std::size_t k = 0; k < kBlock; ++k) {
            in_block += base64_alphabet(p[i + k]);
            pads += p[i + k] == '=';
        }
        if (pads > 0) break;
        chars += in_block;
    }
    unsigned pads = 0;
    for (; i < text.size(); ++i) {
        if (base64_alphabet(p[i])) {
            if (pads > 0) return std::nullopt;
            ++chars;
        } else if (p[i] == '=' && ++pads > 2) {
            return std::nullopt;
        }
    }
    std::uint64_t all = chars + pads;
    if (all % 4 != 0) return std::nullopt;
    return all / 4 * 3 - pads;
}

std::uint64_t contents_size(GMimeObject* obj) {
    if (GMIME_IS_PART(obj) && !GMIME_IS_MESSAGE_PART(obj)) {
        GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(obj));
        if (w && g_mime_data_wrapper_get_encoding(w) == GMIME_CONTENT_ENCODING_BASE64)
            if (auto text = borrowed_bytes(g_mime_data_wrapper_get_stream(w)))
                if (auto size = plain_base64_size(*text)) return *size;
    }
    Ref<GMimeStream> null(g_mime_stream_null_new());
    write_contents(obj, null.get());
    return GMIME_STREAM_NULL(null.get())->written;
}

// A part whose Content-Type names no subtype or cannot be read at all
// ("text; charset=us-ascii"). RFC 2045 reads such a part as text/plain;
// the parser gives it its stand-in application/octet-stream (or an empty
// type or subtype).
bool unreadable_type(GMimeObject* part) {
    if (!raw_header(part, "Content-Type")) return false;
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    const char* type = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
    const char* subtype = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
    if (!type || !*type || !subtype || !*subtype) return true;
    return g_mime_content_type_is_type(ct, "application", "octet-stream") &&
           content_type(part) != "application/octet-stream";
}

// The charset a text part names; for a part with an unreadable type, read
// from its parameters as if the type were text/plain.
std::string charset_of(GMimeObject* part) {
    if (const char* c = g_mime_object_get_content_type_parameter(part, "charset")) return c;
    if (!unreadable_type(part)) return {};
    auto value = prepared_header(part, "Content-Type");
    auto semicolon = value ? value->find(';') : std::string::npos;
    if (semicolon == std::string::npos) return {};
    auto repaired = "text/plain" + value->substr(semicolon);
    Ref<GMimeContentType> t(g_mime_content_type_parse(options(), repaired.c_str()));
    const char* c = t ? g_mime_content_type_get_parameter(t.get(), "charset") : nullptr;
    return c ? c : "";
}

std::string body_text_of(GMimeObject* part) { return crlf_to_lf(to_utf8(contents(part), charset_of(part))); }

// ---- HTML as plain text (for messages without a plain-text body) ----

bool is_block(GumboTag t) {
    switch (t) {
        case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
        case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_TR: case GUMBO_TAG_LI:
        case GUMBO_TAG_TABLE: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_UL: case GUMBO_TAG_OL:
        case GUMBO_TAG_PRE: case GUMBO_TAG_HR: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_ADDRESS: case GUMBO_TAG_CENTER:
        case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_FORM: case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_MAIN: case GUMBO_TAG_CAPTION:
            return true;
        default:
            return false;
    }
}

struct TextWriter {
    std::string out;
    bool pending_space = false;

    void newline() {
        pending_space = false;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        if (!out.empty() && out.back() != '\n') out += '\n';
    }
    void text(std::string_view s, bool pre) {
        if (pre) {
            out.append(s);
            return;
        }
        for (char c : s) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                pending_space = true;
                continue;
            }
            if (pending_space && !out.empty() && out.back() != '\n') out += ' ';
            pending_space = false;
            out += c;
        }
    }
};

// The text of an HTML-only mail comes from its first 4 MiB at most: the
// rest is left out (and logged), cut before a tag so none is read half.
constexpr std::size_t kMaxTextHtml = 4u << 20;

std::string_view within_text_bound(std::string_view html) {
    if (html.size() <= kMaxTextHtml) return html;
    std::size_t cut = html.rfind('<', kMaxTextHtml);
    if (cut == std::string_view::npos || cut == 0) {
        cut = kMaxTextHtml;
        while (cut > 0 && (static_cast<unsigned char>(html[cut]) & 0xC0) == 0x80) --cut;
    }
    core::logging::write("[PARSE] HTML 正文有 {} 字节，只从前 {} 字节取文字", html.size(), cut);
    return html.substr(0, cut);
}

std::string html_to_text(std::string_view whole) {
    const std::string_view html = within_text_bound(whole);
    mail::wire::html::Tree tree(html, false);
    TextWriter w;
    int pre = 0;  // open <pre> elements
    mail::wire::html::Visitor v;
    v.text = [&](const GumboNode* n) { w.text(n->v.text.text, pre > 0); };
    v.enter = [&](const GumboNode* n) {
        if (n->type != GUMBO_NODE_ELEMENT) return false;  // templates hold no text of the document
        const GumboTag tag = n->v.element.tag;
        switch (tag) {
            case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_HEAD: case GUMBO_TAG_TITLE:
            case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_NOSCRIPT:
                return false;
            case GUMBO_TAG_BR:
                w.out += '\n';
                w.pending_space = false;
                return false;
            case GUMBO_TAG_TD: case GUMBO_TAG_TH:
                w.pending_space = true;
                break;
            default:
                break;
        }
        if (is_block(tag)) w.newline();
        if (tag == GUMBO_TAG_PRE) ++pre;
        return true;
    };
    v.leave = [&](const GumboNode* n) {
        const GumboTag tag = n->v.element.tag;
        if (tag == GUMBO_TAG_PRE) --pre;
        if (is_block(tag)) w.newline();
    };
    mail::wire::html::walk(tree.top(), v);
    // the HTML parser turns a numeric character reference past the last code
    // point into bytes that are no UTF-8, so the text is mended
    return core::util::utf8_lossy(core::util::trim(w.out));
}

// ---- which parts are bodies and which are attachments ----

std::optional<std::string> disposition_type(GMimeObject* obj) {
    auto v = prepared_header(obj, "Content-Disposition");
    if (!v) return std::nullopt;
    Ref<GMimeContentDisposition> d(g_mime_content_disposition_parse(options(), v->c_str()));
    const char* t = d ? g_mime_content_disposition_get_disposition(d.get()) : nullptr;
    return ascii_lower(core::util::trim(t ? t : ""));
}

// The file name from Content-Disposition "filename", else Content-Type
// "name", trimmed; nothing when both are missing or blank. A name whose
// bytes are not the UTF-8 its encoding claims (RFC 2231 "UTF-8''%B4...")
// is read as the other texts of a message are (UTF-8, else GB18030, else
// with the bad bytes replaced), so it is always valid UTF-8.
std::optional<std::string> file_name(GMimeObject* obj) {
    if (auto v = prepared_header(obj, "Content-Disposition")) {
        Ref<GMimeContentDisposition> d(g_mime_content_disposition_parse(options(), v->c_str()));
        const char* f = d ? g_mime_content_disposition_get_parameter(d.get(), "filename") : nullptr;
        if (f && !core::util::trim(f).empty()) return to_utf8(std::string(core::util::trim(f)), "");
    }
    if (auto v = prepared_header(obj, "Content-Type")) {
        Ref<GMimeContentType> t(g_mime_content_type_parse(options(), v->c_str()));
        const char* f = t ? g_mime_content_type_get_parameter(t.get(), "name") : nullptr;
        if (f && !core::util::trim(f).empty()) return to_utf8(std::string(core::util::trim(f)), "");
    }
    return std::nullopt;
}

struct Parts {
    GMimeObject* text = nullptr;
    GMimeObject* html = nullptr;
    GMimeObject* named_text = nullptr;  // first plain-text part marked inline that carries a file name
    std::vector<GMimeObject*> attachments;
};

// A text/plain or text/html leaf that is not marked as a file is body text;
// every other leaf (attached messages included, which are not opened) is an
// attachment. A leaf whose type cannot be read counts as text/plain. In
// multipart/related the first part is the body and the rest are the
// resources it refers to.
void walk_leaf(GMimeObject* obj, Parts& out) {
    if (GMIME_IS_PART(obj) && !GMIME_IS_MESSAGE_PART(obj)) {
        GMimeContentType* ct = g_mime_object_get_content_type(obj);
        bool plain = g_mime_content_type_is_type(ct, "text", "plain") || unreadable_type(obj);
        bool html = g_mime_content_type_is_type(ct, "text", "html");
        auto disposition = disposition_type(obj);
        bool named = file_name(obj).has_value();
        if ((plain || html) && disposition != "attachment" && !named) {
            auto*& slot = plain ? out.text : out.html;
            if (!slot) slot = obj;
            return;  // a later inline text part belongs to the body as well
        }
        // Old mailers send the text itself as an inline part with a file
        // name; it stays a file and is shown when there is no other body.
        if (plain && named && disposition == "inline" && !out.named_text) out.named_text = obj;
    }
    out.attachments.push_back(obj);
}

void walk(GMimeObject* obj, Parts& out) {
    if (!obj) return;
    if (!GMIME_IS_MULTIPART(obj)) {
        walk_leaf(obj, out);
        return;
    }
    auto* mp = GMIME_MULTIPART(obj);
    bool related = g_mime_content_type_is_type(g_mime_object_get_content_type(obj), "multipart", "related");
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) {
        GMimeObject* child = g_mime_multipart_get_part(mp, i);
        if (related && i > 0 && !GMIME_IS_MULTIPART(child)) out.attachments.push_back(child);
        else walk(child, out);
    }
}

Parts parts_of(GMimeMessage* msg) {
    Parts p;
    walk(g_mime_message_get_mime_part(msg), p);
    return p;
}

// The body of a multipart in which the parser found no part at all (its
// boundary is missing or never appears), read as plain text in the charset
// it names, as mature readers show it; nothing for every other message.
std::optional<std::string> unsplit_body(GMimeMessage* msg, std::string_view raw) {
    GMimeObject* top = g_mime_message_get_mime_part(msg);
    if (!top || !GMIME_IS_MULTIPART(top) || g_mime_multipart_get_count(GMIME_MULTIPART(top)) > 0) return std::nullopt;
    auto end = raw.find("\r\n\r\n");
    std::size_t skip = 4;
    if (auto lf = raw.find("\n\n"); lf != std::string_view::npos && (end == std::string_view::npos || lf < end)) {
        end = lf;
        skip = 2;
    }
    if (end == std::string_view::npos) return std::nullopt;
    auto text = crlf_to_lf(to_utf8(std::string(raw.substr(end + skip)), charset_of(top)));
    if (core::util::trim(text).empty()) return std::nullopt;
    return text;
}

ParsedAttachment describe(GMimeObject* obj, std::size_t index) {
    ParsedAttachment a;
    a.index = static_cast<std::uint32_t>(index);
    a.content_type = content_type(obj);
    if (auto id = raw_header(obj, "Content-ID")) a.content_id = mail::wire::html::normalize_content_id(unfold(*id));
    auto disp = disposition_type(obj);
    a.is_inline = disp != "attachment" && (a.content_id.has_value() || disp == "inline");
    a.name = attachment_name(obj, index, a.content_type);
    a.size = contents_size(obj);
    return a;
}

// Message identifiers of a header value: every "<...>" group, or, when the
// value has no "<" at all, every word outside comments.
std::vector<std::string> identifiers(std::string_view v) {
    std::vector<std::string> ids;
    if (v.find('<') != std::string_view::npos) {
        std::size_t pos = 0;
        while (true) {
            auto lt = v.find('<', pos);
            if (lt == std::string_view::npos) break;
            auto gt = v.find('>', lt + 1);
            if (gt == std::string_view::npos) {
                ids.push_back(bracketed(v.substr(lt)));
                break;
            }
            ids.push_back(bracketed(v.substr(lt, gt - lt + 1)));
            pos = gt + 1;
        }
        return ids;
    }
    std::string word;
    int depth = 0;
    auto flush = [&] {
        if (!word.empty()) ids.push_back(bracketed(word));
        word.clear();
    };
    for (char c : v) {
        if (c == '(') {
            flush();
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth > 0) {
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
            flush();
        } else {
            word += c;
        }
    }
    flush();
    return ids;
}

std::vector<std::string> header_identifiers(GMimeObject* obj, const char* name) {
    auto raw = raw_header(obj, name);
    return raw ? identifiers(unfold(*raw)) : std::vector<std::string>{};
}

// The mailboxes of `list` in order, groups opened. Addresses without "@"
// are dropped, or with `local_parts` kept when they are not empty.
void collect(InternetAddressList* list, std::vector<mail::wire::smtp::Address>& out, bool local_parts) {
    int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out, local_parts);
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) continue;
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
        auto address = core::util::to_lower(core::util::trim(addr ? addr : ""));
        if (local_parts ? address.empty() : address.find('@') == std::string::npos) continue;
        const char* name = internet_address_get_name(ia);
        out.push_back({std::string(core::util::trim(name ? name : "")), std::move(address)});
    }
}

std::vector<mail::wire::smtp::Address> mailboxes(std::string_view raw_value, bool local_parts) {
    std::vector<mail::wire::smtp::Address> out;
    auto s = unfold(relabel(raw_value));
    Ref<InternetAddressList> list(internet_address_list_parse(options(), s.c_str()));
    if (list) collect(list.get(), out, local_parts);
    return out;
}

std::vector<mail::wire::smtp::Address> header_addresses(GMimeObject* obj, const char* name) {
    auto raw = raw_header(obj, name);
    return raw ? mailboxes(*raw, false) : std::vector<mail::wire::smtp::Address>{};
}

// The first From mailbox with a whole address; failing that the first one
// that is a bare local part ("From: foo"), so the list shows a sender. Such
// an address has no domain, so no rule on sender addresses or domains
// matches it by accident.
std::optional<mail::wire::smtp::Address> sender(GMimeObject* obj) {
    auto raw = raw_header(obj, "From");
    auto all = raw ? mailboxes(*raw, true) : std::vector<mail::wire::smtp::Address>{};
    if (all.empty()) return std::nullopt;
    auto whole = std::find_if(all.begin(), all.end(), [](const auto& a) { return a.address.find('@') != std::string::npos; });
    return whole != all.end() ? *whole : all.front();
}

std::string base64(std::string_view bytes) {
    GStr s(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    return s ? std::string(s.get()) : std::string();
}

}  // namespace

std::string bracketed(std::string_view id) {
    id = core::util::trim(id);
    while (!id.empty() && id.front() == '<') id.remove_prefix(1);
    while (!id.empty() && id.back() == '>') id.remove_suffix(1);
    std::string out = "<";
    out.append(id);
    out += '>';
    return out;
}

std::vector<mail::wire::smtp::Address> addresses(std::string_view raw_value) { return mailboxes(raw_value, false); }

std::string content_type(GMimeObject* part) {
    auto raw = raw_header(part, "Content-Type");
    if (!raw) return "application/octet-stream";
    auto v = unfold(*raw);
    std::string type;
    int depth = 0;
    for (char c : v) {
        if (c == ';') break;
        if (c == '(') ++depth;
        else if (c == ')' && depth > 0) --depth;
        else if (depth == 0 && c != ' ' && c != '\t' && c != '"') {
            // a type is made of token characters; a broken header (a bare CR
            // and the next field's bytes run on) ends the type there
            auto u = static_cast<unsigned char>(c);
            if (u < 0x21 || u > 0x7E || std::string_view("<>@,:\\[]?=").find(c) != std::string_view::npos) break;
            type += c;
        }
    }
    if (type.empty()) return "application/octet-stream";
    return ascii_lower(type);
}

std::string attachment_name(GMimeObject* part, std::size_t index, std::string_view type) {
    if (auto name = file_name(part)) return *name;
    std::string ext = "bin";
    if (auto slash = type.find('/'); slash != std::string_view::npos) {
        auto rest = type.substr(slash + 1);
        ext = std::string(rest.substr(0, rest.find('/')));
    }
    return "attachment-" + std::to_string(index + 1) + "." + ext;
}

namespace {

std::optional<std::string> stored_mail(GMimeMessage* msg, std::string_view raw, GMimeObject* part);

// The record of a read message whose parts were sorted into `parts`.
ParsedEmail record_of(GMimeMessage* message, const Parts& parts, std::string_view raw) {
    auto* obj = GMIME_OBJECT(message);
    ParsedEmail e;
    for (std::size_t i = 0; i < parts.attachments.size(); ++i) {
        e.attachments.push_back(describe(parts.attachments[i], i));
        // an attached mail is kept as the message holds it (see `attachment`)
        if (auto mail = stored_mail(message, raw, parts.attachments[i])) e.attachments.back().size = mail->size();
    }

    if (GDateTime* d = g_mime_message_get_date(message))
        e.date = std::chrono::sys_seconds(std::chrono::seconds(g_date_time_to_unix(d)));

    if (auto ids = header_identifiers(obj, "Message-ID"); !ids.empty()) e.message_id = ids.front();
    if (auto ids = header_identifiers(obj, "In-Reply-To"); !ids.empty()) e.in_reply_to = ids.front();
    if (auto ids = header_identifiers(obj, "References"); !ids.empty()) {
        std::string joined;
        for (const auto& id : ids) {
            if (!joined.empty()) joined += ' ';
            joined += id;
        }
        e.references = std::move(joined);
    }

    if (auto s = raw_header(obj, "Subject")) e.subject = std::string(core::util::trim(decode_text(*s)));
    e.from = sender(obj);
    e.to = header_addresses(obj, "To");
    e.cc = header_addresses(obj, "Cc");
    e.bcc = header_addresses(obj, "Bcc");
    e.reply_to = header_addresses(obj, "Reply-To");

    if (parts.html) e.body_html = body_text_of(parts.html);
    if (parts.text) e.body_text = body_text_of(parts.text);
    else if (e.body_html) e.body_text = html_to_text(*e.body_html);
    else if (parts.named_text) e.body_text = body_text_of(parts.named_text);
    else if (auto text = unsplit_body(message, raw)) e.body_text = std::move(*text);
    return e;
}

}  // namespace

std::optional<ParsedEmail> parse(std::string_view raw) {
    std::string storage;
    auto msg = read_message(raw, storage);
    if (!msg) return std::nullopt;
    return record_of(msg.get(), parts_of(msg.get()), raw);
}

std::optional<AttachedMail> attached_mail(std::string_view raw) {
    std::string storage;
    auto msg = read_message(raw, storage);
    if (!msg) return std::nullopt;
    auto parts = parts_of(msg.get());
    AttachedMail m;
    m.email = record_of(msg.get(), parts, raw);
    m.text_body = parts.text || !m.email.body_html;
    if (GDateTime* d = g_mime_message_get_date(msg.get()))
        m.utc_offset_minutes = static_cast<int>(g_date_time_get_utc_offset(d) / G_TIME_SPAN_MINUTE);
    for (auto* part : parts.attachments) {
        DeclaredPart p;
        p.file_name = file_name(part);
        p.disposition = disposition_type(part);
        if (prepared_header(part, "Content-Type")) {
            GMimeContentType* ct = g_mime_object_get_content_type(part);
            const char* type = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
            const char* sub = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
            p.content_type = std::string(type ? type : "") + "/" + (sub ? sub : "");
        }
        p.content = contents(part);
        m.parts.push_back(std::move(p));
    }
    return m;
}

std::string preview(std::string_view text) {
    constexpr std::size_t limit = 200;
    std::string out;
    std::size_t count = 0;
    bool pending = false;
    for (std::size_t i = 0; i < text.size() && count < limit;) {
        auto [cp, n] = core::util::next_char(text, i);
        if (core::util::is_space(cp)) {
            pending = true;
        } else {
            if (pending && !out.empty()) {
                out += ' ';
                if (++count == limit) break;
            }
            pending = false;
            if (cp == U'\uFFFD' && n == 1) out += "\xEF\xBF\xBD";
            else out.append(text.substr(i, n));
            ++count;
        }
        i += n;
    }
    return out;
}

namespace {

// The boundaries of the multiparts that hold `target`, innermost last;
// false when `target` is not below `obj`.
bool boundaries_above(GMimeObject* obj, GMimeObject* target, std::vector<std::string>& out) {
    if (obj == target) return true;
    if (!obj || !GMIME_IS_MULTIPART(obj)) return false;
    auto* mp = GMIME_MULTIPART(obj);
    const char* boundary = g_mime_multipart_get_boundary(mp);
    out.emplace_back(boundary ? boundary : "");
    for (int i = 0, n = g_mime_multipart_get_count(mp); i < n; ++i)
        if (boundaries_above(g_mime_multipart_get_part(mp, i), target, out)) return true;
    out.pop_back();
    return false;
}

// Whether `rest` begins with the line "--" + boundary, closing ("--" after
// it) or not, blanks allowed at its end.
bool is_boundary_line(std::string_view rest, std::string_view boundary) {
    if (!rest.starts_with("--") || !rest.substr(2).starts_with(boundary)) return false;
    auto tail = rest.substr(2 + boundary.size());
    tail = tail.substr(0, tail.find('\n'));
    if (tail.starts_with("--")) tail.remove_prefix(2);
    return tail.find_first_not_of(" \t\r") == std::string_view::npos;
}

// An attached mail as the message holds it: from its first header to the
// line break before the boundary line that ends it (or the end of the
// message), CRLF and every other byte untouched. Writing the parsed mail
// out again would change line ends and the blank lines around nested
// boundaries. Nothing when the part is no attached mail or its place
// cannot be found.
std::optional<std::string> stored_mail(GMimeMessage* msg, std::string_view raw, GMimeObject* part) {
    if (!GMIME_IS_MESSAGE_PART(part)) return std::nullopt;
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    GMimeHeaderList* headers = inner ? g_mime_object_get_header_list(GMIME_OBJECT(inner)) : nullptr;
    if (!headers || g_mime_header_list_get_count(headers) == 0) return std::nullopt;
    const gint64 first = g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, 0));
    if (first < 0 || static_cast<std::uint64_t>(first) >= raw.size()) return std::nullopt;
    const auto start = static_cast<std::size_t>(first);
    if (start > 0 && raw[start - 1] != '\n') return std::nullopt;
    std::vector<std::string> boundaries;
    if (!boundaries_above(g_mime_message_get_mime_part(msg), part, boundaries)) return std::nullopt;
    std::size_t end = raw.size();
    for (std::size_t line = start; line < raw.size();) {
        const auto rest = raw.substr(line);
        const bool closes = std::any_of(boundaries.begin(), boundaries.end(), [&](const std::string& b) {
            return is_boundary_line(rest, b);
        });
        if (closes && line > start) {
            end = line - 1;  // the LF, and a CR before it, belong to the boundary
            if (end > start && raw[end - 1] == '\r') --end;
            break;
        }
        const auto nl = raw.find('\n', line);
        if (nl == std::string_view::npos) break;
        line = nl + 1;
    }
    return std::string(raw.substr(start, end - start));
}

std::string stored_contents(GMimeMessage* msg, std::string_view raw, GMimeObject* part) {
    if (auto mail = stored_mail(msg, raw, part)) return std::move(*mail);
    return contents(part);
}

}  // namespace

std::optional<std::string> attachment(std::string_view raw, std::size_t index) {
    std::string storage;
    auto msg = read_message(raw, storage);
    if (!msg) return std::nullopt;
    auto parts = parts_of(msg.get());
    if (index >= parts.attachments.size()) return std::nullopt;
    return stored_contents(msg.get(), raw, parts.attachments[index]);
}

std::vector<std::string> attachment_contents(std::string_view raw) {
    std::vector<std::string> out;
    std::string storage;
    auto msg = read_message(raw, storage);
    if (!msg) return out;
    for (auto* part : parts_of(msg.get()).attachments) out.push_back(stored_contents(msg.get(), raw, part));
    return out;
}

std::map<std::string, std::string> cid_sources(std::string_view raw) {
    std::map<std::string, std::string> out;
    std::string storage;
    auto msg = read_message(raw, storage);
    if (!msg) return out;
    for (auto* part : parts_of(msg.get()).attachments) {
        auto id_raw = raw_header(part, "Content-ID");
        if (!id_raw) continue;
        auto id = mail::wire::html::normalize_content_id(unfold(*id_raw));
        if (!id) continue;
        auto type = content_type(part);
        if (!type.starts_with("image/")) continue;
        out[*id] = "data:" + type + ";base64," + base64(contents(part));
    }
    return out;
}

std::vector<HeaderField> header_fields(std::string_view raw) {
    std::vector<HeaderField> out;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) end = raw.find("\n\n");
    std::string block = core::util::utf8_lossy(end == std::string_view::npos ? raw : raw.substr(0, end));
    auto replace_all = [](std::string& s, std::string_view from, std::string_view to) {
        std::string out;
        out.reserve(s.size());
        std::size_t pos = 0;
        for (auto hit = s.find(from); hit != std::string::npos; hit = s.find(from, pos)) {
            out.append(s, pos, hit - pos);
            out.append(to);
            pos = hit + from.size();
        }
        out.append(s, pos);
        s = std::move(out);
    };
    replace_all(block, "\r\n", "\n");
    replace_all(block, "\n ", " ");
    replace_all(block, "\n\t", " ");
    std::string_view rest = block;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // trailing white space off the name: trim, then put back what was leading
        auto before = line.substr(0, colon);
        auto trimmed = core::util::trim(before);
        auto field = before.substr(0, static_cast<std::size_t>(trimmed.data() - before.data()) + trimmed.size());
        if (field.empty()) continue;
        bool plain = true;
        for (char c : field)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
                plain = false;
        if (!plain) continue;
        out.push_back({ascii_lower(field), std::string(line.substr(colon + 1))});
    }
    return out;
}

std::vector<std::string> header_values(std::string_view raw, std::string_view name) {
    std::vector<std::string> out;
    const auto wanted = ascii_lower(name);
    for (auto& f : header_fields(raw))
        if (f.name == wanted) out.push_back(std::move(f.value));
    return out;
}

bool has_header(std::string_view raw, std::string_view name) {
    for (const auto& value : header_values(raw, name))
        if (!core::util::trim(value).empty()) return true;
    return false;
}

void init() { options(); }

}  // namespace tidepost::mail::wire::parse
