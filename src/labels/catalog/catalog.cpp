#include "labels/catalog/catalog.hpp"

#include "account/shell.hpp"

#include "core/util.hpp"
#include "server/serverdb.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace tidepost::labels::catalog {

std::expected<void, api::http::ApiError> require_visible(const account::remote::Remote& remote, std::string_view id) {
    (void)remote;
    if (!account::shell::is_uuid(id)) return {};
    // The catalogue and its member-only labels arrive with the label work;
    // until then no label can hide an e-mail.
    return {};
}

std::vector<std::string> string_list(const nlohmann::json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    std::set<std::string, std::less<>> seen;
    for (const auto& v : value) {
        if (!v.is_string()) continue;
        auto t = core::util::trim(v.get_ref<const std::string&>());
        if (t.empty() || seen.contains(t)) continue;
        seen.emplace(t);
        out.emplace_back(t);
    }
    return out;
}

std::string names(const std::vector<Label>& catalog, const nlohmann::json& keys, std::string_view profile_id) {
    const auto list = string_list(keys);
    if (list.empty()) return "无";
    std::string out;
    for (const auto& key : list) {
        if (&key != &list.front()) out += "、";
        auto it = std::find_if(catalog.begin(), catalog.end(), [&](const Label& l) { return l.key == key; });
        if (it == catalog.end()) out += key;
        else if (it->visible_to(profile_id)) out += it->name;
        else out += "（你看不到的分类）";
    }
    return out;
}

Label Label::from_row(const nlohmann::json& row, std::optional<std::string> parent_key) {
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
    auto enabled = row.find("enabled");
    l.enabled = enabled == row.end() || !enabled->is_boolean() || enabled->get<bool>();
    auto overlap = row.find("allow_overlap");
    l.allow_overlap = !(overlap != row.end() && *overlap == nlohmann::json(false));
    l.visible_profile_ids = string_list(row.value("visible_profile_ids", nlohmann::json()));
    l.visibility = api::http::text_or_empty(row, "visibility") == "members" && !l.visible_profile_ids.empty() ? "members" : "everyone";
    auto order = row.find("sort_order");
    if (order != row.end() && order->is_number_integer()) {
        if (order->is_number_unsigned()) {
            auto u = order->get<std::uint64_t>();
            l.sort_order = u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
        } else {
            l.sort_order = order->get<std::int64_t>();
        }
    }
    return l;
}

bool Label::visible_to(std::string_view profile_id) const {
    if (visibility == "everyone") return true;
    return std::find(visible_profile_ids.begin(), visible_profile_ids.end(), profile_id) != visible_profile_ids.end();
}

