// The rules that decide whether tried guidance judges mail more loosely
// than the active guidance, the looser results a new test run carries over
// from earlier runs at the same draft revision, and the test summary kept
// on the draft. Pure functions over JSON values.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::guidance::versions {

inline constexpr std::size_t kCarriedLimit = 20;
inline constexpr std::size_t kSummaryResults = 5;

// A member as a signed 64-bit whole number, or none.
std::optional<std::int64_t> whole(const nlohmann::json& object, const char* name);

// Why the `after` outcome is looser than `before` ({"actionType",
// "importance", "labels"}, null for a failed side): "handling:a->b" when
// mail that needed handling no longer does, then "importance:a->b" when
// the importance fell. None when either side is null.
std::vector<std::string> looser_reasons(const nlohmann::json& before, const nlohmann::json& after);

// The looser entries {"emailId", "subject", "looserReasons"} a summary
// carries at `revision`: its "looserCarried", then (with `include_results`)
// its looser "results"; one per e-mail, at most 20; none when the summary
// belongs to another revision.
nlohmann::json carried_looser(const nlohmann::json& summary, std::int64_t revision, bool include_results);

// {"looser", "tested", "looserCount", "failed", "testedRevision",
// "testedAt", "results"} of result entries at `revision`.
nlohmann::json summarize(const nlohmann::json& results, std::int64_t revision);

// Whether a result entry has at least one looser reason.
bool is_looser(const nlohmann::json& entry);

}  // namespace tidepost::guidance::versions
