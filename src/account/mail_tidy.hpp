// The mail tidy-up jobs of this desktop, as far as the rest of the program
// touches them: leaving a space or the sign-in pauses every running job
// with a note the page shows beside it, and the reclassification round
// keeps away from a team whose job is deciding labels itself.
#pragma once

#include "core/state.hpp"

#include <string_view>

namespace tidepost::account::mail_tidy {

// Every local job in "running" (of any team) becomes "paused" with `note`
// and a new `updated_at`. A database failure leaves the jobs as they were.
void pause_all(const core::state::AppState& state, std::string_view note);

// True when the team has a "running" job in the phase "relabel", "fetch" or
// "retry" whose steps include "relabel"; false otherwise, also when the
// local database cannot be read.
bool relabeling(const core::state::AppState& state, std::string_view team_id);

}  // namespace tidepost::account::mail_tidy
