// The team's shared store of the last workflow suggestion per label (the
// server table `mail_workflow_suggestions`, one row per team and label):
// reading the row, judging its age, and writing it so that desktops writing
// at once end with one row. Failures here never fail a request: a failed
// read is a miss and a failed write only goes to the log.
#pragma once

#include "account/remote.hpp"
#include "workflows/suggest/record.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::workflows::suggest {

// How long a stored suggestion may be answered again.
inline constexpr std::chrono::seconds kCacheLifetime{604800};

// The row of the caller's team for `label_key` ({"id", "fingerprint",
// "suggestion", "reply", "replies", "updated_at"}), or none (also after a
// failed read, which is logged).
std::optional<nlohmann::json> read_cache(const account::remote::Remote& remote, std::string_view label_key);

// Whether `updated_at` is an RFC 3339 time at most seven days before `now`
// (a later time is fresh too).
bool cache_fresh(const nlohmann::json& updated_at, std::chrono::system_clock::time_point now);

// Stores the suggestion as the row of the caller's team for `label_key`:
// update, else insert, else (another desktop inserted meanwhile) update
// once more. Failures are logged only.
void write_cache(const account::remote::Remote& remote, std::string_view label_key, std::string_view fingerprint,
                 const Suggestion& suggestion, std::string_view reply, const std::vector<std::string>& replies);

}  // namespace tidepost::workflows::suggest
