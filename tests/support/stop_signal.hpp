// Stopping a long-running test tool (the stand-alone stand-in, the demo's
// mail servers) on SIGTERM or SIGINT: catch the signals first, start the
// servers, then wait until one arrives so the servers shut down in order.
#pragma once

namespace tidepost::testsupport {

// From now on SIGTERM and SIGINT only ask the tool to stop.
void catch_stop_signals();

// Blocks until SIGTERM or SIGINT has arrived (at once if one already did).
void wait_for_stop_signal();

}  // namespace tidepost::testsupport
