// Hands the outgoing-mail handlers (the mailbox signature routes) to the
// local API.
#pragma once

namespace tidepost::outgoing::routes {

void install();

}  // namespace tidepost::outgoing::routes
