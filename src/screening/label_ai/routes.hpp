// The label AI routes' handlers (label test, onboarding overview and
// relabel runs over the newest or the untagged mail), handed over at
// start-up.
#pragma once

namespace tidepost::screening::label_ai::routes {

// Hands the handlers to the router.
void install();

}  // namespace tidepost::screening::label_ai::routes
