// The documents reader's extraction: PDF, docx, the zipped workbooks and
// text.
#include "attachments/read/documents.hpp"

#include "attachments/read/docx.hpp"
#include "attachments/read/pdf.hpp"
#include "attachments/read/route.hpp"
#include "attachments/read/sheet.hpp"
#include "attachments/read/text.hpp"

namespace tidepost::attachments::read {

// Picks the parser for a file from its name and content type and hands it the bytes. Size is
// checked before any parsing, the password reaches only the PDF parser, and the depth argument is
// ignored.
Outcome read_document(std::string_view file_name, std::string_view content_type, std::string_view content,
                      const std::optional<std::string>& password, int) {
    auto how = route(file_name, content_type);
    if (how == Route::None) return std::nullopt;
    if (content.size() > kMaxInput) return std::unexpected(too_large(content.size()));
    // The bytes count here as well as the route, so the Sheet case below is reached only for
    // content that reader_for assigns to this reader.
    if (reader_for(how, content) != Reader::Documents) return std::unexpected(failed("Read by the mail reader"));
    switch (how) {
    case Route::Pdf: return pdf_text(content, password);
    case Route::Docx: return docx_text(content);
    case Route::Sheet: return zipped_sheet_text(content);
    case Route::Text: return decode_text(content);
    case Route::Mail:
    case Route::None: break;
    }
    return std::nullopt;
}

}  // namespace tidepost::attachments::read
