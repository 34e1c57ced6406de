// What the attachment subsystem hands over at start-up: its round, as the
// first step of the processing loop.
#pragma once

namespace tidepost::attachments::routes {

// Installs the attachment round in the processing loop's steps.
void install();

}  // namespace tidepost::attachments::routes
