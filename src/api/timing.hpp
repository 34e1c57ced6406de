// Optional request timing for finding slow local API requests. The switch
// is the presence of "TIDEPOST_TIMING" at the first question; with it off,
// every call here costs one flag test. Heavier handlers carry a `Steps`
// and log one "[TIMING]" line with the duration of each of their steps.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::api::timing {

using Millis = unsigned __int128;
using Clock = std::chrono::steady_clock;

// True when "TIDEPOST_TIMING" existed (any value, the empty one included)
// at the first call; the answer never changes afterwards.
bool enabled();

// Whole milliseconds from `from` to `to` (0 when `to` is earlier).
Millis millis_between(Clock::time_point from, Clock::time_point to);
Millis millis_since(Clock::time_point from);

// Decimal text of a millisecond count.
std::string millis_text(Millis ms);

// The steps of one timed handler call. `mark` and `time` may be called from
// several threads at once. The "[TIMING]" line is logged when it is let go.
class Steps {
public:
    // `name` must outlive the value (a fixed text of the program).
    explicit Steps(std::string_view name) : Steps(name, enabled()) {}
    // With an explicit switch (for callers that decide themselves).
    Steps(std::string_view name, bool on);
    ~Steps();
    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;

    // Closes the current step: "label ms", with the sub-steps timed since
    // the last mark in "（a ms / b ms）".
    void mark(std::string_view label);

    // Runs `work` and, with timing on, records "label ms" as a sub-step.
    template <class F>
    auto time(std::string_view label, F&& work) -> decltype(work()) {
        if (!on_) return work();
        struct Record {
            Steps* self;
            std::string_view label;
            Clock::time_point t0 = Clock::now();
            ~Record() { self->add_sub(label, millis_since(t0)); }
        } record{this, label};
        return work();
    }

    // The line that would be logged now ("[TIMING] name total ms：steps").
    std::string line() const;

private:
    void add_sub(std::string_view label, Millis ms);

    bool on_;
    std::string_view name_;
    Clock::time_point start_;
    mutable std::mutex mu_;
    std::vector<std::string> steps_;
    std::vector<std::string> subs_;
    Clock::time_point last_;
};

}  // namespace tidepost::api::timing
