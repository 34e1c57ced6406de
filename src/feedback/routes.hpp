// Hands the personal feedback chat's handlers to the local API.
#pragma once

namespace tidepost::feedback::routes {

void install();

}  // namespace tidepost::feedback::routes
