// Where switching an app or a plug-in on meets the apps switchboard's
// catch-up on recent mail. The switchboard lives in a later subsystem, so it
// hands its catch-up in at start-up (`set_after_enabled`); the plug-ins
// call `after_enabled` once they have switched one on or followed it. The
// plug-ins' own step of the catch-up, queuing their sample mails, is a slot
// the plug-in code fills (`set_queue_samples`); while it is empty the
// catch-up ends after the rule jobs. Without a catch-up handed in, a
// switch-on still queues the plug-in's sample mail.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tidepost::scenes::catch_up {

using AfterEnabled =
    std::function<void(const core::state::AppState& state, const account::remote::Remote& remote, const std::string& app_id)>;

// (team id, run id) of each rule job the catch-up queued.
using Runs = std::vector<std::pair<std::string, std::string>>;
using QueueSamples = std::function<std::expected<void, api::http::ApiError>(
    const account::remote::Remote& remote, const std::string& app_id, const Runs& runs)>;

void set_after_enabled(AfterEnabled fn);
// Runs the catch-up handed in at start-up; before that only the plug-in's
// sample queue (with no runs), and says so in the log. Never fails.
void after_enabled(const core::state::AppState& state, const account::remote::Remote& remote, const std::string& app_id);

void set_queue_samples(QueueSamples fn);
// Whether a sample queue has been handed in.
bool has_queue_samples();
// Queues the plug-in's sample mails for the runs just queued; success
// without doing anything while no sample queue has been handed in.
std::expected<void, api::http::ApiError> queue_samples(const account::remote::Remote& remote, const std::string& app_id,
                                                       const Runs& runs);

}  // namespace tidepost::scenes::catch_up
