// Re-planning the reminders of a space's open works off the request that
// asked for it (a change of the reminder hour): the request answers once
// its own change is saved, and one thread per account and space re-plans
// (`resync_reminders`). The thread is bound to the account and space it
// started in and writes nothing once they changed (a space switch or a
// sign-out). A start while that space's re-plan runs stops the running one
// between two steps and has it begin again with the newest binding, so the
// hour saved last is the one planned, and quick changes cost one re-plan.
//
// A start leaves a mark in the local database for its account and space
// ("re-plan pending for hour H"), and only a re-plan that went through
// every work takes its own mark away again. A re-plan that stopped half way
// (a switch, a sign-out, the program's end, a work that failed) leaves the
// mark, and `resume` takes it up once that space of that user is active
// again: after a switch or a sign-in, and at start-up.
#pragma once

#include "core/db.hpp"
#include "core/state.hpp"
#include "mail/sync_fence.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace tidepost::works::replan {

// A re-plan still to finish for one account and space. `id` is new with
// every save of an hour, so a run clears only the mark it started with and
// never one a later save left.
struct Mark {
    std::string id;
    int hour = 0;
    bool operator==(const Mark&) const = default;
};

// Marks the re-plan of every open work of the space `bound` belongs to, at
// `hour`, and starts it; returns at once (re-plans here, as before, only
// when no thread can be started).
void start(const core::state::AppState& state, mail::sync::Bound bound, int hour);

// Looks, off the caller's thread, for the mark of the space now active for
// the user now signed in, and re-plans that space when there is one.
void resume(const core::state::AppState& state);

// The mark of an account and space, if any.
std::expected<std::optional<Mark>, core::db::Error> pending(const core::db::Db& db,
                                                            const account::remote::Scope& scope);

// Waits until no re-plan runs and none is being looked for, at most
// `limit`; true when none runs.
bool wait_idle(std::chrono::milliseconds limit);

}  // namespace tidepost::works::replan
