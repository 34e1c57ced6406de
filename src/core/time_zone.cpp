#include "core/time_zone.hpp"

#include "core/util.hpp"

#include <date/tz.h>

namespace tidepost::core::time_zone {

const date::time_zone* exact_time_zone(std::string_view name) {
    try {
        const auto& db = date::get_tzdb();
        for (const auto& z : db.zones)
            if (z.name() == name) return &z;
#if !USE_OS_TZDB
        for (const auto& l : db.links)
            if (l.name() == name) return db.locate_zone(l.target());
#endif
    } catch (const std::exception&) {
        // no zone database on this system: no name can be read
    }
    return nullptr;
}

const date::time_zone* parse_time_zone(std::string_view name) {
    if (const auto* zone = exact_time_zone(name)) return zone;
    try {
        const auto& db = date::get_tzdb();
        for (const auto& z : db.zones)
            if (util::ascii_iequal(z.name(), name)) return &z;
    } catch (const std::exception&) {
        // no zone database on this system: no name can be read
    }
    return nullptr;
}

}  // namespace tidepost::core::time_zone
