/*
 * Supplies the shell script that gives a command its own X server, and the environment to go with
 * it.
 */
#include "support/display.hpp"

namespace tidepost::testsupport {

const char* with_xvfb_script() {
    // The server writes its display number through descriptor 3 into a temporary file. The loop
    // ends once that file has content, the server has died, or 600 tries of 0.1 s, about a minute,
    // have passed.
    return R"sh(
number="$(mktemp)" || exit 1
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1024x900x24 3>"$number" &
server=$!
tries=0
while [ ! -s "$number" ] && kill -0 "$server" 2>/dev/null && [ "$tries" -lt 600 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
display="$(cat "$number")"
rm -f "$number"
if [ -z "$display" ]; then
  echo "Xvfb did not start" >&2
  kill "$server" 2>/dev/null
  exit 1
fi
DISPLAY=":$display" "$@"
status=$?
kill "$server"
wait "$server"
exit "$status"
)sh";
}

std::vector<std::pair<std::string, std::optional<std::string>>> window_environment() {
    return {
        {"GDK_BACKEND", "x11"},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"XAUTHORITY", std::nullopt},
        {"NO_AT_BRIDGE", std::nullopt},
        {"GTK_A11Y", std::nullopt},
        {"AT_SPI_BUS_ADDRESS", std::nullopt},
        {"LANGUAGE", std::nullopt},
        {"LC_ALL", std::nullopt},
        {"LC_MESSAGES", std::nullopt},
        {"LANG", "C.UTF-8"},
    };
}

}  // namespace tidepost::testsupport
