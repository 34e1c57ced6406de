// The day log of a test process: installed once, in a folder of its own that
// lives until the process ends (the logger is process-wide and the first
// install stays), so every test that reads the log reads the same folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tidepost::testsupport {

// Installs the day log on first call; the folder it writes to.
const std::filesystem::path& process_log_dir();

// The day log from a point on: what a test logged, whatever the tests before
// it in the same process logged (installs the day log like the above).
class LogSince {
public:
    LogSince();
    // The lines written since this object was made.
    std::string text() const;

private:
    std::filesystem::path file_;
    std::uintmax_t start_ = 0;
};

}  // namespace tidepost::testsupport
