// The handling timeline of one e-mail: its arrival followed by the server's
// handling events (state moves, stages, actions), each given a kind, a
// Chinese one-line title and the display name of who acted, newest first.
#pragma once

#include "account/remote.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <vector>

namespace tidepost::inbox::timeline {

// The entries {"id", "at", "kind", "actor", "actorType", "title", "detail"}
// of the shaped `item` and its `events` (as read, newest first).
std::vector<nlohmann::json> timeline(const nlohmann::json& item, const std::vector<nlohmann::json>& events,
                                     const std::vector<labels::catalog::Label>& catalog,
                                     const account::remote::Scope& scope);

// Sorts `values` by their member `key` read as RFC 3339, newest first,
// stable; values whose member is missing or does not parse go last, in the
// order they had.
void newest_first(std::vector<nlohmann::json>& values, const char* key);

}  // namespace tidepost::inbox::timeline
