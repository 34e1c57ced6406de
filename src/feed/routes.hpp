// Hands the change feed's local API handlers (the notification list and its
// marking as read, the billing pages) to the router.
#pragma once

namespace tidepost::feed::routes {

void install();

}  // namespace tidepost::feed::routes
