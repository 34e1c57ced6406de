// A display and a session bus of a test's own: the X server (Xvfb) on a
// display number it finds free itself, for tests of the windowed program.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tidepost::testsupport {

// A /bin/sh script that starts Xvfb (-displayfd: it takes the number's lock
// before it answers, so runs side by side never share one; -noreset: by
// default the server starts over whenever its last client leaves, and a
// client connecting at that moment, as the window does while the
// accessibility bus launcher leaves, is refused), runs its
// arguments with DISPLAY set, and waits for the server to be gone before it
// ends, so the next run never meets a server still shutting down. Its exit
// status is the command's. Use: sh -c <script> sh <command> <args>...
const char* with_xvfb_script();

// What a windowed program under that display needs of its environment,
// whatever the caller's holds (for SpawnOptions::env): the X display, never
// a Wayland one; the accessibility bridge on (build machines and containers
// often switch it off with NO_AT_BRIDGE=1, and tests find the window's
// controls through it); no accessibility or X authority of the caller's own
// session; and the locale the tests read the page's texts in.
std::vector<std::pair<std::string, std::optional<std::string>>> window_environment();

}  // namespace tidepost::testsupport
