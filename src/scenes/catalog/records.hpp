// One custom plug-in as a space sees it: the entry gate of every plug-in
// request, the access rules (which plug-ins belong to this space, who may
// manage one, which ones the caller may see at all), the readers of plug-in
// rows and their version rows, and the reply shape of one plug-in that
// every plug-in answer uses. Reads only. Every plug-in or version row these
// readers return has its definition read leniently (definition/validate.hpp),
// so a stored definition that no longer validates is shown as the fallback.
//
// Personal or team is decided by the scope's personal flag alone: the team
// id is the space id in every space, the personal one included.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::scenes::catalog {

using Remote = account::remote::Remote;
template <class T>
using Read = std::expected<T, api::http::ApiError>;

// The entry gate: the caller's server access when the active space is the
// personal space or the team role is "team_admin" or "member"; 403
// "只读权限不能创建或启用插件" for any other role; `connect`'s failure unchanged.
Read<Remote> admin(const core::state::AppState& state);

// The caller may manage the plug-in (edit, delete, publish): in the personal
// space, as its creator, as team manager, or as organisation owner or admin.
// Does not test that the plug-in belongs to this space.
bool can_manage_scene(const Remote& remote, const nlohmann::json& scene);

// The plug-in may be seen by someone of organisation `organization_id`: it
// is switched on there, of that organisation, or public.
bool can_access(const nlohmann::json& scene, const std::string& organization_id, bool switched_on);
// A plug-in of the caller's organisation but of another space, neither
// switched on here nor public: treated as nonexistent.
bool hidden_in_this_space(const Remote& remote, const nlohmann::json& scene, bool switched_on);
// Both tests together: the plug-in belongs to this space, is switched on
// here, or is public.
bool visible(const Remote& remote, const nlohmann::json& scene, bool switched_on);

// The plug-in row with that id (the scene columns), or none.
Read<std::optional<nlohmann::json>> scene_by_id(const Remote& remote, const std::string& id);
// The same, only when it belongs to this space.
Read<std::optional<nlohmann::json>> own_scene(const Remote& remote, const std::string& id);
// The plug-ins of this space, last changed first, at most 25.
Read<std::vector<nlohmann::json>> own_scenes(const Remote& remote);
// The version row with that id, or none (no id: none, without a request).
Read<std::optional<nlohmann::json>> version(const Remote& remote, const std::optional<std::string>& id);

// The version a plug-in is shown in: none for one of this space (shown
// live); else the version its switch row pins when switched on, else its
// public version, else none.
std::optional<std::string> snapshot_id(const Remote& remote, const nlohmann::json& scene,
                                       const nlohmann::json* switch_row);

// The reply shape of one plug-in ("id", "appId", "name", ... "hasUpdate"),
// from its row, the space's switch row for it and the version it is shown
// in (either may be null).
nlohmann::json scene_json(const Remote& remote, const nlohmann::json& scene, const nlohmann::json* switch_row,
                          const nlohmann::json* version_row);

// One visible plug-in in its reply shape: at most three server reads
// (plug-in, switch rows, version); none when it does not exist or may not
// be seen.
Read<std::optional<nlohmann::json>> load(const Remote& remote, const std::string& id);

// The columns the readers ask for.
inline constexpr std::string_view kSceneColumns =
    "id,organization_id,team_id,created_by,name,description,icon,status,prompt,definition_json,public_version_id,"
    "created_at,updated_at";

}  // namespace tidepost::scenes::catalog
