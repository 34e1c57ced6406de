// The day log of a test process: installed once, in a folder of its own that
// lives until the process ends (the logger is process-wide and the first
// install stays), so every test that reads the log reads the same folder.
#pragma once

#include <filesystem>

namespace tidepost::testsupport {

// Installs the day log on first call; the folder it writes to.
const std::filesystem::path& process_log_dir();

}  // namespace tidepost::testsupport
