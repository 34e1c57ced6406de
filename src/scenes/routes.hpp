// The custom plug-in handlers handed to the router.
#pragma once

namespace tidepost::scenes::routes {

void install();

}  // namespace tidepost::scenes::routes
