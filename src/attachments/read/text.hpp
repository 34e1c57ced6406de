// Plain-text attachments: the bytes decoded as the WHATWG Encoding Standard
// decodes UTF-16 with a byte-order mark, UTF-8, and GBK when that gives
// fewer replacement characters than UTF-8. Our own linear code over ICU's
// GB18030 table, in bounded memory, so it runs in the program rather than a
// reader process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tidepost::attachments::read {

// The decoded text of a plain-text file, at most `kMaxOutput` bytes. The
// whole file is decoded to choose between UTF-8 and GBK, but no decoding
// keeps more than the cap, and GBK goes through ICU in bounded chunks: the
// memory a file of any size costs is its own bytes plus a few MiB.
std::string decode_text(std::string_view bytes);

// Each decoder gives valid UTF-8 and counts the U+FFFD it wrote for
// malformed input, over the whole input; the text stops before the first
// character that would take it past `limit` bytes (`cut` then holds).
struct Decoded {
    std::string text;
    std::size_t replaced = 0;
    std::size_t limit = static_cast<std::size_t>(-1);
    bool cut = false;
};
inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);
Decoded decode_utf8(std::string_view bytes, std::size_t limit = kNoLimit);                    // maximal subparts replaced
Decoded decode_utf16(std::string_view bytes, bool big_endian, std::size_t limit = kNoLimit);  // lone surrogates replaced
Decoded decode_gbk(std::string_view bytes, std::size_t limit = kNoLimit);                     // WHATWG gb18030 decoding

}  // namespace tidepost::attachments::read
