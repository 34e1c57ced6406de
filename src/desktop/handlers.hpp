// The one list of subsystems that hand handlers to the local API, in build
// order, and what start-up hands the router besides: the role guard and
// e-mail visibility check, and the page cache's owner key. A new subsystem
// adds its routes::install here.
#pragma once

namespace tidepost::desktop::handlers {

// Installs every subsystem's handlers and the router's guards and owner
// key. Runs once, through api::ensure_installed.
void install();

}  // namespace tidepost::desktop::handlers
