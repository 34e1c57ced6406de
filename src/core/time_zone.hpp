// Reading an IANA time-zone name as the settings pages send it: the exact
// name, or else the same name in other ASCII letter case. Lives at the
// bottom because the alert levels and the works pages both check zones.
#pragma once

#include <string_view>

namespace date { class time_zone; }

namespace tidepost::core::time_zone {

// The zone named exactly `name` (same letters and case, links included; a
// name not in the database's list, such as a path, finds none). Never throws.
const date::time_zone* exact_time_zone(std::string_view name);

// The zone named exactly `name` (links included); else the first zone of the
// database's zone list whose name equals `name` with ASCII letters compared
// without case; else none (nullptr). Never throws.
const date::time_zone* parse_time_zone(std::string_view name);

}  // namespace tidepost::core::time_zone
