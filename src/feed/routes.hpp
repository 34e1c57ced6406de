// Hands the change feed's and personal settings' local API handlers to the
// router (notifications, the billing pages, work-reminder preferences, the
// apps switchboard, the own profile), and the switchboard's catch-up to the
// plug-ins.
#pragma once

namespace tidepost::feed::routes {

void install();

}  // namespace tidepost::feed::routes
