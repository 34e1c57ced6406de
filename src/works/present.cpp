#include "works/present.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "scenes/catalog/catalog.hpp"
#include "works/kit/call.hpp"
#include "works/record.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::works {

using nlohmann::json;

bool is_plugin_app(const json& app_id) {
    if (!app_id.is_string()) return false;
    const auto& s = app_id.get_ref<const std::string&>();
    return s.size() >= 3 && s.starts_with("us:");
}

Presentation user_scene_presentation(const core::state::AppState& state, const account::remote::Remote& remote,
                                     const std::vector<json>& rows, std::string_view lang, std::int64_t now) {
    Presentation out;
    json selected = json::array();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (is_plugin_app(api::http::member_or_null(rows[i], "app_id"))) {
            out.at.push_back(i);
            selected.push_back(rows[i]);
        }
    if (out.at.empty()) return out;
    const json team = remote.scope.personal ? json(nullptr) : json(remote.scope.team_id);
    auto answer = kit::call(kit::Host(state, remote.credentials(), kit::program_services()), "presentUserSceneWorks",
                            {json(remote.scope.organization_id), std::move(selected), json(lang), json(now), team});
    if (!answer) {
        core::logging::write("[WORKS] 拼自定义插件工作的显示文字失败：" + answer.error());
        return {};
    }
    if (!answer->is_array()) {
        core::logging::write("[WORKS] 拼自定义插件工作的显示文字回了 " + core::util::json_text(*answer));
        return {};
    }
    out.answer = std::move(*answer);
    return out;
}

void put_presentation(std::vector<json>& views, const Presentation& presentation) {
    for (std::size_t k = 0; k < presentation.at.size() && k < presentation.answer.size(); ++k) {
        const auto& element = presentation.answer[k];
        if (!element.is_object() || presentation.at[k] >= views.size()) continue;
        auto& v = views[presentation.at[k]];
        for (const char* name : {"title", "nextStep", "doneLabel", "facts", "highlight"})
            v[name] = element.contains(name) ? element[name] : json(nullptr);
    }
}

void present_user_scenes(const core::state::AppState& state, const account::remote::Remote& remote,
                         const std::vector<json>& rows, std::vector<json>& views, std::string_view lang,
                         std::int64_t now) {
    put_presentation(views, user_scene_presentation(state, remote, rows, lang, now));
}

std::map<std::string, std::string> user_scene_names(const account::remote::Remote& remote, const std::vector<json>& views,
                                                    const char* member) {
    std::vector<std::string> apps;
    for (const auto& v : views)
        if (const auto& app = api::http::member_or_null(v, member); is_plugin_app(app))
            apps.push_back(app.get<std::string>());
    if (apps.empty()) return {};
    auto names = scenes::catalog::names(remote, apps);
    if (!names) {
        core::logging::write("[WORKS] 读自定义插件名失败：" + names.error().message);
        return {};
    }
    return std::move(*names);
}

void put_user_scene_names(std::vector<json>& views, const std::map<std::string, std::string>& names) {
    if (names.empty()) return;
    for (auto& v : views)
        if (const auto* app = api::http::text_member(v, "appId"))
            if (auto it = names.find(*app); it != names.end()) v["appName"] = it->second;
}

void name_user_scenes(const account::remote::Remote& remote, std::vector<json>& views) {
    put_user_scene_names(views, user_scene_names(remote, views));
}

json view_named(const core::state::AppState& state, const account::remote::Remote& remote, const json& row,
                std::string_view lang, std::int64_t now) {
    std::vector<json> views{view(row, now)};
    name_owners(remote, views);
    name_user_scenes(remote, views);
    present_user_scenes(state, remote, {row}, views, lang, now);
    return std::move(views.front());
}

std::expected<std::optional<json>, api::http::ApiError> view_of(const core::state::AppState& state,
                                                                const account::remote::Remote& remote,
                                                                std::string_view id, std::string_view lang) {
    auto row = get_work(remote, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<json>{};
    return std::optional<json>{view_named(state, remote, **row, lang, core::util::now_millis())};
}

}  // namespace tidepost::works
