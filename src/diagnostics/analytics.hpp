// Local analytics: the installation's analytics state (analytics_state)
// set up once at start-up, and the producers' entry points. The event
// queue and its sender are not built yet: `track` drops every event, as it
// does in a run whose analytics is off.
#pragma once

#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::diagnostics::analytics {

class LocalState;

// Sets up the analytics state from "analytics.json" in the data folder
// (once a run; a second call is logged and ignored) and installs what
// sign-in and the account shell ask of analytics.
void init(const std::filesystem::path& data_dir, const std::string& identifier, core::state::AppState s);
// The state set up by `init`, or null.
std::shared_ptr<LocalState> state();

// Hands one event to the sender; never blocks, never fails.
void track(const std::string& name, const nlohmann::json& properties);
// `track` with the members of `value` that are not null when it is an
// object, else with no properties.
void track_json(const std::string& name, const nlohmann::json& value);

// Starts or renews the analytics session; never blocks.
void touch_session();
// Records one event of the page; only "feature_used" (once per feature and
// session) and "billing_page_viewed" are accepted, other names are dropped.
void analytics_track(const std::string& name, const std::optional<nlohmann::json>& properties);
// Keeps a deep link's "landing" value once per installation.
void remember_landing(const std::string& value);
// Keeps the server's analytics switch from a shell answer being saved.
void remember_switch(std::optional<bool> value);
// {"landing_page": …} when one is remembered, else an empty object.
nlohmann::json landing_properties();

// After a successful pull of a mailbox: the first one in this
// installation records "first_sync_completed" (a busy state leaves it to
// a later round).
void report_first_sync(std::string_view mailbox_id, int created, std::chrono::milliseconds took);

// Whether `name` is an event the page may record.
bool accepted_event(const std::string& name);

}  // namespace tidepost::diagnostics::analytics
