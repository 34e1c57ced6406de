// Hands the screening routes to the local API and the screening round to
// the processing loop (which runs it, then the reclassification round).
#pragma once

namespace tidepost::screening::routes {

void install();

}  // namespace tidepost::screening::routes
