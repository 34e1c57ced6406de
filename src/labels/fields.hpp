// The checks a label body from the page goes through before anything is
// written: reading and normalising its fields (first fault answered), names
// unique in the catalogue ignoring case, the two-level shape of the
// catalogue, the answer for a failed write, and the normalised examples text.
#pragma once

#include "api/http.hpp"
#include "labels/catalog/catalog.hpp"
#include "server/serverdb.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::labels::fields {

// The checked fields of one body; absent where the body did not carry the key.
struct Fields {
    std::optional<std::string> name;         // trimmed, 1..20 characters, no comma
    std::optional<std::string> description;  // trimmed, at most 500 characters
    std::optional<std::string> examples;     // `normalize_examples` of the text sent
    std::optional<std::string> color;        // one of the nine colour names
    std::optional<bool> enabled;
    std::optional<bool> allow_overlap;
    std::optional<std::string> visibility;   // "everyone" or "members"
    std::optional<std::vector<std::string>> visible_profile_ids;  // `string_list` of the array
};

// The fields of a body (an object; anything else reads as one without
// members), or 400 with the first fault's message.
std::expected<Fields, api::http::ApiError> read_fields(const nlohmann::json& body);

// What a change made from an AI suggestion for the catalogue may set: the
// name and the description, and on create the colour too; everything else
// reads as absent.
Fields ai_adjust_fields(const Fields& fields, bool creating);

// Another label (not `except_key`) bears `name` ignoring case (full lower-casing).
bool name_taken(const catalog::Catalog& catalog, std::string_view name, std::optional<std::string_view> except_key = std::nullopt);
// 409 "已经有叫「{name}」的分类了，换个名字".
api::http::ApiError duplicate_name(std::string_view name);

// The parent a "parentKey" value names: nullptr for a top-level label, the
// catalogue label otherwise, or 400 when the two-level shape forbids it.
// `changing` is the key of the label being changed (none when creating).
std::expected<const catalog::Label*, api::http::ApiError> resolve_parent(const catalog::Catalog& catalog,
                                                                        const nlohmann::json& value,
                                                                        std::optional<std::string_view> changing = std::nullopt);

// The answer for a failed label write: the name's 409 for a unique-key clash
// when a name was written, else the server failure's answer.
api::http::ApiError write_error(server::serverdb::DbError error, std::optional<std::string_view> name = std::nullopt);

// The first 10 non-empty trimmed lines joined by "\n", cut back to whole
// lines within 2000 characters (empty when the first line alone is longer).
std::string normalize_examples(std::string_view text);

}  // namespace tidepost::labels::fields
