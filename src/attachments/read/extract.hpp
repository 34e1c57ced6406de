// Attachment text extraction as the program calls it: the routing rules,
// plain text decoded here, every other format read in a reader process;
// the PDF page count and the trial of remembered PDF passwords go there
// too. The outcome is the file's (a text, nothing, or a failure to store);
// the error of the call (no reader could start or none was free in time)
// means "try again later".
#pragma once

#include "attachments/read/pdf.hpp"
#include "attachments/read/result.hpp"
#include "attachments/read/route.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::attachments::read {

using Extracted = std::expected<Outcome, std::string>;

// `extract_at` at depth 0.
Extracted extract(std::string_view file_name, std::string_view content_type, std::string_view content,
                  const std::optional<std::string>& password = std::nullopt);
Extracted extract_at(std::string_view file_name, std::string_view content_type, std::string_view content,
                     const std::optional<std::string>& password, int depth);

// The PDF's page count (nothing when it cannot be loaded).
std::expected<std::optional<std::size_t>, std::string> pdf_pages(std::string_view content);

// Remembered passwords tried in order on one loaded PDF.
std::expected<Trial, std::string> try_pdf_passwords(std::string_view content, const std::vector<std::string>& passwords);

}  // namespace tidepost::attachments::read
