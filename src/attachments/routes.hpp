// What the attachment subsystem hands over at start-up: its round, as the
// first step of the processing loop, and the handlers of its routes (the
// attachment list, unlock and vision retry of an e-mail, and the saved
// attachment passwords of the mailboxes screen).
#pragma once

namespace tidepost::attachments::routes {

// Installs the attachment round in the processing loop's steps and the
// attachment route handlers.
void install();

}  // namespace tidepost::attachments::routes
