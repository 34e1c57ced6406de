/*
 * Turns server rows into the ordered label list that the lookups and JSON shapes here work on.
 * Rows are read directly or through the memo by one shared query, parent ids are replaced by
 * parent keys, and the labels are arranged as a flat list with children behind their parents.
 * Later lookups go by key and take the first match, so the order of the list matters to them. The
 * JSON shapes are built on one another, from the workflow form up to the managed one.
 */
#include "labels/catalog/catalog.hpp"

#include "core/util.hpp"
#include "server/serverdb.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace tidepost::labels::catalog {

namespace {

using nlohmann::json;

// `Label::from_row` and `catalog_from_rows` read these columns; one left out here would quietly
// take its default in every label.
constexpr std::string_view kCatalogSelect =
    "id,key,name,description,examples,color,enabled,allow_overlap,visibility,visible_profile_ids,sort_order,parent_id";

json parent_json(const std::optional<std::string>& parent) { return parent ? json(*parent) : json(nullptr); }

server::serverdb::Query catalog_query(const account::remote::Remote& remote) {
    auto q = remote.in_team();
    // The limit applies after the server's sorting, so beyond 500 rows those with the highest sort
    // order are cut. The final order is made in `catalog_from_rows`.
    q.param("select", kCatalogSelect).order("sort_order.asc").param("limit", std::uint64_t{500});
    return q;
}

}  // namespace

std::vector<std::string> string_list(const json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    std::set<std::string, std::less<>> seen;
    for (const auto& v : value) {
        if (!v.is_string()) continue;
        // `t` is a view into the element; the set and the list each take their own copy.
        auto t = core::util::trim(v.get_ref<const std::string&>());
        if (t.empty() || seen.contains(t)) continue;
        seen.emplace(t);
        out.emplace_back(t);
    }
    return out;
}

std::int64_t count(const json& value, const char* name) {
    return core::util::json_int64(api::http::member_or_null(value, name)).value_or(0);
}

Label Label::from_row(const json& row, std::optional<std::string> parent_key) {
    static const std::set<std::string, std::less<>> colours = {"sky",    "rose",   "teal",   "amber",  "slate",
                                                               "violet", "orange", "indigo", "emerald"};
    Label l;
    l.id = api::http::text_or_empty(row, "id");
    l.key = api::http::text_or_empty(row, "key");
    l.parent_key = std::move(parent_key);
    l.name = api::http::text_or_empty(row, "name");
    l.description = api::http::text_or_empty(row, "description");
    l.examples = api::http::text_or_empty(row, "examples");
    auto colour = api::http::text_or_empty(row, "color");
    l.color = colours.contains(colour) ? colour : "slate";
    const auto& enabled = api::http::member_or_null(row, "enabled");
    // Only an explicit `false` disables a label or, on the next line, forbids overlap; null,
    // missing or mistyped values count as true.
    l.enabled = !enabled.is_boolean() || enabled.get<bool>();
    l.allow_overlap = api::http::member_or_null(row, "allow_overlap") != json(false);
    l.visible_profile_ids = string_list(api::http::member_or_null(row, "visible_profile_ids"));
    // Relies on the ids read just above: "members" with an empty list turns into "everyone", so a
    // label is not hidden from the whole team for want of members.
    l.visibility = api::http::text_or_empty(row, "visibility") == "members" && !l.visible_profile_ids.empty() ? "members" : "everyone";
    l.sort_order = core::util::json_int64(api::http::member_or_null(row, "sort_order")).value_or(0);
    return l;
}

bool Label::visible_to(std::string_view profile_id) const {
    if (visibility == "everyone") return true;
    return std::find(visible_profile_ids.begin(), visible_profile_ids.end(), profile_id) != visible_profile_ids.end();
}

json Label::def() const {
    // Starts from the workflow form, so a member added there also appears here and in `managed`.
    auto out = for_workflow();
    out["color"] = color;
    out["visibility"] = visibility;
    out["visibleProfileIds"] = visible_profile_ids;
    out["sortOrder"] = sort_order;
    return out;
}

json Label::managed(std::string_view viewer) const {
    auto out = def();
    out["selfVisible"] = visible_to(viewer);
    return out;
}

json Label::option() const {
    return {{"key", key}, {"name", name}, {"color", color}, {"restricted", visibility == "members"}, {"parentKey", parent_json(parent_key)}};
}

json Label::for_workflow() const {
    return {{"key", key},
            {"name", name},
            {"description", description},
            {"examples", examples},
            {"enabled", enabled},
            {"allowOverlap", allow_overlap},
            {"parentKey", parent_json(parent_key)}};
}

json for_workflow_list(const Catalog& catalog) {
    json out = json::array();
    for (const auto& l : catalog) out.push_back(l.for_workflow());
    return out;
}

json def_list(const Catalog& catalog) {
    json out = json::array();
    for (const auto& l : catalog) out.push_back(l.def());
    return out;
}

bool sorts_before(const Label& a, const Label& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return a.name < b.name;  // bytes: a capital letter before a small one
}

