// Usage analytics: the installation's analytics state (analytics_state)
// set up once at start-up, the producers' entry points, and `track`, which
// hands an event over the bounded channel to the thread "analytics"
// (analytics_sender) that queues and sends it. Analytics never blocks or
// fails a caller: in a run whose set-up failed every event is dropped.
#pragma once

#include "diagnostics/analytics_sender.hpp"

#include <atomic>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::diagnostics::analytics {

class LocalState;

// What start-up hands in: the gateway and session access of the sender
// and the program's own description for the event bodies.
struct Wiring {
    Sending sending;
    Origin origin;
};

// Sets up the analytics state from "analytics.json" and the queue
// "analytics.db" in the data folder, starts the thread "analytics" (once a
// run; a second call is logged and ignored), installs what sign-in and
// the account shell ask of analytics, and records "app_first_launch" on a
// first launch. A failure is logged and leaves analytics off for the run.
void init(const std::filesystem::path& data_dir, const std::string& identifier, Wiring wiring);
// The state set up by `init`, or null.
std::shared_ptr<LocalState> state();

// Events dropped because the channel was full, in this run.
extern std::atomic<std::uint64_t> DROPPED;

// Hands one event to the thread "analytics"; never blocks, never fails.
void track(const std::string& name, const nlohmann::json& properties);
// `track` into a channel of one's own, counting drops in `dropped` (the
// 1st, 101st, 201st … drop is logged).
void offer(Channel& channel, std::atomic<std::uint64_t>& dropped, const std::string& name,
           const nlohmann::json& properties);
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