std::vector<Label> catalog_from_rows(const std::vector<nlohmann::json>& rows) {
    std::map<std::string, std::string> key_of_id;
    for (const auto& r : rows) {
        auto id = r.find("id");
        auto key = r.find("key");
        if (id != r.end() && id->is_string() && key != r.end() && key->is_string() && !key_of_id.contains(id->get<std::string>()))
            key_of_id.emplace(id->get<std::string>(), key->get<std::string>());
    }
    std::vector<Label> records;
    for (const auto& r : rows) {
        std::optional<std::string> parent;
        auto pid = r.find("parent_id");
        if (pid != r.end() && pid->is_string()) {
            auto it = key_of_id.find(pid->get<std::string>());
            if (it != key_of_id.end()) parent = it->second;
        }
        records.push_back(Label::from_row(r, std::move(parent)));
    }
    std::stable_sort(records.begin(), records.end(), [](const Label& a, const Label& b) {
        if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
        return a.name < b.name;
    });
    std::vector<Label> top, others, out;
    for (auto& r : records) (r.parent_key ? others : top).push_back(std::move(r));
    for (auto& t : top) {
        const std::string key = t.key;
        out.push_back(std::move(t));
        for (auto it = others.begin(); it != others.end();) {
            if (*it->parent_key == key) {
                out.push_back(std::move(*it));
                it = others.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& o : others) out.push_back(std::move(o));
    return out;
}

namespace {

std::expected<std::vector<nlohmann::json>, api::http::ApiError> catalog_rows(const account::remote::Remote& remote) {
    auto q = remote.in_team();
    q.param("select", "id,key,name,description,examples,color,enabled,allow_overlap,visibility,visible_profile_ids,sort_order,parent_id")
        .order("sort_order.asc")
        .param("limit", std::uint64_t{500});
    return remote.rows("email_labels", q);
}

}  // namespace

std::expected<std::vector<Label>, api::http::ApiError> load_catalog(const account::remote::Remote& remote) {
    auto rows = catalog_rows(remote);
    if (!rows) return std::unexpected(rows.error());
    return catalog_from_rows(*rows);
}

std::expected<std::vector<Label>, api::http::ApiError> load_catalog_cached(const account::remote::Remote& remote) {
    const std::string key = "label|" + remote.scope.team_id + "|" + remote.scope.profile_id;
    auto value = account::remote::cached(remote, key, std::chrono::seconds(30),
                                         [&]() -> std::expected<nlohmann::json, api::http::ApiError> {
                                             auto rows = catalog_rows(remote);
                                             if (!rows) return std::unexpected(rows.error());
                                             return nlohmann::json(std::move(*rows));
                                         });
    if (!value) return std::unexpected(value.error());
    if (!value->is_array()) return std::vector<Label>{};
    return catalog_from_rows(value->get<std::vector<nlohmann::json>>());
}

nlohmann::json Label::option() const {
    return {{"key", key},
            {"name", name},
            {"color", color},
            {"restricted", visibility == "members"},
            {"parentKey", parent_key ? nlohmann::json(*parent_key) : nlohmann::json()}};
}

std::vector<std::string> match_keys(const std::vector<Label>& catalog, std::string_view key) {
    std::vector<std::string> out{std::string(key)};
    for (const auto& l : catalog)
        if (l.parent_key && *l.parent_key == key) out.push_back(l.key);
    return out;
}

std::optional<std::array<FilterPair, 2>> viewer_filters(const std::vector<Label>& catalog, std::string_view profile_id) {
    if (std::none_of(catalog.begin(), catalog.end(), [](const Label& l) { return l.visibility == "members"; }))
        return std::nullopt;
    std::string clean;
    for (char c : profile_id)
        if (c != '%' && c != ',' && c != '\\' && c != '_') clean += c;
    return std::array<FilterPair, 2>{FilterPair{"label_viewers_text.is", "null"},
                                     FilterPair{"label_viewers_text.like", "%," + clean + ",%"}};
}

nlohmann::json visible_options(const std::vector<Label>& catalog, std::string_view profile_id) {
    auto out = nlohmann::json::array();
    for (const auto& l : catalog)
        if (l.visible_to(profile_id)) out.push_back(l.option());
    return out;
}

std::expected<nlohmann::json, api::http::ApiError> facet_counts(const account::remote::Remote& remote,
                                                                const nlohmann::json& variants,
                                                                const nlohmann::json& groups) {
    static constexpr const char* kFunction = "count_inbox_label_facet_counts";
    auto reply = remote.rpc(kFunction, {{"p_variants", variants}, {"p_label_groups", groups}});
    if (!reply) return std::unexpected(reply.error());
    return server::serverdb::rpc_result(*reply, kFunction);
}

bool email_visible_to(const std::vector<Label>& catalog, const nlohmann::json& ai_labels, std::string_view profile_id) {
    for (const auto& key : string_list(ai_labels)) {
        auto it = std::find_if(catalog.begin(), catalog.end(), [&](const Label& l) { return l.key == key; });
        if (it != catalog.end() && !it->visible_to(profile_id)) return false;
    }
    return true;
}

}  // namespace tidepost::labels::catalog
