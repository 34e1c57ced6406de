// Workbooks: any bytes go through the format sniffing to the xls, xlsx,
// xlsb and ods readers and give a bounded, valid text or a failure.
#include "reader_check.hpp"

#include "attachments/read/sheet.hpp"

namespace read = tidepost::attachments::read;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tidepost::fuzz::check_outcome(read::sheet_text(tidepost::fuzz::text(data, size)), "a.xlsx", "");
    return 0;
}
