// The e-mail label catalogue and its visibility rules: the catalogue of a
// space read from the server in catalogue order, whether a member may see an
// e-mail by its labels, and the reader of string lists that label code
// shares.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::labels::catalog {

// One catalogue entry.
struct Label {
    std::string id;
    std::string key;
    std::optional<std::string> parent_key;
    std::string name;
    std::string description;
    std::string examples;
    std::string color = "slate";
    bool enabled = true;
    bool allow_overlap = true;
    std::string visibility = "everyone";  // "members" only with a non-empty member list
    std::vector<std::string> visible_profile_ids;
    std::int64_t sort_order = 0;

    static Label from_row(const nlohmann::json& row, std::optional<std::string> parent_key);
    // "everyone", or the member among the visible profile ids.
    bool visible_to(std::string_view profile_id) const;
    // The label as a choice: {"key", "name", "color", "restricted", "parentKey"}.
    nlohmann::json option() const;
};

// Server rows of `email_labels` in catalogue order: top-level labels by sort
// order then name (bytes), each followed by its children, then the labels
// whose parent is not a top-level label.
std::vector<Label> catalog_from_rows(const std::vector<nlohmann::json>& rows);

// The space's catalogue (at most 500 labels), or the server error's answer.
std::expected<std::vector<Label>, api::http::ApiError> load_catalog(const account::remote::Remote& remote);

// The same catalogue through the table API client's memo (30 seconds per
// team and member); the memo keeps the rows, so ordering runs every time.
std::expected<std::vector<Label>, api::http::ApiError> load_catalog_cached(const account::remote::Remote& remote);

// `key` followed by the keys of the labels whose parent is `key`, in
// catalogue order (one level down).
std::vector<std::string> match_keys(const std::vector<Label>& catalog, std::string_view key);

// The two alternative feed filters (name, value) that keep the rows a member
// may see when some label is members-only: label viewers unset, or listing
// the member. None when no label is members-only.
using FilterPair = std::pair<std::string, std::string>;
std::optional<std::array<FilterPair, 2>> viewer_filters(const std::vector<Label>& catalog, std::string_view profile_id);

// The labels the member may see, as choices, in catalogue order.
nlohmann::json visible_options(const std::vector<Label>& catalog, std::string_view profile_id);

// Per-label counts of distinct feed e-mails over united filter variants,
// counted by the server: its reply unwrapped ({"counts": {key: n}, "untagged": n}).
std::expected<nlohmann::json, api::http::ApiError> facet_counts(const account::remote::Remote& remote,
                                                                const nlohmann::json& variants,
                                                                const nlohmann::json& groups);

// False when one of the e-mail's label keys names (first in catalogue order)
// a label that is not visible to the member; keys not in the catalogue are
// ignored.
bool email_visible_to(const std::vector<Label>& catalog, const nlohmann::json& ai_labels, std::string_view profile_id);

// The string elements of an array, trimmed, empties and repeats dropped
// (first kept); anything else gives an empty list.
std::vector<std::string> string_list(const nlohmann::json& value);

// The display text of the label keys in `keys` (by `string_list`) for the
// member: each key's label name, "（你看不到的分类）" for a label hidden
// from the member, the key itself when no label has it; joined by "、",
// "无" for none.
std::string names(const std::vector<Label>& catalog, const nlohmann::json& keys, std::string_view profile_id);

// For an id that is a 36-character UUID: 404 "未找到该邮件" when the e-mail
// is hidden from the caller by its labels, or the error of reading the
// catalogue. Any other id passes without a read.
std::expected<void, api::http::ApiError> require_visible(const account::remote::Remote& remote, std::string_view id);

}  // namespace tidepost::labels::catalog
