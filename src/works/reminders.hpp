// Work reminders: the rows of the server table `work_reminders` that a
// work still to do with a due date should have. Plan and Compare are the
// pure core (the plans a work's due time, zone, hour and days give; what
// the existing rows need to match them); `sync_reminders` reads the inputs
// and writes the difference in a fixed order, `notify_assigned` adds the
// one-off nudge for a new owner and `resync_reminders` re-plans every open
// work of the space (`replan` runs that off the request that asked for it).
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace date { class time_zone; }

namespace tidepost::works {

struct ReminderPlan {
    std::string dedupe_key;
    std::int64_t remind_at = 0;  // milliseconds since the epoch, UTC
    std::int64_t days_before = 0;
    bool past = false;

    bool operator==(const ReminderPlan&) const = default;
};

struct ReminderDiff {
    std::vector<ReminderPlan> insert;
    std::vector<std::pair<std::string, ReminderPlan>> reactivate;
    std::vector<std::pair<std::string, ReminderPlan>> reschedule;
    std::vector<std::string> cancel;
    std::vector<std::string> keep;
};

// App id to its days before, kept by a caller for one batch.
using ReminderDays = std::map<std::string, std::vector<std::int64_t>>;

inline constexpr int kDefaultRemindHour = 9;

// The days before a work's app reminds on; none for a custom plug-in (asked apart).
std::vector<std::int64_t> app_days(const nlohmann::json& app_id);

// The plans of a work due at `due_ms`, earliest reminder first; none when
// the due time is off the calendar.
std::vector<ReminderPlan> plan_reminders(std::string_view work_id, std::int64_t due_ms, const date::time_zone& zone,
                                         int hour, const std::vector<std::int64_t>& days, std::int64_t now);

// What the existing rows need to match `plans`.
ReminderDiff compare_reminders(const std::vector<nlohmann::json>& rows, const std::vector<ReminderPlan>& plans);

// Brings the work's reminder rows in line with the work (a `works` row).
std::expected<void, api::http::ApiError> sync_reminders(const core::state::AppState& state,
                                                        const account::remote::Remote& remote,
                                                        const nlohmann::json& work, std::int64_t now,
                                                        ReminderDays& days);

// Queues the immediate reminder for a new owner; a failure is logged.
void notify_assigned(const account::remote::Remote& remote, const nlohmann::json& work, std::string_view owner);

// Re-plans every open work of the space (or of one app); failures are logged
// and a work that fails stops no other. What the plans share (the zone, the
// recipients' hours, the works' existing rows) is read for all works at
// once, in a few requests; a work whose part could not be read so reads
// its own.
void resync_reminders(const core::state::AppState& state, const account::remote::Remote& remote,
                      const std::optional<std::string>& app_id);
// How a re-plan of a space's works ended.
enum class Resynced {
    whole,    // every open work with a due date is in line
    partly,   // it went to the end, but the works could not be read or some failed
    stopped,  // told to stop: nothing written after that
};
// The same, asking `going` before each work and each write: once it
// answers false the re-plan stops and writes nothing more.
Resynced resync_reminders(const core::state::AppState& state, const account::remote::Remote& remote,
                          const std::optional<std::string>& app_id, const std::function<bool()>& going);

}  // namespace tidepost::works
