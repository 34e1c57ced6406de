/*
 * Reads scenes, their versions and their on/off switches from the server and works out the names
 * shown for app ids of the form "us:" plus scene id. The read helpers first ask for full rows; if
 * the answer is unreadable, they fetch the key columns and then the full rows in ever smaller
 * groups, so one bad row does not hide the others. names() and enabled() build on these helpers
 * and on the switches, reading versions last because the version ids come from the earlier rows. A
 * scene of the current space goes by its own name, one from elsewhere by that of a version.
 */
#include "scenes/catalog/catalog.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "scenes/definition/rules.hpp"
#include "scenes/definition/validate.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tidepost::scenes::catalog {

using nlohmann::json;
using server::serverdb::Query;

namespace {

constexpr std::string_view kVersionColumns = "id,scene_id,version_no,name,description,icon,definition_json,published_at";

const std::string* text(const json& row, const char* name) { return api::http::text_member(row, name); }

// The result points into `rows` and is valid only while that vector is unchanged; null when no row
// has the id.
const json* by_id(const std::vector<json>& rows, const std::string& id) {
    for (const auto& r : rows)
        if (const auto* rid = text(r, "id"); rid && *rid == id) return &r;
    return nullptr;
}

// Keeps the order of first appearance, so the id list sent to the server has no repeats.
void add_unique(std::vector<std::string>& ids, const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// A plug-in's name as the works pages show it, read by the rules of one's
// own writes (the row may be another organisation's).
std::string bounded_name(const std::string& name) { return definition::clean_line(json(name), 40); }

// Only this error code starts the row-by-row fallback; other errors go back to the caller as they
// are.
bool unreadable(const api::http::ApiError& e) { return e.code && *e.code == account::remote::kUnreadableCode; }

using Rows = std::vector<json>;

// The full rows of keyed[from, to) read by id; an unreadable answer splits
// the range in halves until the row that cannot be read stands alone.
std::expected<Rows, api::http::ApiError> by_halves(const account::remote::Remote& remote, std::string_view table,
                                                   const Rows& keyed, std::size_t from, std::size_t to,
                                                   std::string_view columns) {
    std::vector<std::string> ids;
    // The dereference relies on rows_of having removed rows without a text id. The range must also
    // not be empty, or the split below could never reach a single row.
    for (std::size_t i = from; i < to; ++i) ids.push_back(*text(keyed[i], "id"));
    Query q;
    q.param("select", columns).param("limit", static_cast<std::uint64_t>(ids.size()));
    auto rows = remote.rows_in(table, "id", ids, q);
    if (rows || !unreadable(rows.error())) return rows;
    // With four rows and only row 2 unreadable, [0,4) fails, [0,2) reads, [2,4) fails, [2,3)
    // becomes a stub and [3,4) reads: five requests, with three rows in full.
    if (to - from == 1) {
        core::logging::write("[SERVER] {} 的行 {} 太大或嵌套太深，读不出来，按读不出来的行列出", table, ids.front());
        // The stub keeps the key columns and adds a flag, so the row still appears in the list and
        // callers can recognise it.
        json stub = keyed[from];
        stub["unreadable"] = true;
        return Rows{std::move(stub)};
    }
    // With at least two rows left both halves are non-empty: from 2 to 5 gives mid 3, so [2,3) and
    // [3,5).
    const std::size_t mid = from + (to - from) / 2;
    auto left = by_halves(remote, table, keyed, from, mid, columns);
    // An unreadable single row counts as success by now, so an error here is of another kind and
    // ends the whole read.
    if (!left) return left;
    auto right = by_halves(remote, table, keyed, mid, to, columns);
    if (!right) return right;
    for (auto& r : *right) left->push_back(std::move(r));
    return left;
}

// The rows of `keyed` (rows with a text "id"), in its order, read in full
// where they can be.
std::expected<Rows, api::http::ApiError> rows_of(const account::remote::Remote& remote, std::string_view table,
                                                 Rows keyed, std::string_view columns) {
    std::erase_if(keyed, [](const json& k) { return !text(k, "id"); });
    if (keyed.empty()) return Rows{};
    auto read = by_halves(remote, table, keyed, 0, keyed.size(), columns);
    if (!read) return read;
    Rows out;
    // Restores the order of the keyed query, since the reads by id request none. A row that is
    // gone by the second read drops out.
    for (const auto& k : keyed)
        if (const auto* row = by_id(*read, *text(k, "id"))) out.push_back(*row);
    return out;
}

}  // namespace

std::expected<Rows, api::http::ApiError> readable_rows(const account::remote::Remote& remote, std::string_view table,
                                                       const Query& query, std::string_view columns,
                                                       std::string_view keys) {
    // Each attempt sets its own "select" on a fresh copy, so `query` should come without one.
    Query q = query;
    q.param("select", columns);
    auto rows = remote.rows(table, q);
    if (rows || !unreadable(rows.error())) return rows;
    Query k = query;
    k.param("select", keys);
    auto keyed = remote.rows(table, k);
    if (!keyed) return keyed;
    return rows_of(remote, table, std::move(*keyed), columns);
}

std::expected<Rows, api::http::ApiError> readable_rows_in(const account::remote::Remote& remote,
                                                          std::string_view table, const std::vector<std::string>& ids,
                                                          std::string_view columns, std::string_view keys) {
    // With no ids there is nothing to ask for, so callers may pass an empty list without checking.
    if (ids.empty()) return Rows{};
    Query q;
    q.param("select", columns).param("limit", static_cast<std::uint64_t>(ids.size()));
    auto rows = remote.rows_in(table, "id", ids, q);
    if (rows || !unreadable(rows.error())) return rows;
    Query k;
    k.param("select", keys).param("limit", static_cast<std::uint64_t>(ids.size()));
    auto keyed = remote.rows_in(table, "id", ids, k);
    if (!keyed) return keyed;
    return rows_of(remote, table, std::move(*keyed), columns);
}

// The first matching switch wins, whether it is on or off; callers that care about the state use
// switched_on.
const json* enable_of(const std::vector<json>& switches, const std::string& scene_id) {
    for (const auto& s : switches)
        if (const auto* id = text(s, "scene_id"); id && *id == scene_id) return &s;
    return nullptr;
}

// Anything but a JSON true counts as off, including an absent row, a null flag and the text
// "true".
bool switched_on(const json* switch_row) {
    if (!switch_row) return false;
    const auto& flag = api::http::member_or_null(*switch_row, "enabled");
    return flag.is_boolean() && flag.get<bool>();
}

// The organisation must match in both cases. A scene without a team belongs to the personal space
// only, and a scene with one only to that team's space.
bool in_this_space(const account::remote::Remote& remote, const json& scene) {
    const auto* org = text(scene, "organization_id");
    if (!org || *org != remote.scope.organization_id) return false;
    const auto* team = text(scene, "team_id");
    if (!team) return remote.scope.personal;
    return !remote.scope.personal && *team == remote.scope.team_id;
}

std::expected<std::vector<json>, api::http::ApiError> enables(const account::remote::Remote& remote) {
    Query q;
    // Personal and team switches live in different tables; both queries return scene_id, enabled
    // and version_id, so the callers need not distinguish them.
    if (remote.scope.personal) {
        q.param("select", "scene_id,enabled,enabled_at,version_id")
            .filter("organization_id", "eq", remote.scope.organization_id);
        q.param("limit", std::uint64_t{220});
        return remote.rows("organization_user_scene_enables", q);
    }
    q.param("select", "scene_id,enabled,enabled_at,version_id,enabled_by").filter("team_id", "eq", remote.scope.team_id);
    q.param("limit", std::uint64_t{220});
    return remote.rows("team_user_scene_enables", q);
}

// Empty ids cost no request, which lets names() and enabled() call this without checking first.
std::expected<std::vector<json>, api::http::ApiError> versions(const account::remote::Remote& remote,
                                                              std::vector<std::string> ids) {
    auto rows = readable_rows_in(remote, "user_scene_versions", ids, kVersionColumns, kVersionKeys);
    if (!rows) return rows;
    return definition::with_definition(std::move(*rows));
}

std::expected<std::map<std::string, std::string>, api::http::ApiError> names(const account::remote::Remote& remote,
                                                                            const std::vector<std::string>& app_ids) {
    std::map<std::string, std::string> out;
    std::vector<std::string> ids;
    // 39 is the 3 characters of "us:" plus the 36 of a hyphenated UUID. Other app ids are skipped
    // and get no entry in the result.
    for (const auto& app : app_ids)
        if (app.size() == 39 && app.starts_with("us:") && core::util::is_uuid(std::string_view(app).substr(3)))
            add_unique(ids, app.substr(3));
    if (ids.empty()) return out;
    auto scenes = readable_rows_in(remote, "user_scenes", ids, "id,organization_id,team_id,name", "id,organization_id,team_id");
    if (!scenes) return std::unexpected(scenes.error());
    // The switches matter only for scenes from other spaces, so their request is left out when
    // there are none.
    const bool foreign = std::any_of(scenes->begin(), scenes->end(),
                                     [&](const json& s) { return !in_this_space(remote, s); });
    std::vector<json> switches;
    if (foreign) {
        auto read = enables(remote);
        if (!read) return std::unexpected(read.error());
        switches = std::move(*read);
    }
    std::vector<std::string> pinned;
    for (const auto& s : *scenes) {
        const auto* id = text(s, "id");
        if (!id || in_this_space(remote, s)) continue;
        // The enabled flag is not looked at: a scene that is switched off still gets the name of
        // the version its switch points to.
        if (const auto* sw = enable_of(switches, *id))
            if (const auto* v = text(*sw, "version_id")) add_unique(pinned, *v);
    }
    auto read_versions = versions(remote, pinned);
    if (!read_versions) return std::unexpected(read_versions.error());
    for (const auto& s : *scenes) {
        const auto* id = text(s, "id");
        if (!id) continue;
        const std::string app = "us:" + *id;
        if (!in_this_space(remote, s))
            if (const auto* sw = enable_of(switches, *id))
                if (const auto* v = text(*sw, "version_id"))
                    if (const auto* version = by_id(*read_versions, *v))
                        if (const auto* name = text(*version, "name")) {
                            out[app] = bounded_name(*name);
                            // Only ifs enclose this, so it moves on to the next scene and the
                            // scene's own name below does not overwrite the version's.
                            continue;
                        }
        // Also reached by a scene from another space without a switch, a readable version or a
        // version name. If the scene has no text name either, it gets no entry.
        if (const auto* name = text(s, "name")) out[app] = bounded_name(*name);
    }
    return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, api::http::ApiError> enabled(
    const account::remote::Remote& remote) {
    std::vector<std::pair<std::string, std::string>> out;
    auto all = enables(remote);
    if (!all) return std::unexpected(all.error());
    std::vector<const json*> on;
    std::vector<std::string> scene_ids;
    for (const auto& s : *all) {
        if (!switched_on(&s)) continue;
        // These pointers lead into `all`, which must stay unchanged until the last loop is done.
        on.push_back(&s);
        if (const auto* id = text(s, "scene_id")) scene_ids.push_back(*id);
    }
    if (scene_ids.empty()) return out;
    // public_version_id is among the key columns too, so a scene whose full row cannot be read can
    // still be named through its public version.
    auto scenes = readable_rows_in(remote, "user_scenes", scene_ids, "id,organization_id,team_id,name,public_version_id",
                                   "id,organization_id,team_id,public_version_id");
    if (!scenes) return std::unexpected(scenes.error());
    std::vector<std::string> version_ids;
    // Switch versions and public versions are gathered first, so that one call reads them together
    // and the loop below needs no requests.
    for (const auto* s : on)
        if (const auto* v = text(*s, "version_id")) add_unique(version_ids, *v);
    for (const auto& s : *scenes)
        if (const auto* v = text(s, "public_version_id")) add_unique(version_ids, *v);
    auto read_versions = versions(remote, version_ids);
    if (!read_versions) return std::unexpected(read_versions.error());
    // The result follows the order of the switches; a switch whose scene was not returned is
    // passed over.
    for (const auto* sw : on) {
        const auto* id = text(*sw, "scene_id");
        if (!id) continue;
        const auto* scene = by_id(*scenes, *id);
        if (!scene) continue;
        const auto* own_name = text(*scene, "name");
        if (in_this_space(remote, *scene)) {
            // For a scene of this space no version is consulted, so without a text name it is left
            // out.
            if (own_name) out.emplace_back("us:" + *id, bounded_name(*own_name));
            continue;
        }
        const json* version = nullptr;
        if (const auto* v = text(*sw, "version_id")) version = by_id(*read_versions, *v);
        // The public version stands in both when the switch names no version and when the one it
        // names was not returned.
        if (!version)
            if (const auto* v = text(*scene, "public_version_id")) version = by_id(*read_versions, *v);
        // Without any version a scene from another space is left out, even if its own name is
        // known.
        if (!version) continue;
        // A version with an absent or empty name still keeps the scene in the list, under the
        // scene's own name if it has one.
        if (const auto* name = text(*version, "name"); name && !name->empty()) out.emplace_back("us:" + *id, bounded_name(*name));
        else if (own_name) out.emplace_back("us:" + *id, bounded_name(*own_name));
    }
    return out;
}

}  // namespace tidepost::scenes::catalog
