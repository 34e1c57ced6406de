/*
 * Turns raw requests into Req values and handler results back into raw responses. Req::from_http
 * splits the address into decoded segments and query parameters; the body stays as bytes until a
 * handler asks for json or form, which parse it anew on each call. The form parser builds on the
 * header parameter reader and on the text decoding by charset label. On the way out into_http
 * passes JSON, files and errors through Builder, which remembers a bad status or header value and
 * then gives no response, so that a plain 500 is sent instead.
 */
#include "api/http.hpp"

#include "api/timing.hpp"

#include "core/db.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace tidepost::api::http {

namespace {

constexpr auto iequals = core::util::ascii_iequal;
constexpr auto lower = core::util::ascii_lower;

// Takes in the form feed but not the vertical tab, and does not depend on the locale as isspace
// would.
bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The result is a view into the same text, so it must not outlive it.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_ws(s.back())) s.remove_suffix(1);
    return s;
}

// Printable ASCII or tab only (what a header value may hold for us).
bool printable_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
}

// ---- media types ----

bool is_token_char(char c) {
    auto u = static_cast<unsigned char>(c);
    // This test must come before strchr, which also finds the closing NUL of its list and would
    // report a zero byte as a separator.
    if (u <= 0x20 || u >= 0x7F) return false;
    return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

struct MediaType {
    std::string type, subtype;  // lower case
    std::vector<std::pair<std::string, std::string>> params;  // names lower case
    const std::string* param(std::string_view name) const {
        // When a parameter is repeated, the first one counts. The pointer is valid as long as this
        // MediaType is unchanged.
        for (auto& [k, v] : params)
            if (k == name) return &v;
        return nullptr;
    }
};

// Reads a quoted string starting at s[i] == '"'; backslash escapes one character.
std::optional<std::string> quoted(std::string_view s, std::size_t& i) {
    // On success `i` stands just after the closing quote, where parse_params goes on. Text without
    // a closing quote gives nothing.
    std::string out;
    ++i;
    while (i < s.size()) {
        char c = s[i++];
        if (c == '"') return out;
        // An escaped quote loses its special meaning: "a\"b" between quotes yields a"b.
        if (c == '\\' && i < s.size()) c = s[i++];
        out += c;
    }
    return std::nullopt;
}

// Parameters after the first ";" of a header value: name=token or name="quoted".
std::optional<std::vector<std::pair<std::string, std::string>>> parse_params(std::string_view s, std::size_t i) {
    // `i` must stand at a ";", at white space or at the end of the text. Pairs keep their order
    // and repeats, which leaves the choice between duplicates to the caller.
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        while (i < s.size() && is_ascii_ws(s[i])) ++i;
        if (i >= s.size()) return out;
        if (s[i] != ';') return std::nullopt;
        ++i;
        while (i < s.size() && is_ascii_ws(s[i])) ++i;
        if (i >= s.size()) return out;  // a trailing ";" is tolerated
        std::size_t b = i;
        while (i < s.size() && is_token_char(s[i])) ++i;
        // An empty name is an error, so "; ;" is refused although a single ";" at the end is not.
        if (i == b) return std::nullopt;
        std::string name = lower(s.substr(b, i - b));
        while (i < s.size() && is_ascii_ws(s[i])) ++i;
        if (i >= s.size() || s[i] != '=') return std::nullopt;
        ++i;
        while (i < s.size() && is_ascii_ws(s[i])) ++i;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            auto q = quoted(s, i);
            if (!q) return std::nullopt;
            value = std::move(*q);
        } else {
            // An unquoted value runs to the next ";" or white space and may hold characters that a
            // token may not, such as "/" or "=". It may also be empty.
            std::size_t vb = i;
            while (i < s.size() && s[i] != ';' && !is_ascii_ws(s[i])) ++i;
            value = std::string(s.substr(vb, i - vb));
        }
        out.emplace_back(std::move(name), std::move(value));
    }
}

