/*
 * Changes and deletes a plug-in of the caller's organisation. Both handlers first pass through
 * owned, which yields the remote and the stored row, and then ask can_manage_scene before they
 * write. update turns the request body into a ScenePatch, and update_scene merges that with the
 * stored row, checks the result and writes it. remove refuses once the plug-in has been published
 * or has work attached.
 */
#include "scenes/edit.hpp"

#include "core/util.hpp"
#include "scenes/catalog/records.hpp"
#include "scenes/definition/validate.hpp"
#include "scenes/plugin.hpp"

namespace tidepost::scenes::edit {

using api::http::member_or_null;
using api::http::text_member;
using nlohmann::json;
using server::serverdb::Query;

namespace {

// Returns a reference into the patch or the stored row, so both must outlive its use. A patch
// value counts as given even when it is an empty text: "" clears the description but fails the
// length check as a name.
const json& chosen(const std::optional<json>& given, const json& stored, const char* column) {
    return given ? *given : member_or_null(stored, column);
}

// A text member of the body, else none (any other value leaves the column).
std::optional<json> text_of(const json& body, const char* name) {
    const auto& v = member_or_null(body, name);
    return v.is_string() ? std::optional<json>(v) : std::nullopt;
}

}  // namespace

std::expected<Owned, ApiError> owned(const core::state::AppState& state, std::string_view id, int missing_status) {
    auto remote = catalog::admin(state);
    if (!remote) return std::unexpected(remote.error());
    // A malformed id is answered with 404 whatever missing_status says, and before any lookup. 36
    // is the length of a UUID written with hyphens.
    if (id.size() != 36 || !core::util::is_uuid(id)) return std::unexpected(ApiError(404, "插件不存在"));
    auto scene = catalog::own_scene(*remote, std::string(id));
    if (!scene) return std::unexpected(scene.error());
    // Two levels: the outer result holds a failed read, the inner one is empty when no such row
    // exists.
    if (!*scene) return std::unexpected(ApiError(missing_status, "插件不存在"));
    return Owned{std::move(*remote), std::move(**scene)};
}

// All four descriptive columns are checked after merging, not just the changed ones. An edit of
// the icon alone therefore fails if the stored name is too short.
std::expected<json, ApiError> update_scene(const Remote& remote, const json& stored, const ScenePatch& patch) {
    auto meta = definition::validate_meta(chosen(patch.name, stored, "name"), chosen(patch.description, stored, "description"),
                                          chosen(patch.icon, stored, "icon"), chosen(patch.prompt, stored, "prompt"));
    if (!meta) return std::unexpected(ApiError(400, meta.error()));
    // Without a new definition the stored value is written back as it is, with no validation.
    json definition = member_or_null(stored, "definition_json");
    if (patch.definition) {
        auto checked = definition::validate_definition(*patch.definition, false);
        if (!checked) return std::unexpected(ApiError(400, checked.error()));
        definition = std::move(*checked);
    }
    json change = {{"name", meta->name},
                   {"description", meta->description},
                   {"icon", meta->icon},
                   {"prompt", meta->prompt},
                   {"definition_json", std::move(definition)},
                   {"updated_at", core::util::now_iso()}};
    // Left out, not set to null, when the patch has no status, so the column keeps its value.
    if (patch.status) change["status"] = *patch.status;
    const auto* id = text_member(stored, "id");
    Query q;
    q.filter("id", "eq", id ? *id : "").filter("organization_id", "eq", remote.scope.organization_id);
    // No condition on the previous "updated_at": of two edits at once the
    // later write wins.
    auto rows = remote.update("user_scenes", q, change);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return stored;
    return definition::with_definition(std::move(rows->front()));
}

api::http::Result update(const core::state::AppState& state, std::string_view id, const api::http::Req& req) {
    auto body = plugin::body_object(req);
    if (!body) return std::unexpected(api::http::malformed_body());
    auto own = owned(state, id);
    if (!own) return std::unexpected(own.error());
    const auto& [remote, scene] = *own;
    if (!catalog::can_manage_scene(remote, scene)) return std::unexpected(ApiError(403, "只有创建者或团队管理者可以修改插件"));

    ScenePatch patch;
    const json& given = member_or_null(*body, "definition");
    // Absent, null and false all mean that the definition stays. Other values, such as 0 or "", go
    // to the validator and can fail the request.
    if (!given.is_null() && given != json(false)) {
        auto checked = definition::validate_definition(given, false);
        if (!checked) return std::unexpected(ApiError(400, checked.error()));
        // The saved samples stay as stored: a definition from the page may
        // not name mail that the team-scoped sample reads did not record.
        const json& stored = member_or_null(scene, "definition_json");
        // The const operator[] requires the key to exist, which contains() ensures. The swap comes
        // after validation because it needs the normalised object; update_scene then validates the
        // definition again with the stored samples in it.
        if (stored.is_object() && stored.contains("sampleEmailIds")) (*checked)["sampleEmailIds"] = stored["sampleEmailIds"];
        else checked->erase("sampleEmailIds");
        patch.definition = std::move(*checked);
    }
    patch.name = text_of(*body, "name");
    patch.description = text_of(*body, "description");
    patch.icon = text_of(*body, "icon");
    patch.prompt = text_of(*body, "prompt");
    auto written = update_scene(remote, scene, patch);
    if (!written) return std::unexpected(written.error());
    // Reads the plug-in again so that the reply has the form catalog::load gives it, not that of
    // the written row. The item is null if the plug-in is gone by then.
    auto item = catalog::load(remote, std::string(id));
    if (!item) return std::unexpected(item.error());
    return api::http::Resp::json(json{{"item", *item ? std::move(**item) : json(nullptr)}});
}

api::http::Result remove(const core::state::AppState& state, std::string_view id) {
    auto own = owned(state, id);
    if (!own) return std::unexpected(own.error());
    const auto& [remote, scene] = *own;
    if (!catalog::can_manage_scene(remote, scene)) return std::unexpected(ApiError(403, "只有创建者或团队管理者可以删除插件"));
    // Both refusals have to come before the delete. Any text in this column counts as published.
    if (text_member(scene, "public_version_id")) return std::unexpected(ApiError(400, "已经发布过，不能删，只能下架"));
    const std::string scene_id(id);
    Query works;
    // Works refer to a plug-in by "us:" plus its id, not by the bare id. One row is enough to
    // refuse, so only its id is fetched.
    works.param("select", "id").filter("app_id", "eq", "us:" + scene_id);
    auto work = remote.row("works", works);
    if (!work) return std::unexpected(work.error());
    if (*work) return std::unexpected(ApiError(400, "已经有工作了，不能删，只能停用"));
    Query q;
    // The organisation filter repeats the ownership limit in the delete itself, so the id alone
    // never selects the row.
    q.filter("id", "eq", scene_id).filter("organization_id", "eq", remote.scope.organization_id);
    if (auto gone = remote.remove("user_scenes", q); !gone) return std::unexpected(gone.error());
    return api::http::Resp::json(json{{"ok", true}});
}

}  // namespace tidepost::scenes::edit
