// The wall-clock times of the kit's host operation "tz", from the system's
// zone database: exact zone names only.
#include "works/kit/host.hpp"

#include "core/time_zone.hpp"

#include <date/tz.h>

namespace tidepost::works::kit {

std::optional<WallClock> zone_time(std::string_view name, std::int64_t at_ms) {
    const auto* zone = core::time_zone::exact_time_zone(name);
    if (!zone) return std::nullopt;
    try {
        const date::sys_time<std::chrono::milliseconds> at{std::chrono::milliseconds(at_ms)};
        const auto local = zone->to_local(at);
        const auto day = date::floor<date::days>(local);
        const date::year_month_day ymd{day};
        const date::hh_mm_ss<std::chrono::milliseconds> time{date::floor<std::chrono::milliseconds>(local - day)};
        return WallClock{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                         static_cast<unsigned>(ymd.day()), time.hours().count(), time.minutes().count(),
                         time.seconds().count()};
    } catch (const std::exception&) {
        return std::nullopt;  // the zone's data cannot be read
    }
}

}  // namespace tidepost::works::kit