// " Text/HTML; Charset=UTF-8" gives type "text", subtype "html" and the parameter "charset" with
// the value "UTF-8": names are lowered, values keep their case.
std::optional<MediaType> parse_media_type(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_ascii_ws(s[i])) ++i;
    std::size_t b = i;
    while (i < s.size() && is_token_char(s[i])) ++i;
    if (i == b || i >= s.size() || s[i] != '/') return std::nullopt;
    MediaType m;
    m.type = lower(s.substr(b, i - b));
    b = ++i;
    while (i < s.size() && is_token_char(s[i])) ++i;
    if (i == b) return std::nullopt;
    m.subtype = lower(s.substr(b, i - b));
    // Broken parameters make the whole media type unreadable, even when type and subtype were
    // fine.
    auto params = parse_params(s, i);
    if (!params) return std::nullopt;
    m.params = std::move(*params);
    return m;
}

// ---- text decoding by WHATWG encoding labels ----

struct Encoding {
    const char* icu;  // ICU converter name; "" for UTF-8, "replacement", "x-user-defined"
    std::vector<const char*> labels;
};

// The labels of the Encoding Standard and the ICU converter for each encoding.
const std::vector<Encoding>& encodings() {
    // Labels must be written in lower case here, because encoding_for lowers the text it looks up.
    static const std::vector<Encoding> table = {
        {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
        {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2", "latin2"}},
        {"ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3", "latin3"}},
        {"ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4", "latin4"}},
        {"ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5", "iso_8859-5:1988"}},
        {"ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6", "iso-8859-6-e",
                        "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
        {"ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7", "iso88597",
                        "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8", "iso88598",
                        "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", {"iso-8859-16"}},
        {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-U", {"koi8-ru", "koi8-u"}},
        {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
                          "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"}},
        {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989",
                          "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        // The standard decodes GBK with the gb18030 decoder.
        {"gb18030", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk", "gb18030"}},
        {"Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"windows-31j", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
        {"windows-949", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
                         "ksc_5601", "windows-949"}},
        {"replacement", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
        {"UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {"x-user-defined", {"x-user-defined"}},
    };
    return table;
}

// The encoding a label names, or UTF-8 when it names none we know.
std::string_view encoding_for(std::string_view label) {
    // Built once, on first use, from the table. The names are pointers to literals, so the
    // returned view stays valid for the whole run.
    static const auto by_label = [] {
        std::map<std::string, const char*, std::less<>> m;
        for (auto& e : encodings())
            for (auto* name : e.labels) m.emplace(name, e.icu);
        return m;
    }();
    auto it = by_label.find(lower(trim_ascii(label)));
    // A part that names no charset also lands here, because an empty label is not in the table.
    return it == by_label.end() ? "UTF-8" : it->second;
}

std::string utf16_to_utf8(const std::u16string& u) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    // This first call has no room to write and only measures the length. It replaces unpaired
    // surrogates with U+FFFD just as the second call does, so the two lengths agree.
    u_strToUTF8WithSub(nullptr, 0, &len, u.data(), static_cast<int32_t>(u.size()), 0xFFFD, nullptr, &err);
    std::string out(static_cast<std::size_t>(len), '\0');
    // The measuring call leaves a buffer overflow code behind, and ICU functions return at once
    // when they are handed a failure code.
    err = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), len, &len, u.data(), static_cast<int32_t>(u.size()), 0xFFFD, nullptr, &err);
    return U_FAILURE(err) ? std::string() : out;
}

std::string icu_decode(const char* converter, std::string_view bytes) {
    UErrorCode err = U_ZERO_ERROR;
    // The converter is closed on every return path by the pointer's deleter.
    std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open(converter, &err), &ucnv_close);
    // A converter that this ICU build lacks does not fail the request: the bytes are read as UTF-8
    // with replacements.
    if (U_FAILURE(err) || !cnv) return core::util::utf8_lossy(bytes);
    // Malformed input becomes U+FFFD (ICU's default substitution to Unicode).
    std::u16string out(bytes.size() * 2 + 16, u'\0');
    err = U_ZERO_ERROR;
    auto n = ucnv_toUChars(cnv.get(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                           static_cast<int32_t>(bytes.size()), &err);
    // `n` is now the length needed, so the second try gets that plus one unit for the closing NUL.
    // ucnv_toUChars resets the converter itself and starts again from the first byte.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n) + 1, u'\0');
        err = U_ZERO_ERROR;
        n = ucnv_toUChars(cnv.get(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                          static_cast<int32_t>(bytes.size()), &err);
    }
    if (U_FAILURE(err)) return core::util::utf8_lossy(bytes);
    // Cuts off the unused rest of the buffer, which would otherwise end up as NUL characters in
    // the text.
    out.resize(static_cast<std::size_t>(n));
    return utf16_to_utf8(out);
}

// The Encoding Standard's "decode": a byte order mark wins over the label.
std::string decode_text(std::string_view bytes, std::string_view label) {
    // The label gives the first guess, and a mark found below overrides it and is removed from the
    // text. Bytes EF BB BF under the label "gbk" are thus read as UTF-8.
    std::string_view enc = encoding_for(label);
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        enc = "UTF-8";
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFE\xFF")) {
        enc = "UTF-16BE";
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFF\xFE")) {
        enc = "UTF-16LE";
        bytes.remove_prefix(2);
    }
    if (enc == "UTF-8") return core::util::utf8_lossy(bytes);
    // These encodings are not decoded at all: any non-empty input becomes a single U+FFFD.
    if (enc == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    if (enc == "x-user-defined") {
        std::u16string u;
        // ASCII stays as it is and the upper half moves to the private use area: 0x80 becomes
        // U+F780 and 0xFF becomes U+F7FF.
        for (unsigned char c : bytes) u += c < 0x80 ? char16_t(c) : char16_t(0xF780 + c - 0x80);
        return utf16_to_utf8(u);
    }
    // Copied into a string because ICU wants a NUL-terminated name, which a view does not promise.
    return icu_decode(std::string(enc).c_str(), bytes);
}

// ---- multipart/form-data ----

struct PartHeaders {
    // Stays empty when the part has no Content-Disposition; the part then becomes a text field
    // with an empty name.
    std::string disposition;
    std::optional<std::string> content_type;
};

ApiError bad_request() { return malformed_body(); }

// Walks the body once from boundary to boundary, with `pos` as the next unread byte. A fault
// anywhere refuses the whole form, so a caller does not get half of the fields.
std::expected<Form, ApiError> parse_multipart(std::string_view body, const std::string& boundary) {
    const std::string dash = "--" + boundary;
    // The line break before a boundary belongs to the boundary, so it is not counted as part of
    // the content.
    const std::string delim = "\r\n" + dash;
    Form form;
    // The first boundary line may open the body or follow a preamble.
    std::size_t pos;
    // A boundary at the very start has no line break before it, so it is matched without one.
    if (body.starts_with(dash)) {
        pos = dash.size();
    } else {
        auto at = body.find(delim);
        if (at == std::string_view::npos) return std::unexpected(bad_request());
        pos = at + delim.size();
    }
    // At the top of each turn `pos` stands right after a boundary.
    for (;;) {
        // After a boundary: "--" closes the body; otherwise optional blanks and CRLF.
        if (body.substr(pos).starts_with("--")) return form;
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (!body.substr(pos).starts_with("\r\n")) return std::unexpected(bad_request());
        pos += 2;
        // Part headers up to an empty line.
        PartHeaders h;
        for (;;) {
            auto eol = body.find("\r\n", pos);
            if (eol == std::string_view::npos) return std::unexpected(bad_request());
            auto line = body.substr(pos, eol - pos);
            // Moves past the line before the test for an empty one, so after the loop `pos` is at
            // the first byte of the content.
            pos = eol + 2;
            if (line.empty()) break;
            auto colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) return std::unexpected(bad_request());
            auto name = line.substr(0, colon);
            // This also refuses a folded header line, because a name starting with a blank is not
            // a token.
            if (!std::all_of(name.begin(), name.end(), is_token_char)) return std::unexpected(bad_request());
            auto value = std::string(trim_ascii(line.substr(colon + 1)));
            // A repeated header overwrites the earlier one; headers other than these two are read
            // and dropped.
            if (iequals(name, "content-disposition")) h.disposition = value;
            else if (iequals(name, "content-type")) h.content_type = value;
        }
        // Field name and file name from Content-Disposition.
        std::string field;
        std::optional<std::string> file_name;
        if (!h.disposition.empty()) {
            auto semi = h.disposition.find(';');
            // Without a ";" the start is the end of the text, which gives an empty parameter list
            // and no error.
            auto params = parse_params(h.disposition, semi == std::string::npos ? h.disposition.size() : semi);
            if (!params) return std::unexpected(bad_request());
            std::optional<std::string> extended;
            for (auto& [k, v] : *params) {
                if (k == "name") field = v;
                else if (k == "filename") file_name = v;
                else if (k == "filename*") extended = v;
            }
            // "filename*=UTF-8''..." only when no plain file name is given.
            if (!file_name && extended) {
                // The text before the two quotes must be "utf-8" in any case: UTF-8''a%20b gives
                // "a b". Otherwise the value is taken as written.
                auto q = extended->find("''");
                if (q != std::string::npos && iequals(std::string_view(*extended).substr(0, q), "utf-8"))
                    file_name = core::util::utf8_lossy(core::util::percent_decode(std::string_view(*extended).substr(q + 2)));
                else
                    file_name = *extended;
            }
        }
        // The content of an empty part has length 0, because the delimiter is then found at `pos`
        // itself.
        auto end = body.find(delim, pos);
        if (end == std::string_view::npos) {
            // Cut short inside the part's content.
            if (file_name) return std::unexpected(ApiError(400, "附件读取失败"));
            return std::unexpected(bad_request());
        }
        auto content = body.substr(pos, end - pos);
        pos = end + delim.size();
        // The presence of a file name, even an empty one, makes the part a file; otherwise it is a
        // text field.
        if (file_name) {
            FormFile f;
            f.field = std::move(field);
            f.file_name = std::move(*file_name);
            std::optional<MediaType> mt;
            if (h.content_type) mt = parse_media_type(*h.content_type);
            // Parameters are dropped and the case is lowered: "image/PNG; name=x" is kept as
            // "image/png". A missing or unreadable type becomes the general binary one.
            f.content_type = mt ? mt->type + "/" + mt->subtype : "application/octet-stream";
            f.bytes = std::string(content);
            form.file_fields.push_back(std::move(f));
        } else {
            std::string charset;
            if (h.content_type) {
                if (auto mt = parse_media_type(*h.content_type))
                    if (auto* cs = mt->param("charset")) charset = *cs;
            }
            // Text fields are converted to UTF-8, whereas file bytes above are kept exactly as
            // sent.
            form.text_fields.emplace_back(std::move(field), decode_text(content, charset));
        }
    }
}

