/*
 * Builds the catalogue answer from a chain of reads: the space's own plug-ins, its switch rows,
 * the newest public plug-ins, the switched-on ones found in neither list, and the versions they
 * refer to. The first read that fails ends the request, so no partial list is returned. The rows
 * stay in three local vectors, and each listed row is paired at the end with its switch and
 * version for the reply.
 */
#include "scenes/listing.hpp"

#include "scenes/catalog/catalog.hpp"
#include "scenes/catalog/records.hpp"
#include "scenes/definition/validate.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tidepost::scenes::listing {

using nlohmann::json;
using server::serverdb::Query;

namespace {

constexpr std::uint64_t kPublic = 200;

const std::string* text(const json& row, const char* name) { return api::http::text_member(row, name); }

}  // namespace

api::http::Result list(const core::state::AppState& state) {
    auto remote = catalog::admin(state);
    if (!remote) return std::unexpected(remote.error());
    auto own = catalog::own_scenes(*remote);
    if (!own) return std::unexpected(own.error());
    auto switches = catalog::enables(*remote);
    if (!switches) return std::unexpected(switches.error());

    // This reads the 200 most recently changed public rows; an older one of another space is
    // listed only when it is switched on here.
    Query q;
    q.filter("status", "eq", "public").order("updated_at.desc").param("limit", kPublic);
    auto published = catalog::readable_rows(*remote, "user_scenes", q, catalog::kSceneColumns, catalog::kSceneKeys);
    if (!published) return std::unexpected(published.error());
    auto public_rows = definition::with_definition(std::move(*published));

    std::set<std::string> known, own_ids;
    for (const auto& s : *own)
        if (const auto* id = text(s, "id")) known.insert(*id), own_ids.insert(*id);
    for (const auto& s : public_rows)
        if (const auto* id = text(s, "id")) known.insert(*id);

    // Switched-on ids missing from both lists, each once. With own plug-in A, public plug-in B and
    // active switches for A, B and C, this holds just C; a switch that is off adds nothing.
    std::vector<std::string> elsewhere;
    for (const auto& sw : *switches) {
        if (!catalog::switched_on(&sw)) continue;
        const auto* id = text(sw, "scene_id");
        if (id && !known.contains(*id) && std::find(elsewhere.begin(), elsewhere.end(), *id) == elsewhere.end())
            elsewhere.push_back(*id);
    }
    std::vector<json> switched_rows;
    if (!elsewhere.empty()) {
        auto read = catalog::readable_rows_in(*remote, "user_scenes", elsewhere, catalog::kSceneColumns, catalog::kSceneKeys);
        if (!read) return std::unexpected(read.error());
        switched_rows = definition::with_definition(std::move(*read));
    }

    // Holds pointers into the three row vectors, so none of them may grow or be moved from while
    // the list is in use.
    std::vector<const json*> listed;
    for (const auto& s : *own) listed.push_back(&s);
    for (const auto& s : public_rows) {
        const auto* id = text(s, "id");
        if (catalog::in_this_space(*remote, s) || (id && own_ids.contains(*id))) continue;
        listed.push_back(&s);
    }
    for (const auto& s : switched_rows) listed.push_back(&s);

    std::vector<std::string> version_ids;
    auto add_version = [&](const std::string* v) {
        if (v && std::find(version_ids.begin(), version_ids.end(), *v) == version_ids.end()) version_ids.push_back(*v);
    };
    for (const auto* s : listed) {
        const auto* id = text(*s, "id");
        // The switch row of a foreign plug-in may name another version than the plug-in's public
        // one, so both ids are collected before snapshot_id chooses.
        if (id && !catalog::in_this_space(*remote, *s))
            if (const auto* sw = catalog::enable_of(*switches, *id)) add_version(text(*sw, "version_id"));
        add_version(text(*s, "public_version_id"));
    }
    auto versions = catalog::versions(*remote, version_ids);
    if (!versions) return std::unexpected(versions.error());

    json items = json::array();
    for (const auto* s : listed) {
        const auto* id = text(*s, "id");
        const json* sw = id ? catalog::enable_of(*switches, *id) : nullptr;
        const json* shown = nullptr;
        // A snapshot id with no row among the versions read leaves shown null, and the plug-in is
        // still listed.
        if (auto snapshot = catalog::snapshot_id(*remote, *s, sw))
            for (const auto& v : *versions)
                if (const auto* vid = text(v, "id"); vid && *vid == *snapshot) {
                    shown = &v;
                    break;
                }
        items.push_back(catalog::scene_json(*remote, *s, sw, shown));
    }
    return api::http::Resp::json(json{{"items", std::move(items)}});
}

}  // namespace tidepost::scenes::listing
