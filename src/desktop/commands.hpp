// The desktop commands: the page calls one of nineteen names with a JSON
// object of named arguments and gets one JSON value back or one failure
// text. The argument rules are checked here for both shells before a
// command runs; the shells also pass the page's calls of their own
// built-in operations through `builtin`, which applies the permission table.
#pragma once

#include "core/platform/shell.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::desktop::commands {

// The nineteen command names, in table order.
const std::vector<std::string>& names();

// The argument error for `args` of command `name`, or nothing when they
// keep its rules (text arguments are JSON strings, booleans JSON booleans,
// "entry" an object; optional ones may be missing or null).
std::optional<std::string> check_args(const std::string& name, const nlohmann::json& args);

// The command handler: false for a name that is not a command (the shell
// answers that itself); otherwise the call is answered through its resolver
// exactly once (inline before returning, or later from a task).
bool handle(const std::shared_ptr<core::platform::Shell>& app, core::platform::CommandCall call);

// A call of one of the shell's built-in operations ("plugin:group|name"):
// checked against the permission table for the window and page; answered
// here. False when `call.name` is no built-in operation.
bool builtin(core::platform::CommandCall& call, const std::string& window_label, bool local_page);

// The shell's failure for a name that is no command.
std::string unknown_command(const std::string& name);

// Runs one command call of the program's own page the same way in every
// shell: a built-in operation of the shell (for the window `window_label`),
// else a command of the program (`command`), else it is answered with the
// unknown-command failure.
void dispatch(core::platform::CommandCall call, const std::string& window_label,
              const std::function<bool(core::platform::CommandCall)>& command);

}  // namespace tidepost::desktop::commands
