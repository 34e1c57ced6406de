// PDF attachments through poppler-cpp: the text of every page in order
// (page by page, until the output cap), opened with an optional password
// as owner and user password, the page count, and the trial of several
// passwords on one loaded document. Kept in its own file: poppler-cpp is a
// C++ library of GNU's runtime and stays out of the fuzz build.
#pragma once

#include "attachments/read/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::attachments::read {

// The text, `PasswordRequired` for a locked document the password (or the
// empty one) does not open, or `Failed` "PDF 解析失败：{}".
Outcome pdf_text(std::string_view bytes, const std::optional<std::string>& password);

// The pages in the page tree; nothing when the document cannot be loaded
// or is locked.
std::optional<std::size_t> pdf_page_count(std::string_view bytes);

// The passwords tried in order on one loaded document: the first outcome
// that is not `PasswordRequired` and its password's index, or
// `PasswordRequired` (no index) when none opens it.
struct Trial {
    Outcome outcome;
    std::optional<std::size_t> index;
};
Trial pdf_try_passwords(std::string_view bytes, const std::vector<std::string>& passwords);

// The failure for a PDF reader's error description: `PasswordRequired`
// when it names a password, else `Failed` "PDF 解析失败：{}".
Failure pdf_failure(std::string_view description);

}  // namespace tidepost::attachments::read
