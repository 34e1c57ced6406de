// Local analytics: the installation's analytics state, the queue and the
// sender thread. Built with the diagnostics work; until then these entry
// points accept their calls and collect nothing.
#pragma once

#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace tidepost::diagnostics::analytics {

// Sets up the analytics state in the data folder and starts the sender.
void init(const std::filesystem::path& data_dir, const std::string& identifier, core::state::AppState s);
// Starts or renews the analytics session; never blocks.
void touch_session();
// Records one event of the page; only "feature_used" and
// "billing_page_viewed" are accepted, other names are dropped.
void analytics_track(const std::string& name, const std::optional<nlohmann::json>& properties);
// Keeps a deep link's "landing" value once per installation.
void remember_landing(const std::string& value);

// Whether `name` is an event the page may record.
bool accepted_event(const std::string& name);

}  // namespace tidepost::diagnostics::analytics
