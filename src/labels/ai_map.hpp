// Turns the loose label output of AI workflows (keys or names, any letter
// case, blanks, repeats, a parent beside its child) into a clean key list
// that obeys the catalogue's rules, and creates the label screening
// proposes when no catalogue label fits an e-mail.
#pragma once

#include "account/remote.hpp"
#include "labels/ai_map_keys.hpp"
#include "labels/catalog/catalog.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::labels::ai_map {

// The AI's texts as at most three keys of enabled labels: repeats dropped,
// parents of present children dropped, and a label that may not overlap
// (even from a later place) standing alone.
std::vector<std::string> normalize_ai_labels(const std::vector<std::string>& texts, const catalog::Catalog& catalog);

// The first key naming a label that may not overlap, alone; else `keys` unchanged.
std::vector<std::string> keep_exclusive(std::vector<std::string> keys, const catalog::Catalog& catalog);

// `keys` without each key that another key of the list names as its parent.
std::vector<std::string> drop_covered_parents(const std::vector<std::string>& keys, const catalog::Catalog& catalog);

// The key of the label named `name` (ignoring case), created as a top-level
// label when the catalogue has fewer than 100 labels; none when it is full.
// A unique-key clash on the insert is answered by reading the catalogue again.
std::expected<std::optional<std::string>, api::http::ApiError> ensure_proposed(const account::remote::Remote& remote,
                                                                              std::string_view team_id, std::string_view name,
                                                                              std::string_view description);

}  // namespace tidepost::labels::ai_map
