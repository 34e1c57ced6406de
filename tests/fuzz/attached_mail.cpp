// Attached mail: any bytes as an .eml attachment, its inner attachments
// read at depth 1, give a bounded, valid text or nothing.
#include "reader_check.hpp"

#include "attachments/read/local.hpp"

namespace read = tidepost::attachments::read;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tidepost::fuzz::check_outcome(read::forwarded_text(tidepost::fuzz::text(data, size), 0), "a.eml", "");
    return 0;
}
