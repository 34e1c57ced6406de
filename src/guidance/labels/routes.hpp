// The label design routes' handlers (the first proposal, the structure chat
// and the atomic apply, the rule suggestions with their chat and review),
// handed over at start-up.
#pragma once

namespace tidepost::guidance::label_design::routes {

// Hands the handlers to the router.
void install();

}  // namespace tidepost::guidance::label_design::routes
