// Child processes for tests that run the real program: start one with extra
// environment and its output in files, signal it, wait for its end with a
// time limit, and poll for something it is expected to produce. A child
// that is still running when its `Process` goes is killed and reaped, and it
// is killed too when the test process dies.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tidepost::testsupport {

struct SpawnOptions {
    // Set (value) or remove (nullopt) variables of the test's own environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Where the child's standard output and error go; empty: /dev/null.
    // One path for both: they share the file.
    std::filesystem::path stdout_file;
    std::filesystem::path stderr_file;
    // What the child gets when the thread that started it ends (SIGTERM
    // lets a server stop its own children).
    int death_signal = SIGKILL;
};

class Process {
public:
    // Starts argv[0] (a path) with the arguments after it; throws when it
    // cannot be started.
    static Process spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

    Process(Process&& o) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    ~Process();

    // Sends `sig`; false when the child has ended already.
    bool signal(int sig);
    // The exit status (128 + signal number when killed by a signal), or
    // nothing when it has not ended within `timeout`.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    bool running();
    pid_t pid() const { return pid_; }

private:
    explicit Process(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A child that is asked to stop (SIGTERM, then up to 10 seconds) when it
// goes, so a server child can stop its own children.
struct Stopped {
    Process proc;
    ~Stopped();
};

// Calls `done` every `step` until it answers true or `timeout` has passed;
// its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// The first line a child writes to `file` (an address line), once it is
// there; throws when none comes within `timeout`.
std::string first_line(const std::filesystem::path& file, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The program under test: build/tidepost of this build folder.
std::filesystem::path program_path();

}  // namespace tidepost::testsupport
