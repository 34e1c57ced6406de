/*
 * Reads plug-in rows for the active space, decides whether the caller may see or manage them, and
 * turns one row into the JSON reply. `load` runs the whole path: plug-in row, switch rows,
 * visibility test, choice of version, version row, `scene_json`. The choices along it turn on
 * `in_this_space`: a plug-in of this space is shown from its live row, one from elsewhere from a
 * version. Rows pass through `readable_rows` and then `with_definition`, so later code meets a
 * readable definition or a fallback. No state is kept between calls; the scope inside `Remote`
 * carries the caller's identity and space.
 */
#include "scenes/catalog/records.hpp"

#include "scenes/catalog/catalog.hpp"
#include "scenes/definition/rules.hpp"
#include "scenes/definition/validate.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::scenes::catalog {

using nlohmann::json;
using server::serverdb::Query;

namespace {

// A missing or non-text member never matches, not even an empty `value`, so a row lacking a column
// fails the test instead of passing it.
bool same_text(const json& row, const char* name, const std::string& value) {
    const auto* t = api::http::text_member(row, name);
    return t && *t == value;
}

const json& as_stored(const json& row, const char* name) { return api::http::member_or_null(row, name); }

// The version's text when it is a non-empty text, else the row's as stored.
json shown(const json& scene, const json* version_row, const char* name) {
    // An empty text in the version counts as not given: version name "" with row name "Invoices"
    // shows "Invoices".
    if (version_row)
        if (const auto* t = api::http::text_member(*version_row, name); t && !t->empty()) return *t;
    return as_stored(scene, name);
}

// A stored descriptive column read by the rules of one's own writes (the
// row may be another organisation's): a text cleaned to one line of at
// most `max` characters; any other value as stored.
json meta_line(json value, std::size_t max) {
    return value.is_string() ? json(definition::clean_line(value, max)) : value;
}

// The type is tested before `get_ref`, which throws on a value that is not a string. Anything
// outside the known icon list, null included, becomes "Tags".
json meta_icon(const json& value) {
    const auto& all = definition::icons();
    return value.is_string() && std::find(all.begin(), all.end(), value.get_ref<const std::string&>()) != all.end()
               ? value
               : json("Tags");
}

// `readable_rows` sets this flag on a row it could only bring back as its key columns. The boolean
// test comes first because `get<bool>` throws on other types.
bool unreadable(const json* row) {
    if (!row) return false;
    const auto& flag = as_stored(*row, "unreadable");
    return flag.is_boolean() && flag.get<bool>();
}

}  // namespace

Read<Remote> admin(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    // Tested before the role, so the role text plays no part in the personal space.
    if (remote->scope.personal) return remote;
    if (remote->scope.team_role == "team_admin" || remote->scope.team_role == "member") return remote;
    return std::unexpected(api::http::ApiError(403, "只读权限不能创建或启用插件"));
}

// In the personal space this holds for any row at all, which is why `scene_json` joins it with
// `here` before it reports "canEdit".
bool can_manage_scene(const Remote& remote, const json& scene) {
    const auto& s = remote.scope;
    return s.personal || same_text(scene, "created_by", s.profile_id) || s.team_role == "team_admin" ||
           s.organization_role == "owner" || s.organization_role == "admin";
}

bool can_access(const json& scene, const std::string& organization_id, bool switched_on) {
    return switched_on || same_text(scene, "organization_id", organization_id) || same_text(scene, "status", "public");
}

// Takes back part of what `can_access` grants by organisation alone. A colleague's draft in
// another team passes `can_access`, but is hidden here until it is switched on or made public.
bool hidden_in_this_space(const Remote& remote, const json& scene, bool switched_on) {
    return same_text(scene, "organization_id", remote.scope.organization_id) && !in_this_space(remote, scene) &&
           !switched_on && !same_text(scene, "status", "public");
}

bool visible(const Remote& remote, const json& scene, bool switched_on) {
    return can_access(scene, remote.scope.organization_id, switched_on) &&
           !hidden_in_this_space(remote, scene, switched_on);
}

// Three outcomes: an error when the read failed, an empty optional when no row has the id, else
// the row. An unreadable row still comes back, and the access tests work on it because the columns
// they compare are all in `kSceneKeys`.
Read<std::optional<json>> scene_by_id(const Remote& remote, const std::string& id) {
    Query q;
    q.filter("id", "eq", id).param("limit", std::uint64_t{1});
    auto rows = readable_rows(remote, "user_scenes", q, kSceneColumns, kSceneKeys);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<json>();
    return std::optional<json>(definition::with_definition(std::move(rows->front())));
}

Read<std::optional<json>> own_scene(const Remote& remote, const std::string& id) {
    auto row = scene_by_id(remote, id);
    if (!row || !*row) return row;
    // A row of another space gives the same empty result as a missing one, so callers cannot tell
    // the two apart.
    if (!same_text(**row, "organization_id", remote.scope.organization_id) || !in_this_space(remote, **row))
        return std::optional<json>();
    return row;
}

Read<std::vector<json>> own_scenes(const Remote& remote) {
    Query q;
    q.filter("organization_id", "eq", remote.scope.organization_id);
    // Personal plug-ins are stored with a null team, although the scope has a team id there too.
    // Null needs "is", since an equality test never matches it.
    if (remote.scope.personal) q.filter("team_id", "is", "null");
    else q.filter("team_id", "eq", remote.scope.team_id);
    // The limit must stay at or above `create::kMaxScenes` (20): creation counts these rows, and a
    // smaller limit would keep that count from ever reaching the cap.
    q.order("updated_at.desc").param("limit", std::uint64_t{25});
    auto rows = readable_rows(remote, "user_scenes", q, kSceneColumns, kSceneKeys);
    if (!rows) return std::unexpected(rows.error());
    return definition::with_definition(std::move(*rows));
}

