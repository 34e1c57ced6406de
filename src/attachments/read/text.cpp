// The plain-text decoders. UTF-8 and UTF-16 are decoded here; GBK goes
// through ICU's GB18030 converter, except the single byte 0x80: WHATWG maps
// it to the euro sign, ICU to a replacement character, so such bytes are
// found at their lead positions and written here.
#include "attachments/read/text.hpp"

#include "attachments/read/result.hpp"
#include "core/util.hpp"

#include <unicode/ucnv.h>

#include <memory>
#include <vector>

namespace tidepost::attachments::read {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends one character, or only counts it once the text is full.
void put(Decoded& d, char32_t cp) {
    if (cp == 0xFFFD) ++d.replaced;
    if (d.cut) return;
    const std::size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (d.text.size() + n > d.limit) {
        d.cut = true;
        return;
    }
    core::util::append_utf8(d.text, cp);
}

Decoded empty(std::size_t limit, std::size_t input) {
    Decoded d;
    d.limit = limit;
    d.text.reserve(std::min(limit, input));
    return d;
}

struct ConverterClose {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// One run of GB18030 bytes through ICU, a bounded chunk of UTF-16 at a
// time, each written out as UTF-8 (a surrogate pair split between two
// chunks is joined).
void gb18030_run(UConverter* conv, std::string_view bytes, Decoded& out) {
    if (bytes.empty()) return;
    constexpr std::size_t kChunk = 16 * 1024;
    UChar units[kChunk];
    const char* source = bytes.data();
    const char* const end = bytes.data() + bytes.size();
    char32_t high = 0;  // a high surrogate waiting for its pair
    ucnv_reset(conv);
    for (;;) {
        UChar* target = units;
        UErrorCode status = U_ZERO_ERROR;
        ucnv_toUnicode(conv, &target, units + kChunk, &source, end, nullptr, true, &status);
        const bool more = status == U_BUFFER_OVERFLOW_ERROR;
        if (U_FAILURE(status) && !more) {
            // cannot happen with a converter that substitutes; keep the run visible as replaced
            put(out, 0xFFFD);
            return;
        }
        for (const UChar* u = units; u < target; ++u) {
            const char32_t c = *u;
            if (high) {
                if (c >= 0xDC00 && c <= 0xDFFF) {
                    put(out, 0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00));
                    high = 0;
                    continue;
                }
                put(out, 0xFFFD);
                high = 0;
            }
            if (c >= 0xD800 && c <= 0xDBFF) high = c;
            else if (c >= 0xDC00 && c <= 0xDFFF) put(out, 0xFFFD);
            else put(out, c);
        }
        if (!more) break;
    }
    if (high) put(out, 0xFFFD);
}

}  // namespace

Decoded decode_utf8(std::string_view s, std::size_t limit) {
    Decoded d = empty(limit, s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            put(d, b);
            ++i;
            continue;
        }
        // WHATWG's UTF-8 decoder: the bounds of the second byte depend on
        // the first; a sequence that breaks off is one replacement and the
        // byte that broke it is read again.
        std::size_t need;
        unsigned lower = 0x80, upper = 0xBF;
        char32_t cp;
        if (b >= 0xC2 && b <= 0xDF) need = 1, cp = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF) {
            need = 2, cp = b & 0x0F;
            if (b == 0xE0) lower = 0xA0;
            if (b == 0xED) upper = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3, cp = b & 0x07;
            if (b == 0xF0) lower = 0x90;
            if (b == 0xF4) upper = 0x8F;
        } else {
            put(d, 0xFFFD);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            if (j >= s.size()) {
                ok = false;
                break;
            }
            auto c = static_cast<unsigned char>(s[j]);
            if (c < lower || c > upper) {
                ok = false;
                break;
            }
            lower = 0x80, upper = 0xBF;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            put(d, 0xFFFD);
            i = j;
            continue;
        }
        put(d, cp);
        i = j;
    }
    return d;
}

Decoded decode_utf16(std::string_view s, bool big_endian, std::size_t limit) {
    Decoded d = empty(limit, s.size());
    auto unit = [&](std::size_t i) -> char32_t {
        auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    std::size_t i = 0;
    for (; i + 1 < s.size(); i += 2) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 < s.size()) {
                char32_t v = unit(i + 2);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    put(d, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            put(d, 0xFFFD);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            put(d, 0xFFFD);
        } else {
            put(d, u);
        }
    }
    if (i < s.size()) put(d, 0xFFFD);  // an odd byte at the end
    return d;
}

Decoded decode_gbk(std::string_view s, std::size_t limit) {
    Decoded d = empty(limit, s.size());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> conv(ucnv_open("gb18030", &status));
    if (U_FAILURE(status) || !conv) {
        d.text = std::string(kReplacement);
        d.replaced = s.size() + 1;  // never preferred to UTF-8
        return d;
    }
    // Runs between lead-position 0x80 bytes, found as the WHATWG decoder
    // walks: ASCII alone, a lead 0x81..0xFE with a digit second byte takes
    // four bytes, with a valid trail byte two, else the lead alone.
    std::size_t start = 0, i = 0;
    auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
        if (k >= s.size()) return false;
        auto c = static_cast<unsigned char>(s[k]);
        return c >= lo && c <= hi;
    };
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b == 0x80) {
            gb18030_run(conv.get(), s.substr(start, i - start), d);
            put(d, 0x20AC);
            start = ++i;
        } else if (b >= 0x81 && b <= 0xFE) {
            if (in(i + 1, 0x30, 0x39)) i += (in(i + 2, 0x81, 0xFE) && in(i + 3, 0x30, 0x39)) ? 4 : 1;
            else if (in(i + 1, 0x40, 0x7E) || in(i + 1, 0x80, 0xFE)) i += 2;
            else i += 1;
        } else {
            ++i;
        }
    }
    gb18030_run(conv.get(), s.substr(start), d);
    return d;
}

std::string decode_text(std::string_view bytes) {
    Sink out;
    auto b0 = bytes.size() >= 2 ? static_cast<unsigned char>(bytes[0]) : 0;
    auto b1 = bytes.size() >= 2 ? static_cast<unsigned char>(bytes[1]) : 0;
    if (b0 == 0xFF && b1 == 0xFE) {
        out.append(decode_utf16(bytes.substr(2), false, kMaxOutput).text);
        return out.take();
    }
    if (b0 == 0xFE && b1 == 0xFF) {
        out.append(decode_utf16(bytes.substr(2), true, kMaxOutput).text);
        return out.take();
    }
    auto utf8 = decode_utf8(bytes, kMaxOutput);
    if (utf8.replaced == 0) {
        // valid UTF-8 is its own text, less its leading byte-order marks
        std::string_view t = bytes;
        while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
        out.append(t);
        return out.take();
    }
    // A UTF-8 byte-order mark makes the second decoding UTF-8 again, which
    // cannot give fewer replacements.
    if (!bytes.starts_with("\xEF\xBB\xBF")) {
        auto gbk = decode_gbk(bytes, kMaxOutput);
        if (gbk.replaced < utf8.replaced) {
            out.append(gbk.text);
            return out.take();
        }
    }
    out.append(utf8.text);
    return out.take();
}

}  // namespace tidepost::attachments::read
