// How fast wrong passwords may be tried on one locked attachment. Each try
// starts a reader process, so after a few wrong passwords in a row the
// next try waits, a little longer each time; while it waits no reader
// starts and the attachment's server row is not written again. A right
// password, or ten minutes without a try, starts the count afresh. Other
// attachments are not affected. Kept in memory for the running program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tidepost::attachments::unlock_tries {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr int kFreeTries = 5;                      // wrong tries before the first wait
inline constexpr std::chrono::seconds kFirstWait{5};      // doubled with every wrong try after it
inline constexpr std::chrono::seconds kLongestWait{60};
inline constexpr std::chrono::minutes kQuiet{10};         // no try for this long: the count starts afresh

class Tries {
public:
    explicit Tries(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

    // Whether a try of `key` may run now.
    struct Turn {
        enum class Kind { Go, Wait, Busy } kind;
        std::int64_t seconds = 0;  // for Wait: how long still, rounded up
    };
    // Go: the try runs and must end with `wrong`, `right` or `done`. Busy:
    // another try of the same attachment is running.
    Turn begin(const std::string& key);
    // The password was wrong. True for the first wrong try of a run: only
    // then is the server row marked.
    bool wrong(const std::string& key);
    // The password opened the file: the count starts afresh.
    void right(const std::string& key);
    // The try ended otherwise (the reader could not run, the file failed).
    void done(const std::string& key);

    // Where the time comes from (tests move it on).
    void set_clock(Clock clock);

private:
    struct Run {
        int wrong = 0;
        bool running = false;
        std::chrono::steady_clock::time_point last{}, until{};
    };
    void forget_quiet(std::chrono::steady_clock::time_point now);

    Clock clock_;
    std::mutex mu_;
    std::unordered_map<std::string, Run> runs_;
};

// The program's own.
Tries& tries();

}  // namespace tidepost::attachments::unlock_tries
