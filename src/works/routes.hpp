// The works subsystem's local API handlers (the read half of the works
// pages and opening a work) and the work view it hands to the inbox.
#pragma once

namespace tidepost::works::routes {

// Hands this subsystem's handlers to the router and its work reader to the inbox.
void install();

}  // namespace tidepost::works::routes
