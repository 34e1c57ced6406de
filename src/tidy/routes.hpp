// Hands the mail tidy-up's local API handlers to the router and its
// grouping refresh to the processing loop (the step after the job worker).
#pragma once

namespace tidepost::tidy::routes {

void install();

}  // namespace tidepost::tidy::routes