// Splits a URI into its path and query (nothing when there is no "?").
std::pair<std::string_view, std::optional<std::string_view>> split_uri(std::string_view uri) {
    // The fragment goes first, so a "?" after "#" does not start a query.
    if (auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
    std::string_view rest = uri;
    if (auto scheme = uri.find("://"); scheme != std::string_view::npos && uri.find_first_of("/?") > scheme) {
        rest = uri.substr(scheme + 3);
        auto p = rest.find_first_of("/?");
        // An address with a host but neither path nor query gives an empty path.
        rest = p == std::string_view::npos ? std::string_view() : rest.substr(p);
    }
    auto q = rest.find('?');
    if (q == std::string_view::npos) return {rest, std::nullopt};
    return {rest.substr(0, q), rest.substr(q + 1)};
}

}  // namespace

// The first match counts. The pointer refers into `headers` and is valid until that list changes.
const std::string* find_header(const Headers& headers, std::string_view name) {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return &v;
    return nullptr;
}

// ---- ApiError ----

ApiError::ApiError(long s, std::string m)
    : message(std::move(m)), status(s >= 100 && s <= 999 ? static_cast<std::uint16_t>(s) : 500) {}

// Works on a temporary or a moved error, so it can be chained onto a constructor call without
// copying.
ApiError ApiError::with_request_id(std::string_view id) && {
    request_id = std::string(id);
    return std::move(*this);
}

