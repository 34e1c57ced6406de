// Plain-text attachments: any bytes (byte-order marks, UTF-8 or GBK)
// decode to valid UTF-8 within the cap, and the clean-up of PDF and other
// texts is stable.
#include "reader_check.hpp"

#include "attachments/read/text.hpp"

namespace read = tidepost::attachments::read;
using tidepost::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = tidepost::fuzz::text(data, size);
    auto text = read::decode_text(bytes);
    tidepost::fuzz::check_outcome(read::Outcome(text), "a.txt", "text/plain");
    tidepost::fuzz::check_outcome(read::Outcome(text), "a.pdf", "");
    auto gbk = read::decode_gbk(bytes);
    require(tidepost::core::util::utf8_valid(gbk.text), "the GBK decoding is valid UTF-8");
    auto utf8 = read::decode_utf8(bytes);
    require(utf8.replaced > 0 || utf8.text == bytes, "valid UTF-8 decodes to itself");
    return 0;
}