Read<std::optional<json>> version(const Remote& remote, const std::optional<std::string>& id) {
    if (!id) return std::optional<json>();
    auto rows = versions(remote, {*id});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<json>();
    return std::optional<json>(std::move(rows->front()));
}

// With pin "v1" and public version "v2", a plug-in from elsewhere gives "v1" while switched on and
// "v2" once switched off, as the pin of a switched-off row is ignored. Switched on without a pin,
// it also falls to "v2".
std::optional<std::string> snapshot_id(const Remote& remote, const json& scene, const json* switch_row) {
    if (in_this_space(remote, scene)) return std::nullopt;
    if (switched_on(switch_row))
        if (const auto* v = api::http::text_member(*switch_row, "version_id")) return *v;
    if (const auto* v = api::http::text_member(scene, "public_version_id")) return *v;
    return std::nullopt;
}

json scene_json(const Remote& remote, const json& scene, const json* switch_row, const json* version_row) {
    const auto& s = remote.scope;
    const bool here = in_this_space(remote, scene);
    const bool same_org = same_text(scene, "organization_id", s.organization_id);
    // All three must hold. The caller's own plug-in seen from another space of the organisation is
    // not "mine", and its origin reads "colleague".
    const bool mine = same_org && here && same_text(scene, "created_by", s.profile_id);
    // A version row passed for a plug-in of this space is ignored, so its live edits show at once.
    const json* version = here ? nullptr : version_row;

    const json& stored_definition = version ? as_stored(*version, "definition_json") : as_stored(scene, "definition_json");
    json definition = definition::as_definition(stored_definition);
    const auto& domains = definition["domains"];

    const auto* id_text = api::http::text_member(scene, "id");
    const std::string id = id_text ? *id_text : "";
    const bool on = switched_on(switch_row);
    const auto* pinned = switch_row ? api::http::text_member(*switch_row, "version_id") : nullptr;
    const auto* public_version = api::http::text_member(scene, "public_version_id");
    // True only for a switched-on public plug-in from elsewhere whose pin differs from the public
    // version: pinned "v1", public "v2". Without a pin there is nothing to update from.
    const bool has_update = !here && on && same_text(scene, "status", "public") && pinned && public_version &&
                            *pinned != *public_version;
    // Without a switch row this is null, so "enabled" comes out false. The conditional yields a
    // temporary, which the const reference keeps alive to the end of the function.
    const json& enabled_flag = switch_row ? as_stored(*switch_row, "enabled") : json();

    // Braced initialisers run in the order written, so "canEnable" reads `domains`, a reference
    // into `definition`, before the next entry moves `definition` away.
    return json{
        {"id", id},
        {"appId", "us:" + id},
        {"name", meta_line(version ? shown(scene, version, "name") : as_stored(scene, "name"), 40)},
        {"description", meta_line(version ? shown(scene, version, "description") : as_stored(scene, "description"), 200)},
        {"icon", meta_icon(version ? shown(scene, version, "icon") : as_stored(scene, "icon"))},
        {"status", as_stored(scene, "status")},
        {"prompt", meta_line(as_stored(scene, "prompt"), 200)},
        {"unreadable", unreadable(&scene) || unreadable(version)},
        {"canEnable", domains.is_array() && !domains.empty()},
        {"definition", std::move(definition)},
        {"createdBy", as_stored(scene, "created_by")},
        {"createdAt", as_stored(scene, "created_at")},
        {"updatedAt", as_stored(scene, "updated_at")},
        {"canEdit", here && can_manage_scene(remote, scene)},
        {"enabled", enabled_flag.is_boolean() && enabled_flag.get<bool>()},
        {"enabledAt", switch_row ? as_stored(*switch_row, "enabled_at") : json(nullptr)},
        {"versionId", switch_row ? as_stored(*switch_row, "version_id") : json(nullptr)},
        {"publicVersionId", as_stored(scene, "public_version_id")},
        {"origin", mine ? "mine" : same_org ? "colleague" : "community"},
        {"mine", mine},
        {"hasUpdate", has_update},
    };
}

// The switch rows are read before the visibility test because being switched on can alone make a
// plug-in visible. A missing plug-in stops after the first read, and one of this space needs no
// version read.
Read<std::optional<json>> load(const Remote& remote, const std::string& id) {
    auto scene = scene_by_id(remote, id);
    if (!scene) return std::unexpected(scene.error());
    if (!*scene) return std::optional<json>();
    auto switches = enables(remote);
    if (!switches) return std::unexpected(switches.error());
    // Points into `switches`, which must therefore live until `scene_json` has run.
    const json* switch_row = enable_of(*switches, id);
    if (!visible(remote, **scene, switched_on(switch_row))) return std::optional<json>();
    auto shown_version = version(remote, snapshot_id(remote, **scene, switch_row));
    if (!shown_version) return std::unexpected(shown_version.error());
    return std::optional<json>(
        scene_json(remote, **scene, switch_row, *shown_version ? &**shown_version : nullptr));
}

}  // namespace tidepost::scenes::catalog
