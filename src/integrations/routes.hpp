// The team assignment rule and alert integration handlers handed to the router.
#pragma once

namespace tidepost::integrations::routes {

void install();

}  // namespace tidepost::integrations::routes
