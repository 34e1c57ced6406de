// Attachment files made for tests: ZIP containers written byte by byte
// (stored, deflated or zstd entries, with a chosen CRC, encryption flag or
// method), docx documents, PDFs from a small generator (text pages, an
// image-only page, a looping page tree), PDFs encrypted with qpdf, and the
// workbooks that the npm package "xlsx" writes in every format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::testsupport {

struct ZipEntry {
    std::string name;
    std::string data;  // the entry's plain bytes
    enum class Method { Stored, Deflated, Zstd } method = Method::Stored;
    std::optional<std::uint32_t> crc;  // a wrong CRC on purpose
    bool zipcrypto = false;            // marked as traditionally encrypted
    bool aes = false;                  // marked as AES-encrypted (method 99)
};
std::string zip_file(const std::vector<ZipEntry>& entries);

// A deflated entry of `size` zero bytes, packed as it streams (for bombs).
ZipEntry zero_entry(std::string name, std::uint64_t size);

// A docx file holding `document_xml` as "word/document.xml".
std::string docx_file(std::string_view document_xml, ZipEntry::Method method = ZipEntry::Method::Deflated);
// A WordprocessingML body of one paragraph per text.
std::string document_xml(const std::vector<std::string>& paragraphs);

struct PdfOptions {
    std::vector<std::string> pages;  // ASCII text per page; an empty text is a page without text
    bool image_only = false;         // one page that only paints an image
    bool looping_tree = false;       // the page tree names itself as its own kid
    std::uint64_t inflating_stream = 0;  // a content stream that inflates to this many bytes
    // one page whose /Contents lists the stream `busy_content` this many
    // times: work for a reader without any text
    std::size_t busy_times = 0;
    std::string busy_content;
    std::size_t filler = 0;  // an object no page uses: a stream of this many bytes that do not compress
};
std::string pdf_file(const PdfOptions& options);

// `pdf` encrypted with qpdf (AES-256 unless `bits` says otherwise).
std::string encrypted_pdf(std::string_view pdf, std::string_view user, std::string_view owner, int bits = 256);

// A stored message: a plain body followed by each file as a base64
// attachment part with its file name and content type.
struct MailPart {
    std::string name, type, bytes;
};
std::string mail_with_attachments(const std::vector<MailPart>& parts);

// The workbooks of tests/tools/workbooks/make-workbooks.mjs, by file name
// ("book.xlsx", "book1904.xls", ...), written once per process.
std::string workbook(std::string_view file_name);

}  // namespace tidepost::testsupport
