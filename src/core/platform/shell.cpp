/*
 * Holds the parts that shells have in common: launch at login and launch links go to the desktop
 * file functions, and later links go to one registered listener.
 */
#include "core/platform/shell.hpp"

#include "core/platform/desktop_files.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::core::platform {

Shell::Shell() : states_(std::make_unique<state::Registry>()) {}

// Defined here because destroying `states_` needs the complete `Registry` type, which the header
// only declares.
Shell::~Shell() = default;

Status Shell::autostart_set(bool enabled) { return core::platform::autostart_set(enabled, executable()); }

std::expected<bool, std::string> Shell::autostart_enabled() { return core::platform::autostart_enabled(); }

std::expected<std::vector<std::string>, std::string> Shell::launch_links() { return links_in(args()); }

void Shell::on_deep_links(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(link_mu_);
    link_listener_ = std::move(listener);
}

void Shell::links_arrived(const std::string& json_list) {
    std::function<void(const std::string&)> f;
    {
        std::lock_guard lock(link_mu_);
        // Copied under the lock and called after it, so the listener may itself call
        // `on_deep_links` without a deadlock. Links that arrive before a listener is set are
        // dropped.
        f = link_listener_;
    }
    if (f) f(json_list);
}

}  // namespace tidepost::core::platform