Catalog catalog_from_rows(const std::vector<json>& rows) {
    // The map is filled in a pass of its own because a child's row may come before its parent's.
    std::map<std::string, std::string, std::less<>> key_of_id;  // a later row with the same id wins
    for (const auto& r : rows) {
        auto id = api::http::text_member(r, "id");
        auto key = api::http::text_member(r, "key");
        if (id && key) key_of_id.insert_or_assign(*id, *key);
    }
    Catalog records;
    records.reserve(rows.size());
    for (const auto& r : rows) {
        std::optional<std::string> parent;
        if (auto pid = api::http::text_member(r, "parent_id")) {
            // A parent id that matches no row leaves the label without a parent, so it is listed
            // as top-level.
            if (auto it = key_of_id.find(*pid); it != key_of_id.end()) parent = it->second;
        }
        records.push_back(Label::from_row(r, std::move(parent)));
    }
    std::stable_sort(records.begin(), records.end(), sorts_before);
    Catalog top, others, out;
    out.reserve(records.size());
    // Splitting a sorted list keeps both halves sorted, so children need no further sort.
    for (auto& r : records) (r.parent_key ? others : top).push_back(std::move(r));
    for (auto& t : top) {
        // Copied because `t` is moved from on the next line while the partition still compares
        // against its key.
        const std::string key = t.key;
        out.push_back(std::move(t));
        // Non-children move to the front and this label's children to the back, each in their
        // former order; the tail is then moved out and erased, so a child is placed once. With top
        // labels A and B and a child a1 of A, sorted as A, B, a1, the result is A, a1, B.
        auto children = std::stable_partition(others.begin(), others.end(), [&](const Label& o) { return *o.parent_key != key; });
        std::move(children, others.end(), std::back_inserter(out));
        others.erase(children, others.end());
    }
    // What remains has a parent that is itself a child: with A over B over C, the list holds A and
    // B together and C at the end.
    std::move(others.begin(), others.end(), std::back_inserter(out));
    return out;
}

std::expected<Catalog, api::http::ApiError> load_catalog(const account::remote::Remote& remote) {
    auto rows = remote.rows("email_labels", catalog_query(remote));
    if (!rows) return std::unexpected(rows.error());
    return catalog_from_rows(*rows);
}

std::expected<Catalog, api::http::ApiError> load_catalog_cached(const account::remote::Remote& remote) {
    // The profile is part of the key, so members of one team do not share an entry.
    const std::string key = "label|" + remote.scope.team_id + "|" + remote.scope.profile_id;
    auto value = account::remote::cached(remote, key, std::chrono::seconds(30), [&]() -> std::expected<json, api::http::ApiError> {
        auto rows = remote.rows("email_labels", catalog_query(remote));
        if (!rows) return std::unexpected(rows.error());
        // The memo holds the raw rows as JSON; the labels are built anew from them on each call.
        return json(std::move(*rows));
    });
    if (!value) return std::unexpected(value.error());
    if (!value->is_array()) return Catalog{};
    return catalog_from_rows(value->get<std::vector<json>>());
}

std::string new_key() {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    const std::string uuid = core::util::new_id();
    std::string hex;
    // Without the dashes, each pair of characters is one byte of the UUID.
    for (char c : uuid)
        if (c != '-') hex += c;
    std::string key = "c_";
    for (std::size_t i = 0; i < 8; ++i) {
        auto byte = static_cast<unsigned>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
        // Eight bytes are used, one per character: hex 1f is 31, which picks "5", and ff is 255,
        // which leaves 3 and picks "d".
        key += alphabet[byte % 36];
    }
    return key;
}

const Label* find(const Catalog& catalog, std::string_view key) {
    auto it = std::find_if(catalog.begin(), catalog.end(), [&](const Label& l) { return l.key == key; });
    // Points into the caller's catalogue, so it lasts only as long as that vector is left
    // unchanged.
    return it == catalog.end() ? nullptr : &*it;
}

bool has_children(const Catalog& catalog, std::string_view key) {
    return std::any_of(catalog.begin(), catalog.end(), [&](const Label& l) { return l.parent_key && *l.parent_key == key; });
}

std::vector<std::string> match_keys(const Catalog& catalog, std::string_view key) {
    // The key itself comes first even if the catalogue lacks it; only direct children follow.
    std::vector<std::string> out{std::string(key)};
    for (const auto& l : catalog)
        if (l.parent_key && *l.parent_key == key) out.push_back(l.key);
    return out;
}

std::string names(const Catalog& catalog, const json& keys, std::string_view viewer) {
    const auto list = string_list(keys);
    if (list.empty()) return "无";
    std::string out;
    for (const auto& key : list) {
        // Comparing addresses tells the first element apart, so the separator goes before each
        // later one.
        if (&key != &list.front()) out += "、";
        const Label* l = find(catalog, key);
        // A hidden label still takes its place in the text, so the viewer learns that it is there
        // but not its name.
        out += !l ? key : l->visible_to(viewer) ? l->name : std::string("（你看不到的分类）");
    }
    return out;
}

std::expected<json, api::http::ApiError> facet_counts(const account::remote::Remote& remote, const json& variants,
                                                      const json& groups) {
    static constexpr std::string_view function = "count_inbox_label_facet_counts";
    auto reply = remote.rpc(function, {{"p_variants", variants}, {"p_label_groups", groups}});
    if (!reply) return std::unexpected(reply.error());
    // The function name is passed again because unwrapping the reply depends on it.
    return server::serverdb::rpc_result(*reply, function);
}

}  // namespace tidepost::labels::catalog
