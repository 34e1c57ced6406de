// The local time as the crash records, the log bundle and the usage events
// write it; kept apart from the crash hook so that code without the hook's
// stack reading (the fuzz build) can use it too.
#include "diagnostics/crash.hpp"

#include <fmt/format.h>

#include <ctime>

namespace tidepost::diagnostics::crash {

std::string rfc3339_local(std::chrono::system_clock::time_point t, int digits) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(t);
    if (secs > t) secs -= seconds(1);
    auto ns = duration_cast<nanoseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (digits == 3) {
        out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns != 0) {
        if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1000 == 0) out += fmt::format(".{:06}", ns / 1000);
        else out += fmt::format(".{:09}", ns);
    }
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
    return out;
}

}  // namespace tidepost::diagnostics::crash
