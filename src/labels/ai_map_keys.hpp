// How a loose label text of an AI answer or a page names a catalogue label:
// by its key, else by its name ignoring letter case. Kept apart from the
// rest of the AI label mapping, which writes to the server, so that the
// readers of AI answers build and link without the server layers.
#pragma once

#include "labels/catalog/catalog.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::labels::ai_map {

// The key of the first label whose key equals the trimmed text, else of the
// first whose lower-cased name equals it lower-cased; none for a blank text.
std::optional<std::string> resolve_key(const catalog::Catalog& labels, std::string_view text);
std::optional<std::string> resolve_key(const std::vector<const catalog::Label*>& labels, std::string_view text);

}  // namespace tidepost::labels::ai_map
