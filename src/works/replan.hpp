// Re-planning the reminders of a space's open works off the request that
// asked for it (a change of the reminder hour): the request answers once
// its own change is saved, and one thread per account and space re-plans
// (`resync_reminders`). The thread is bound to the account and space it
// started in and writes nothing once they changed (a space switch or a
// sign-out). A start while that space's re-plan runs stops the running one
// between two steps and has it begin again with the newest binding, so the
// hour saved last is the one planned, and quick changes cost one re-plan.
#pragma once

#include "core/state.hpp"
#include "mail/sync_fence.hpp"

#include <chrono>

namespace tidepost::works::replan {

// Starts re-planning every open work of the space `bound` belongs to and
// returns at once. False when no thread could be started (nothing is
// re-planned then).
bool start(const core::state::AppState& state, mail::sync::Bound bound);

// Waits until no re-plan runs, at most `limit`; true when none runs.
bool wait_idle(std::chrono::milliseconds limit);

}  // namespace tidepost::works::replan
