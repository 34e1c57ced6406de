// The account shell's local API handlers: sign-in, the shell answer and
// space switching, teams and invitations, the onboarding checklist.
#pragma once

namespace tidepost::account::routes {

// Hands this subsystem's handlers to the router.
void install();

}  // namespace tidepost::account::routes
