// The one clock of handling and its neighbours: the undo window, the snooze
// end an undo restores, the batch's undo deadline, read marks and the alert
// levels' write times all read the time here, so tests can set it instead
// of waiting.
#pragma once

#include <chrono>
#include <string>

namespace tidepost::labels::handling {

using Time = std::chrono::system_clock::time_point;

// The system time, or the time a `FixedClock` set.
Time now();
// `now()` as UTC RFC 3339 with milliseconds and "Z".
std::string now_iso();

// Holds the clock at a chosen time while it lives (one at a time); the
// clock runs again when it goes.
class FixedClock {
public:
    explicit FixedClock(Time at);
    ~FixedClock();
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

    void set(Time at);
    void advance(std::chrono::milliseconds by);
};

}  // namespace tidepost::labels::handling
