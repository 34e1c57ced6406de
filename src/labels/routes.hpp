// The labels subsystem's local API handlers: the catalogue page, and (as
// they are built) label writes, handling states, rules and alert levels.
#pragma once

namespace tidepost::labels::routes {

// Hands this subsystem's handlers to the router.
void install();

}  // namespace tidepost::labels::routes
