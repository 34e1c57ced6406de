// Word-processing documents (docx): the text runs of "word/document.xml",
// with paragraphs, tabs and line breaks, read by a small pull tokenizer of
// our own. It is bounded in nesting and output, and an entity it does not
// know or a bad character reference adds nothing instead of ending the read.
#pragma once

#include "attachments/read/result.hpp"

#include <string_view>

namespace tidepost::attachments::read {

// The text of a docx file; `Failed` with the ZIP reader's or the XML
// tokenizer's description of the error.
Outcome docx_text(std::string_view bytes);

// The text of a WordprocessingML body (the XML of "word/document.xml").
Outcome document_xml_text(std::string_view xml);

}  // namespace tidepost::attachments::read
