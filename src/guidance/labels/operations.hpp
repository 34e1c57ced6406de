// Catalogue operations of label design: the create, update and merge
// records that the structure chat proposes and the apply writes. The chat's
// lenient cleaning (a bad operation is left out), the apply's strict check
// (one bad operation refuses the list), the apply order, the compact
// catalogue that guards the apply, the reclassification an applied list
// asks for, the candidate catalogue taken from an unsaved proposal and the
// chat's quick replies. Everything here is pure.
#pragma once

#include "labels/catalog/catalog.hpp"
#include "screening/reclassify/trigger.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::guidance::label_design {

// The nine label colours; a created label without one of them is "violet".
inline constexpr std::array<std::string_view, 9> kPalette = {"sky",    "rose",   "teal",   "amber",  "slate",
                                                             "violet", "orange", "indigo", "emerald"};
inline constexpr std::string_view kDefaultColour = "violet";
// The most operations one list holds.
inline constexpr std::size_t kMaxOperations = 30;

// `value` is a text exactly equal to a palette name.
bool is_palette(const nlohmann::json& value);

// The name of a proposed label: every "," and "，" made a blank, trimmed,
// the first 20 characters, trimmed again.
std::string proposal_name(std::string_view text);
// The name of a candidate catalogue entry: trimmed, every "," and "，" made
// a blank, the first 20 characters, trimmed again.
std::string candidate_name(std::string_view text);

// Trimmed, every "," and "，" made a blank, the first 40 characters (nothing
// trimmed after the replacement).
std::string clean_adjust_name(std::string_view text);
// Trimmed, then only A-Z, a-z, 0-9, "_" and "-" kept, the first 40 of them.
std::string clean_temp_id(std::string_view text);

// The chat's operations cleaned against the catalogue the AI saw (objects
// of which "key" and "parentKey" are read): the first 30 objects of the
// array, each kept only when it keeps the catalogue two levels deep; input
// order, never fails.
nlohmann::json clean_adjust_operations(const nlohmann::json& operations, const std::vector<nlohmann::json>& reference);

// The apply's operations checked against the catalogue's keys: the cleaned
// list in request order, or none when any item breaks a rule.
std::optional<nlohmann::json> clean_apply_operations(const nlohmann::json& operations, const std::set<std::string>& keys);

// Top-level creates, child creates, updates, then merges so that a label is
// merged away before it takes another's mail (request order in a cycle).
nlohmann::json order_operations(const nlohmann::json& operations);

// The catalogue as {"key", "name", "description", "parentKey"} entries
// sorted by key bytes.
std::vector<nlohmann::json> compact_catalog(const labels::catalog::Catalog& catalog);
// The same form from a request's "baseline": items with text "key", "name"
// and "description" taken as they stand with their "parentKey" value (null
// when missing); none when the baseline is not an array.
std::optional<std::vector<nlohmann::json>> compact_baseline(const nlohmann::json& baseline);

// What stored mail must be sorted again after the ordered operations.
screening::reclassify::Scope adjust_scope(const nlohmann::json& ordered);

// The candidate catalogue of the chat from the page's unsaved proposal (the
// body's "suggestions"), in the shape the AI gets labels in.
std::vector<nlohmann::json> read_suggestion_catalog(const nlohmann::json& suggestions);

// At most 4 quick replies of at most 30 characters.
nlohmann::json replies(const nlohmann::json& value);

}  // namespace tidepost::guidance::label_design
