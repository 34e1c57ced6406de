// Reading one attachment in the documents reader: the routing rules, then
// the reader of its format, for every format but attached mail and xls
// workbooks (those need GLib's libraries and are read by the mail reader,
// whose `read_here` takes every format).
#pragma once

#include "attachments/read/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tidepost::attachments::read {

// As `read_here` for the files `reader_for` gives the documents reader;
// any other file fails (a program that starts readers never sends one).
Outcome read_document(std::string_view file_name, std::string_view content_type, std::string_view content,
                      const std::optional<std::string>& password, int depth = 0);

}  // namespace tidepost::attachments::read
