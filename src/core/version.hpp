// The version this build of the program runs as: what `--version` prints
// and what every other part says it is (the start line, the gateway's
// version header and User-Agent, the update feed, crash records, the log
// bundle and analytics). The build links it; a build of another version
// (the tests' next version) links its own in its place, so nothing may
// take the version from anywhere else.
#pragma once

namespace tidepost::core::version {

// The running version, a semantic version text ("0.1.9").
const char* program();

}  // namespace tidepost::core::version
