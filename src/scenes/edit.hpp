// Changing a saved custom plug-in of the caller's space: PATCH and DELETE
// /api/user-scenes/{id}, and the one writer of a plug-in's editable columns
// (`update_scene`) that editing, redrafting and sharing use. A plug-in of
// another space, even one switched on here, cannot be changed here.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::scenes::edit {

using Remote = account::remote::Remote;
using api::http::ApiError;

// A change of one plug-in; an absent member leaves the stored value.
struct ScenePatch {
    std::optional<nlohmann::json> name;
    std::optional<nlohmann::json> description;
    std::optional<nlohmann::json> icon;
    std::optional<nlohmann::json> prompt;
    std::optional<nlohmann::json> definition;
    std::optional<std::string> status;
};

// Checks the change (the descriptive columns again as a whole, a new
// definition without requiring domains) and writes it with a new
// "updated_at": the row as stored after the write (definition read), else
// `stored` unchanged when the server returned none. 400 with the
// validator's text.
std::expected<nlohmann::json, ApiError> update_scene(const Remote& remote, const nlohmann::json& stored,
                                                     const ScenePatch& patch);

// PATCH /api/user-scenes/{id}: 200 {"item": the plug-in as loaded, or null}.
// The definition's saved samples stay as stored: only team-scoped reads
// record them (creating and redrafting).
api::http::Result update(const core::state::AppState& state, std::string_view id, const api::http::Req& req);
// DELETE /api/user-scenes/{id}: 200 {"ok": true} for a never-published
// plug-in that no work names.
api::http::Result remove(const core::state::AppState& state, std::string_view id);

// The entry gate, the id's form and the plug-in of this space: the caller's
// access and the stored row, or the answer (404 "插件不存在").
struct Owned {
    Remote remote;
    nlohmann::json scene;
};
std::expected<Owned, ApiError> owned(const core::state::AppState& state, std::string_view id, int missing_status = 404);

}  // namespace tidepost::scenes::edit
