// The e-mail label catalogue of a space and who may see what by it: the one
// record of a catalogue entry with its JSON shapes, the catalogue read from
// the server (plain and through the read memo) in catalogue order, new label
// keys, the lookups every label operation shares, the visibility of labels
// and e-mails (the router's e-mail guard, the inbox feed's viewer filter,
// the labels a member is offered), and the one call that counts e-mails per
// label over the inbox feed. Mail, the inbox and the router's guard use it,
// so it sits below them.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::labels::catalog {

// The limits the label forms show and the checks enforce: characters of a
// name and of a description, the length the examples text is cut to, and
// the most labels a catalogue may gain by creating.
inline constexpr std::size_t kNameLimit = 20;
inline constexpr std::size_t kDescriptionLimit = 500;
inline constexpr std::size_t kExamplesLimit = 2000;
inline constexpr std::size_t kCatalogLimit = 100;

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

    // A record from one server row and its already resolved parent key;
    // missing or mistyped columns take their defaults.
    static Label from_row(const nlohmann::json& row, std::optional<std::string> parent_key);
    // "everyone", or the member among the visible profile ids.
    bool visible_to(std::string_view profile_id) const;

    // The full definition {"allowOverlap", "color", "description",
    // "enabled", "examples", "key", "name", "parentKey", "sortOrder",
    // "visibility", "visibleProfileIds"}.
    nlohmann::json def() const;
    // The definition plus "selfVisible" for the viewer.
    nlohmann::json managed(std::string_view viewer) const;
    // A choice in a filter or picker {"color", "key", "name", "parentKey", "restricted"}.
    nlohmann::json option() const;
    // What AI classification and label design receive.
    nlohmann::json for_workflow() const;
};

using Catalog = std::vector<Label>;

// The whole catalogue, in order, as `for_workflow` and as `def` objects.
nlohmann::json for_workflow_list(const Catalog& catalog);
nlohmann::json def_list(const Catalog& catalog);

// Sort order, then name compared byte by byte.
bool sorts_before(const Label& a, const Label& b);

// Server rows of `email_labels` in catalogue order: top-level labels by sort
// order then name (bytes), each followed by its children, then the labels
// whose parent is not a top-level label. Nothing is dropped.
Catalog catalog_from_rows(const std::vector<nlohmann::json>& rows);

// The space's catalogue (at most 500 labels), or the server error's answer.
std::expected<Catalog, api::http::ApiError> load_catalog(const account::remote::Remote& remote);
// The same through the read memo (30 seconds under "label|{team}|{profile}").
// Reads that precede a change of the catalogue use `load_catalog`.
std::expected<Catalog, api::http::ApiError> load_catalog_cached(const account::remote::Remote& remote);

// "c_" and 8 characters of [a-z0-9] drawn from a random UUID; not checked
// against existing keys.
std::string new_key();

// The first label with `key`, or nullptr.
const Label* find(const Catalog& catalog, std::string_view key);
// Some label has `key` as its parent.
bool has_children(const Catalog& catalog, std::string_view key);
// `key` followed by the keys of its children, in catalogue order.
std::vector<std::string> match_keys(const Catalog& catalog, std::string_view key);
// The display text of a list of keys for a viewer: names, "（你看不到的分类）"
// for a hidden label, the key itself when unknown, joined by "、"; "无" when empty.
std::string names(const Catalog& catalog, const nlohmann::json& keys, std::string_view viewer);

// The string elements of an array, trimmed, empties and repeats dropped
// (first kept); anything else gives an empty list.
std::vector<std::string> string_list(const nlohmann::json& value);

// The member `name` as a signed 64-bit integer; 0 when missing, not an
// integer, or above the signed range.
std::int64_t count(const nlohmann::json& value, const char* name);

// ---- visibility ----

// False when one of the e-mail's label keys names (first in catalogue order)
// a label that is not visible to the member; keys not in the catalogue are
// ignored.
bool email_visible_to(const Catalog& catalog, const nlohmann::json& ai_labels, std::string_view profile_id);

// Whether the caller may see the e-mail `id`: reads its `ai_labels` only
// when the catalogue has a members-only label and `id` is a UUID; an e-mail
// not in the space counts as visible.
std::expected<bool, api::http::ApiError> visible_in(const account::remote::Remote& remote, const Catalog& catalog,
                                                    std::string_view id);

// For an id that is a UUID: 404 "未找到该邮件" when the e-mail is hidden from
// the caller by its labels, or the error of a server read. Any other id
// passes without a read.
std::expected<void, api::http::ApiError> require_visible(const account::remote::Remote& remote, std::string_view id);

// The two alternative feed filters ("label_viewers_text.is" "null", and
// "label_viewers_text.like" "%,{id},%" with "%", ",", "\" and "_" removed
// from the id); none when the catalogue has no members-only label.
using FilterPair = std::pair<std::string, std::string>;
std::optional<std::array<FilterPair, 2>> viewer_filters(const Catalog& catalog, std::string_view profile_id);

// The labels visible to the member as `option` objects, in catalogue order.
nlohmann::json visible_options(const Catalog& catalog, std::string_view profile_id);

// The visibility and member ids a label body settles on: "everyone" drops
// the ids; members-only needs at least one id, and only the caller's own.
struct Visibility {
    std::string visibility;
    std::vector<std::string> profile_ids;
};
std::expected<Visibility, api::http::ApiError> resolve_visibility(const std::optional<std::string>& requested,
                                                                  const std::optional<std::vector<std::string>>& requested_ids,
                                                                  std::string_view current,
                                                                  const std::vector<std::string>& current_ids,
                                                                  std::string_view caller);

// ---- counts ----

// Counts e-mails per label group over the inbox feed in one server call
// ("count_inbox_label_facet_counts"), reply unwrapped.
// `variants` and `groups` are JSON arrays.
std::expected<nlohmann::json, api::http::ApiError> facet_counts(const account::remote::Remote& remote,
                                                                const nlohmann::json& variants,
                                                                const nlohmann::json& groups);

// GET /api/email-labels: the catalogue page (with "manage" = "1") or the
// labels the caller may choose.
api::http::Result list(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::labels::catalog
