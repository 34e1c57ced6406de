// The fuzz build's stand-in for the PDF reader: poppler-cpp is built for
// GNU's C++ runtime and cannot link with libc++. PDFs are read by reader
// processes in the program; the PDF target (pdf_text) fuzzes the real
// reader that way.
#include "attachments/read/pdf.hpp"

namespace tidepost::attachments::read {

Outcome pdf_text(std::string_view, const std::optional<std::string>&) {
    return std::unexpected(failed("PDF 解析失败：not in the fuzz build"));
}
std::optional<std::size_t> pdf_page_count(std::string_view) { return std::nullopt; }
Trial pdf_try_passwords(std::string_view, const std::vector<std::string>&) {
    return {std::unexpected(password_required()), std::nullopt};
}
Failure pdf_failure(std::string_view description) { return failed(std::string(description)); }

}  // namespace tidepost::attachments::read
