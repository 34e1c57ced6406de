// The day log: every component logs through `core::logging::write`. Each message
// goes to standard error and, once `init` has run, to the file of the local
// date ("YYYY-MM-DD.log") in the log folder, stamped with the time of day.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::core::logging {

// Creates the folder, deletes day files 30 or more days old and installs the
// logger (the first install wins). Failures go to standard error only.
void init(const std::filesystem::path& dir);

// Logs one message (waits for the logger's lock).
void write(std::string_view message);
template <class... Args>
void write(fmt::format_string<Args...> f, Args&&... args) {
    write(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}

// Like `write` but never waits for the lock: for the fatal-error handler.
void write_now(std::string_view message);

// The day file of `date` in `dir`.
std::filesystem::path file_path(const std::filesystem::path& dir, std::chrono::year_month_day date);

// Day files of `dir` (name "YYYY-MM-DD.log"), ascending by date then path.
std::vector<std::pair<std::chrono::year_month_day, std::filesystem::path>> files(const std::filesystem::path& dir);

// Deletes the day files of `dir` dated 30 or more days before `today`.
void remove_old(const std::filesystem::path& dir, std::chrono::year_month_day today);

// The last `max_bytes` of today's file, starting at a whole line when cut.
std::string tail_today(std::size_t max_bytes);

// The installed log folder, or empty when logging is not set up.
std::filesystem::path dir();

// Today's local date.
std::chrono::year_month_day local_today();

}  // namespace tidepost::core::logging
