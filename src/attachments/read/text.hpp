// Plain-text attachments: the bytes decoded as the WHATWG Encoding Standard
// decodes UTF-16 with a byte-order mark, UTF-8, and GBK when that gives
// fewer replacement characters than UTF-8. Our own linear code over ICU's
// GB18030 table, so it runs in the program rather than a reader process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tidepost::attachments::read {

// The decoded text of a plain-text file, at most `kMaxOutput` bytes.
std::string decode_text(std::string_view bytes);

// Each decoder gives valid UTF-8 and counts the U+FFFD it wrote for
// malformed input.
struct Decoded {
    std::string text;
    std::size_t replaced = 0;
};
Decoded decode_utf8(std::string_view bytes);                     // maximal subparts replaced
Decoded decode_utf16(std::string_view bytes, bool big_endian);   // lone surrogates replaced
Decoded decode_gbk(std::string_view bytes);                      // WHATWG gb18030 decoding

}  // namespace tidepost::attachments::read
