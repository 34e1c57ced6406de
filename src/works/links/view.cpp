#include "works/links/view.hpp"

#include "core/installed.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::works::links {

namespace {
// Made on first use: start-up may install the reader before this file's
// globals are constructed.
core::Installed<ViewOf>& slot() {
    static auto* s = new core::Installed<ViewOf>();  // never destroyed: request threads may read until exit
    return *s;
}
}  // namespace

void install_view_of(ViewOf reader) { slot().install(std::move(reader)); }

std::expected<std::optional<nlohmann::json>, api::http::ApiError> view_of(const core::state::AppState& state,
                                                                          const account::remote::Remote& remote,
                                                                          std::string_view work_id,
                                                                          std::string_view lang) {
    auto reader = slot().current();
    if (!*reader) return std::optional<nlohmann::json>{};
    return (*reader)(state, remote, work_id, lang);
}

}  // namespace tidepost::works::links
