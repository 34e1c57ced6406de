// A display and a session bus of a test's own: the X server (Xvfb) on a
// display number it finds free itself, for tests of the windowed program.
#pragma once

namespace tidepost::testsupport {

// A /bin/sh script that starts Xvfb (-displayfd: it takes the number's lock
// before it answers, so runs side by side never share one), runs its
// arguments with DISPLAY set, and waits for the server to be gone before it
// ends, so the next run never meets a server still shutting down. Its exit
// status is the command's. Use: sh -c <script> sh <command> <args>...
const char* with_xvfb_script();

}  // namespace tidepost::testsupport
