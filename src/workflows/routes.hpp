// The mail workflow handlers handed to the router.
#pragma once

namespace tidepost::workflows::routes {

void install();

}  // namespace tidepost::workflows::routes
