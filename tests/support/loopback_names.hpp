// Test host names that resolve to 127.0.0.1 in the IMAP client, installed
// through its resolver seam; every other name goes to the system resolver.
#pragma once

#include <string>

namespace tidepost::testsupport {

// Adds `host` to the process's loopback names, and to the hosts allowed to
// resolve to a local address (keeps the earlier ones and the transport's
// time limits).
void point_at_loopback(const std::string& host);

}  // namespace tidepost::testsupport
