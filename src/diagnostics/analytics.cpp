#include "diagnostics/analytics.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::diagnostics::analytics {

void init(const std::filesystem::path& data_dir, const std::string& identifier, core::state::AppState s) {
    // The analytics files and the sender thread come with the diagnostics
    // work; nothing is collected until then.
    (void)data_dir;
    (void)identifier;
    (void)s;
}

void touch_session() {
    // Session bookkeeping needs the analytics state; none exists yet.
}

bool accepted_event(const std::string& name) { return name == "feature_used" || name == "billing_page_viewed"; }

void analytics_track(const std::string& name, const std::optional<nlohmann::json>& properties) {
    // Accepted events go to the sender once it exists.
    (void)accepted_event(name);
    (void)properties;
}

void remember_landing(const std::string& value) {
    // Kept in the installation's analytics state once it exists.
    (void)value;
}

}  // namespace tidepost::diagnostics::analytics
