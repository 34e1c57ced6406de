// Word-processing documents: any bytes as a docx file, and as the XML of
// its body, give a bounded, valid text or a failure.
#include "reader_check.hpp"

#include "attachments/read/docx.hpp"

namespace read = tidepost::attachments::read;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = tidepost::fuzz::text(data, size);
    tidepost::fuzz::check_outcome(read::docx_text(bytes), "a.docx", "");
    tidepost::fuzz::check_outcome(read::document_xml_text(bytes), "a.docx", "");
    return 0;
}
