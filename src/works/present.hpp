// What custom plug-ins add to the views of their works: the presentation
// their definition makes of a work's fields (asked of the script kit once
// per page) and the plug-in's name as the app name; and the completed view
// of one work, which the status and owner changes and the inbox's view of
// one e-mail answer with. Both additions are best-effort: a failure is
// logged and the generic views stand.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::works {

// Whether an app id names a custom plug-in ("us:" and at least three characters).
bool is_plugin_app(const nlohmann::json& app_id);

// Writes the kit's presentation of the plug-in works among `rows` into the
// views at the same positions; no plug-in work: no kit call.
void present_user_scenes(const core::state::AppState& state, const account::remote::Remote& remote,
                         const std::vector<nlohmann::json>& rows, std::vector<nlohmann::json>& views,
                         std::string_view lang, std::int64_t now);

// Sets "appName" of plug-in views to the plug-in's name (one lookup).
void name_user_scenes(const account::remote::Remote& remote, std::vector<nlohmann::json>& views);

// The two above in two steps each, for a page that asks for them beside its
// other reads: what is asked (nothing written; failures logged and empty),
// then written into the views.
struct Presentation {
    std::vector<std::size_t> at;  // the positions of the plug-in works
    nlohmann::json answer;        // the kit's presentation of each, in that order
};
Presentation user_scene_presentation(const core::state::AppState& state, const account::remote::Remote& remote,
                                     const std::vector<nlohmann::json>& rows, std::string_view lang, std::int64_t now);
void put_presentation(std::vector<nlohmann::json>& views, const Presentation& presentation);
// (the app ids read from `member`: "appId" of views, "app_id" of rows)
std::map<std::string, std::string> user_scene_names(const account::remote::Remote& remote,
                                                    const std::vector<nlohmann::json>& views,
                                                    const char* member = "appId");
void put_user_scene_names(std::vector<nlohmann::json>& views, const std::map<std::string, std::string>& names);

// The completed view of one row: view, owner name, plug-in name and presentation.
nlohmann::json view_named(const core::state::AppState& state, const account::remote::Remote& remote,
                          const nlohmann::json& row, std::string_view lang, std::int64_t now);

// The completed view of the work with that id in the caller's space, or none.
std::expected<std::optional<nlohmann::json>, api::http::ApiError> view_of(const core::state::AppState& state,
                                                                          const account::remote::Remote& remote,
                                                                          std::string_view id, std::string_view lang);

}  // namespace tidepost::works
