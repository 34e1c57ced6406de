// Hands the AI guidance page's handlers to the local API.
#pragma once

namespace tidepost::guidance::page::routes {

void install();

}  // namespace tidepost::guidance::page::routes
