// The fingerprint of what a workflow suggestion was made from (the focus
// label, the catalogue, the space's routing rules, the candidate members
// with their channels, the language): one compact JSON text written and
// sorted exactly as the web page's own writer and default sort would, and
// its SHA-256 in lower-case hex. A stored suggestion is reused only while
// the fingerprint of the current inputs is the same.
#pragma once

#include "labels/catalog/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::workflows::suggest {

// A candidate member's profile id and the channels open to it.
using Candidate = std::pair<std::string, std::vector<std::string>>;

struct FingerprintInputs {
    const labels::catalog::Label& focus;
    std::optional<std::string> parent_name;  // none for a top-level label
    const labels::catalog::Catalog& catalog;
    const std::vector<nlohmann::json>& rules;  // workflow match records
    const std::vector<Candidate>& candidates;
    std::string_view language;  // "zh" or "en"
};

// The text the fingerprint digests.
std::string fingerprint_text(const FingerprintInputs& in);
// Its SHA-256 as 64 lower-case hex digits.
std::string fingerprint(const FingerprintInputs& in);

// A value as the page's JSON writer writes it: no white space, numbers as
// its number-to-text conversion writes them (a whole float without ".0"),
// object members by name, control characters escaped.
std::string compact_json(const nlohmann::json& value);

// Whether `a` sorts before `b` by UTF-16 code units, as the page's default
// sort compares texts.
bool utf16_before(std::string_view a, std::string_view b);

}  // namespace tidepost::workflows::suggest
