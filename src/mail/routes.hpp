// The mail subsystem's local API handlers (mailboxes, e-mail bodies,
// attachments and the local trash), and what the account's resets ask of
// it (the mailbox cache and the IDLE watchers).
#pragma once

namespace tidepost::mail::routes {

// Hands this subsystem's handlers to the router and its reset steps to
// core::resets.
void install();

}  // namespace tidepost::mail::routes
