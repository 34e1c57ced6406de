// Reading one attachment in this process: the routing rules, then the
// reader of its format. The program itself reads only plain text this way;
// every other format is read here inside a reader process (reader.hpp),
// and tests, fuzz targets and benchmarks call it directly.
#pragma once

#include "attachments/read/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tidepost::attachments::read {

// The extraction of one attachment at `depth` (0 for a stored mail's
// attachment, 1 inside an attached mail). Input over `kMaxInput` fails
// unless no rule takes the file.
Outcome read_here(std::string_view file_name, std::string_view content_type, std::string_view content,
                  const std::optional<std::string>& password, int depth = 0);

// The text of an attached mail (".eml"): subject, sender, date, attachment
// names and body, and at depth 0 the texts of its first five attachments.
Outcome forwarded_text(std::string_view bytes, int depth);

}  // namespace tidepost::attachments::read
