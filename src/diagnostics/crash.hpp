// Crash records: when code on any thread hits a fatal error (an exception
// that escapes a thread, a handler or the program, or an explicit panic),
// and when the page reports a crash of its own, one JSON record with what
// happened, where, on which thread, the backtrace and the tail of today's
// log is kept in the "crashes" folder until the uploader sends it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

namespace tidepost::diagnostics::crash {

// One fatal error as the hook sees it.
struct Failure {
    std::string message;
    std::string location;   // "file:line:column"
    std::string backtrace;  // one frame per line
};
using Hook = std::function<void(const Failure&)>;

// Installs `hook` as the process-wide fatal-error hook and gives back the
// one installed before (empty at start).
Hook set_hook(Hook hook);
// Runs the installed hook on the calling thread (the failing one).
void report(const Failure& f);

// The calling thread's backtrace, frames below the caller's `skip` ones.
std::string capture_backtrace(int skip = 0);
// "file:line:column" of the first frame of the backtrace outside the
// runtime and this module; "?:0:0" when none is known.
std::string location_of_caller(int skip = 0);

// The failure of the exception being handled (call inside a catch block):
// the place it was thrown and the stack at that moment, recorded when it
// was thrown; the calling place when that is unknown.
Failure current_failure(std::string message);

// A fatal error raised on purpose (an impossible state): reports it through
// the hook with the caller's location, then throws std::logic_error.
[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// Creates the folder and installs the recorder in front of the previous
// hook; also routes escaped thread exceptions and std::terminate to it, and
// installs handlers for fatal signals (segmentation fault, bus error,
// abort, illegal instruction, arithmetic fault) that leave a raw record in
// the folder before the signal takes its course. Raw records of an earlier
// run are turned into records first. When the folder cannot be created:
// logs and installs nothing.
void install(const std::filesystem::path& folder);

// Turns the raw records a fatal signal left in `folder` into records (the
// raw addresses resolved against this program when it is the same build)
// and removes them.
void adopt_fatal_records(const std::filesystem::path& folder);

// The crash folder once `install` succeeded.
std::optional<std::filesystem::path> crash_dir();

// Writes one record unless one with the same kind, location and message
// was saved in this run. Failures are only logged.
void save(const std::filesystem::path& folder, const std::string& kind, const std::string& thread,
          const std::string& message, const std::string& location, const std::string& backtrace);

// The record files of `folder`, oldest first.
std::vector<std::filesystem::path> pending(const std::filesystem::path& folder);

// The first `n` code points of `text`.
std::string clip(const std::string& text, std::size_t n);

// The page's own error report (the command "ui_report").
void ui_report(const std::string& level, const std::string& source, const std::string& message,
               const std::optional<std::string>& stack, const std::optional<std::string>& route);

// The uploader's wake-up: set by `save`, waited on by the uploader. The
// flag is set without the lock (a failing thread may not wait for it), so
// a notification can be missed; the waiter looks at the flag again at
// least every `kWakeCheck`.
struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> flag{false};
};
inline constexpr std::chrono::milliseconds kWakeCheck{1000};
Wake& wake();
// Starts the uploader's next pass now: a record was saved, or someone
// signed in (records wait while nobody is). Never blocks.
void wake_uploader();
// Waits for a wake-up or `timeout`, whichever comes first, and consumes
// the wake-up; true when woken.
bool wait(std::chrono::milliseconds timeout);

// The local time as RFC 3339 with offset and 0, 3, 6 or 9 fraction digits
// (as few as needed); with `digits` 3 always the milliseconds.
std::string rfc3339_local(std::chrono::system_clock::time_point t, int digits = 0);

}  // namespace tidepost::diagnostics::crash