ApiError ApiError::with_code(std::string_view c) && {
    code = std::string(c);
    return std::move(*this);
}

// "code" and "request_id" appear only when they are set; "error" is there in every case.
nlohmann::json ApiError::body() const {
    nlohmann::json j = nlohmann::json::object();
    j["error"] = message;
    if (code) j["code"] = *code;
    if (request_id) j["request_id"] = *request_id;
    return j;
}

ApiError ApiError::internal(std::string_view text) {
    core::logging::write("[API] {}", text);
    return ApiError(500, std::string(text));
}

// Joins the two texts with ": ", so "read failed" and "locked" become "read failed: locked". An
// empty part adds no separator.
ApiError ApiError::from_db(const core::db::Error& e) {
    std::string text = e.message;
    if (!e.cause.empty()) {
        if (!text.empty()) text += ": ";
        text += e.cause;
    }
    return internal(text);
}

// ---- Resp ----

Resp Resp::json(nlohmann::json value, std::uint16_t status) { return Resp{Json{std::move(value), status}}; }

Resp Resp::file(std::string bytes, std::string content_type, std::string file_name, bool is_inline) {
    return Resp{File{std::move(bytes), std::move(content_type), std::move(file_name), is_inline}};
}

// ---- Form ----

std::vector<std::string> Form::texts(std::string_view name) const {
    // A repeated name yields all its values in the order sent.
    std::vector<std::string> out;
    for (auto& [k, v] : text_fields)
        if (k == name) out.push_back(v);
    return out;
}

