// Hands the inbox's handlers to the router.
#pragma once

namespace tidepost::inbox::routes {

void install();

}  // namespace tidepost::inbox::routes
