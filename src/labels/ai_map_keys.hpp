// How a loose label text of an AI answer or a page names a catalogue label:
// by its key, else by its name ignoring letter case. Kept apart from the
// rest of the AI label mapping, which writes to the server, so that the
// readers of AI answers build and link without the server layers.
#pragma once

#include "labels/catalog/catalog.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tidepost::labels::ai_map {

// The key of the first label whose key equals the trimmed text, else of the
// first whose lower-cased name equals it lower-cased; none for a blank text.
std::optional<std::string> resolve_key(const catalog::Catalog& labels, std::string_view text);
std::optional<std::string> resolve_key(const std::vector<const catalog::Label*>& labels, std::string_view text);

// `resolve_key` for many texts against one list of labels: the keys and the
// lower-cased names are looked up in maps made once, so that a long list of
// texts (an AI answer or a page may send a million) costs one look-up each
// rather than a walk over the catalogue lower-casing every name again.
class KeyIndex {
public:
    explicit KeyIndex(const catalog::Catalog& labels);
    explicit KeyIndex(const std::vector<const catalog::Label*>& labels);

    std::optional<std::string> resolve(std::string_view text) const;

private:
    void add(const catalog::Label& label);

    // the first label's key for each key and each lower-cased name
    std::unordered_map<std::string, std::string> by_key_;
    std::unordered_map<std::string, std::string> by_name_;
};

}  // namespace tidepost::labels::ai_map