// Files without bytes are left out, because browsers send an empty file part when nothing was
// chosen. The pointers refer into this Form and must not outlive it.
std::vector<const FormFile*> Form::files(std::string_view name) const {
    std::vector<const FormFile*> out;
    for (auto& f : file_fields)
        if (f.field == name && !f.bytes.empty()) out.push_back(&f);
    return out;
}

// ---- url encoding ----

std::vector<std::pair<std::string, std::string>> urlencoded_parse(std::string_view text) {
    // "a=1+2&&b=%41" gives ("a", "1 2") and ("b", "A"). A piece without "=" is a name with an
    // empty value.
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    while (i <= text.size()) {
        auto amp = text.find('&', i);
        auto piece = text.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
        // After the last piece `i` becomes one more than the size, which ends the loop.
        i = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string name(piece.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        // The plus signs must go before the percent decoding, or a plus sent as "%2B" would turn
        // into a space.
        std::replace(name.begin(), name.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        out.emplace_back(core::util::utf8_lossy(core::util::percent_decode(name)), core::util::utf8_lossy(core::util::percent_decode(value)));
    }
    return out;
}

// ---- JSON members ----

const std::string* text_member(const nlohmann::json& value, const char* name) {
    // find gives end() on a value that is not an object, so other JSON types simply have no
    // members here.
    auto it = value.find(name);
    return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string text_or_empty(const nlohmann::json& value, const char* name) {
    auto text = text_member(value, name);
    return text ? *text : std::string();
}

const nlohmann::json& member_or_null(const nlohmann::json& value, const char* name) {
    // Static so that the returned reference stays valid; in the other case it refers into `value`
    // and lives as long as that.
    static const nlohmann::json null_value;
    auto it = value.find(name);
    return it != value.end() ? *it : null_value;
}

std::string percent_decode(std::string_view segment) {
    // Reuses the form decoder on a made-up pair. In a path a plus is a plain character, so it is
    // escaped first: "a+b%20c" becomes "x=a%2Bb%20c" and ends as "a+b c".
    std::string text = "x=";
    for (char c : segment) {
        if (c == '+') text += "%2B";
        else text += c;
    }
    auto pairs = urlencoded_parse(text);
    return pairs.empty() ? std::string() : pairs.front().second;
}

// ---- Req ----

std::optional<Req> Req::from_http(Request&& request) {
    auto [path, query] = split_uri(request.uri);
    if (!path.starts_with("/api/")) return std::nullopt;
    Req r;
    // 5 is the length of "/api/".
    auto rest = path.substr(5);
    std::size_t i = 0;
    while (i <= rest.size()) {
        auto slash = rest.find('/', i);
        auto piece = rest.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        i = slash == std::string_view::npos ? rest.size() + 1 : slash + 1;
        // Empty pieces are dropped, so "/api/a//b/" gives "a" and "b". Decoding comes after the
        // split, so a "%2F" stays inside its segment.
        if (!piece.empty()) r.segments.push_back(percent_decode(piece));
    }
    // A repeated parameter keeps its last value.
    if (query)
        for (auto& [k, v] : urlencoded_parse(*query)) r.query_params[k] = v;
    // A header value with other bytes is treated as if the header had not been sent.
    if (auto* ct = find_header(request.headers, "content-type"); ct && printable_ascii(*ct)) r.content_type = *ct;
    if (auto* lang = find_header(request.headers, "x-ui-lang"); lang && printable_ascii(*lang) && trim_ascii(*lang) == "en")
        r.lang = "en";
    r.method = std::move(request.method);
    r.body = std::move(request.body);
    return r;
}

// A parameter that is missing and one that holds only white space look the same to the caller.
std::optional<std::string> Req::query(std::string_view name) const {
    auto it = query_params.find(std::string(name));
    if (it == query_params.end()) return std::nullopt;
    auto t = trim_ascii(it->second);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Nothing means the text was not accepted; the text "null" gives a JSON null instead.
std::optional<nlohmann::json> read_json(std::string_view text, bool unique_names) {
    if (unique_names) return core::util::parse_json_strict(text);
    // The depth is checked before parsing, so that overly nested text is refused before any value
    // is built from it.
    if (!core::util::json_depth_within(text)) return std::nullopt;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

ApiError malformed_body() { return ApiError(400, "请求格式不对"); }

// An empty body and a malformed one both give nothing.
std::optional<nlohmann::json> Req::json() const {
    if (body.empty()) return std::nullopt;
    return read_json(body);
}

// A multipart body is not JSON, so the nesting test does not apply to it.
bool Req::body_within_limits() const { return is_multipart() || core::util::json_depth_within(body); }

// Looks at the start of the header only; form does the full parse and may still refuse it.
bool Req::is_multipart() const { return lower(content_type).starts_with("multipart/form-data"); }

std::expected<Form, ApiError> Req::form() const {
    auto mt = parse_media_type(content_type);
    if (!mt || mt->type != "multipart" || mt->subtype != "form-data") return std::unexpected(bad_request());
    auto* boundary = mt->param("boundary");
    // Without a boundary the delimiter would be a bare "--", which ordinary content may hold.
    if (!boundary || boundary->empty()) return std::unexpected(bad_request());
    std::string copy = body;
    return parse_multipart(copy, *boundary);
}

// ---- answers ----

namespace {
// Builder puts these into each response it starts. The expose list is what lets a page from
// another origin read the named headers.
constexpr std::array<std::pair<const char*, const char*>, 5> kFixedHeaders = {{
    {"access-control-allow-origin", "*"},
    {"access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
    {"access-control-allow-headers", "*"},
    {"access-control-expose-headers", "Content-Disposition, x-tidepost-login, x-tidepost-starting, x-tidepost-took, x-tidepost-owner"},
    {"cache-control", "no-store"},
}};

// What the HTTP layer accepts in a header value: no control character but tab, no DEL.
bool valid_header_value(std::string_view v) {
    // Line breaks are refused here, so a value cannot start a new header. Bytes from 0x80 up pass,
    // unlike in printable_ascii.
    return std::none_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

// Removes earlier headers of the same name in any case before adding, so a second call replaces
// the value; Builder::header only appends.
void put_header(Headers& h, std::string name, std::string value) {
    std::erase_if(h, [&](auto& kv) { return iequals(kv.first, name); });
    h.emplace_back(std::move(name), std::move(value));
}
}  // namespace

// A bad status is not reported here but remembered, and body then gives nothing.
Builder::Builder(long status) : status_(status) {
    if (status < 100 || status > 999) refused_ = true;
    for (auto& [k, v] : kFixedHeaders) headers_.emplace_back(k, v);
}

Builder& Builder::header(std::string name, std::string value) {
    if (!valid_header_value(value)) refused_ = true;
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Moves the headers out, so a builder serves for one response.
std::optional<Response> Builder::body(std::string bytes) {
    if (refused_) return std::nullopt;
    return Response{static_cast<std::uint16_t>(status_), std::move(headers_), std::move(bytes)};
}

Builder builder(long status) { return Builder(status); }

// Gives the name twice: a plain form for simple clients and an exact one in UTF-8. "报告 1.pdf"
// becomes "__ 1.pdf" and "%E6%8A%A5%E5%91%8A%201.pdf".
std::string content_disposition(std::string_view file_name, bool is_inline) {
    std::string plain;
    // One "_" per character that is not printable ASCII.
    for (std::size_t i = 0; i < file_name.size();) {
        auto [cp, n] = core::util::next_char(file_name, i);
        // A quote or backslash would end or escape the quoted string, so both become "_" as well.
        plain += (cp >= 0x20 && cp <= 0x7E && cp != '"' && cp != '\\') ? static_cast<char>(cp) : '_';
        i += n;
    }
    std::string encoded = core::util::urlencoded_serialize(file_name);
    std::string enc2;
    enc2.reserve(encoded.size());
    for (char c : encoded) {
        // Form encoding writes a space as "+" and a real plus as "%2B", so each "+" here stands
        // for a space, which this header needs as "%20".
        if (c == '+') enc2 += "%20";
        else enc2 += c;
    }
    return std::string(is_inline ? "inline" : "attachment") + "; filename=\"" + plain + "\"; filename*=UTF-8''" + enc2;
}

Response into_http(const Result& result) {
    std::optional<Response> out;
    if (result) {
        if (auto* j = result->as_json()) {
            out = builder(j->status)
                      .header("content-type", "application/json")
                      .body(core::util::json_text(j->value));
        } else if (auto* f = result->as_file()) {
            // A file answer carries no status of its own and is sent as 200.
            out = builder(200)
                      .header("content-type", f->content_type)
                      .header("content-disposition", content_disposition(f->file_name, f->is_inline))
                      .body(f->bytes);
        }
    } else {
        auto& e = result.error();
        auto b = builder(e.status);
        b.header("content-type", "application/json");
        // An error without a code compares unequal to both texts and gets neither header.
        if (e.code == "login_required") b.header("x-tidepost-login", "required");
        if (e.code == "starting") b.header("x-tidepost-starting", "1");
        out = b.body(core::util::json_text(e.body()));
    }
    // Reached when a status or header value was refused, for example a content type holding a line
    // break. This fallback uses only a valid status and the fixed headers, so `out` holds a value
    // afterwards.
    if (!out) out = builder(500).body("");
    return std::move(*out);
}

void set_owner(Response& r, const std::optional<std::string>& owner) {
    // The header is set even without an owner, with an empty value. The encoding keeps an owner
    // with non-ASCII characters within plain ASCII.
    put_header(r.headers, "x-tidepost-owner", owner ? core::util::urlencoded_serialize(*owner) : std::string());
}

void set_took(Response& r, unsigned __int128 millis) { put_header(r.headers, "x-tidepost-took", timing::millis_text(millis)); }

}  // namespace tidepost::api::http
