#include "works/links/view.hpp"

#include "core/installed.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::works::links {

namespace {
core::Installed<ViewOf> g_view_of;
}

void install_view_of(ViewOf reader) { g_view_of.install(std::move(reader)); }

std::expected<std::optional<nlohmann::json>, api::http::ApiError> view_of(const account::remote::Remote& remote,
                                                                          std::string_view work_id,
                                                                          std::string_view lang) {
    auto reader = g_view_of.current();
    if (!*reader) return std::optional<nlohmann::json>{};
    return (*reader)(remote, work_id, lang);
}

}  // namespace tidepost::works::links
