/*
 * Label texts from an AI are first resolved to keys against the enabled labels, then narrowed by
 * two rules taken from the catalogue: a child displaces its parent, and a label that may not
 * overlap displaces everything else. The same two rules are offered separately for lists that
 * already hold keys. Creating a proposed label is a read, a name match and an insert, with a
 * second read when another writer got there first.
 */
#include "labels/ai_map.hpp"

#include "core/util.hpp"
#include "labels/writes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::labels::ai_map {

namespace {

using catalog::Label;

bool contains(const std::vector<std::string>& list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// The key of the first label named `name` ignoring case (neither side trimmed).
std::optional<std::string> key_named(const catalog::Catalog& catalog, std::string_view name) {
    const auto lowered = core::util::lower_full(name);
    for (const auto& l : catalog)
        if (core::util::lower_full(l.name) == lowered) return l.key;
    return std::nullopt;
}

}  // namespace

std::vector<std::string> normalize_ai_labels(const std::vector<std::string>& texts, const catalog::Catalog& catalog) {
    // These pointers refer into `catalog`, which must stay unchanged while they are in use.
    std::vector<const Label*> enabled;
    for (const auto& l : catalog)
        if (l.enabled) enabled.push_back(&l);
    std::vector<std::string> keys;
    for (const auto& text : texts) {
        auto key = resolve_key(enabled, text);
        if (key && !contains(keys, *key)) keys.push_back(std::move(*key));
    }
    // Covered parents go before the overlap test: given a parent that may not overlap and its
    // child, the list is already down to the child, so the parent cannot win.
    keys = drop_covered_parents(keys, catalog);
    for (const auto& key : keys) {
        const Label* l = catalog::find(catalog, key);
        if (l && l->enabled && !l->allow_overlap) return {key};
    }
    // Cutting comes last, so that a non-overlapping label in fourth place still gets its turn in
    // the loop above.
    if (keys.size() > 3) keys.resize(3);
    return keys;
}

std::vector<std::string> keep_exclusive(std::vector<std::string> keys, const catalog::Catalog& catalog) {
    for (const auto& key : keys) {
        // Unlike `normalize_ai_labels`, this does not look at `enabled`, so a disabled label can
        // also stand alone; a key unknown to the catalogue is passed over.
        bool exclusive = std::any_of(catalog.begin(), catalog.end(), [&](const Label& l) { return l.key == key && !l.allow_overlap; });
        if (exclusive) return {key};
    }
    return keys;
}

std::vector<std::string> drop_covered_parents(const std::vector<std::string>& keys, const catalog::Catalog& catalog) {
    std::vector<std::string> out;
    for (const auto& key : keys) {
        // Each key is tested against the whole input, not against what is left: with A the parent
        // of B and B the parent of C, [A, B, C] gives [C], while [A, C] stays as it is because A
        // is not C's direct parent.
        bool covered = std::any_of(keys.begin(), keys.end(), [&](const std::string& other) {
            if (other == key) return false;
            const Label* l = catalog::find(catalog, other);
            return l && l->parent_key && *l->parent_key == key;
        });
        if (!covered) out.push_back(key);
    }
    return out;
}

std::expected<std::optional<std::string>, api::http::ApiError> ensure_proposed(const account::remote::Remote& remote,
                                                                              std::string_view team_id, std::string_view name,
                                                                              std::string_view description) {
    auto cat = catalog::load_catalog(remote);
    if (!cat) return std::unexpected(cat.error());
    // The name is looked up before the limit is tested, so a full catalogue still answers with an
    // existing label, even a disabled one.
    if (auto key = key_named(*cat, name)) return key;
    if (cat->size() >= catalog::kCatalogLimit) return std::nullopt;
    nlohmann::json row = {{"organization_id", remote.scope.organization_id},
                          {"team_id", std::string(team_id)},
                          {"key", catalog::new_key()},
                          {"parent_id", nullptr},
                          {"name", std::string(name)},
                          {"description", std::string(description)},
                          {"examples", ""},
                          {"color", "violet"},
                          {"enabled", true},
                          {"allow_overlap", true},
                          {"visibility", "everyone"},
                          {"visible_profile_ids", nlohmann::json::array()},
                          {"sort_order", writes::next_sort_order(*cat)},
                          {"created_by", nullptr},
                          {"updated_by", nullptr}};
    auto written = remote.insert("email_labels", row);
    if (!written) {
        if (!written.error().is_conflict()) return std::unexpected(account::remote::db_error(std::move(written.error())));
        // Another worker created it first: take its key.
        auto again = catalog::load_catalog(remote);
        if (!again) return std::unexpected(again.error());
        // Still none if the clash was over something other than this name.
        return key_named(*again, name);
    }
    // The server's row is preferred; when the insert returns no rows, the row sent holds the same
    // key.
    const auto& source = written->empty() ? row : written->front();
    if (auto key = api::http::text_member(source, "key")) return *key;
    return std::nullopt;
}

}  // namespace tidepost::labels::ai_map
