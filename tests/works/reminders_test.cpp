// Reminder planning as the program does it: the plans a due time, zone,
// hour and days give (the local due date, the day filter and order, the
// two-step conversion on a day the clocks change), and what existing rows
// need to match them.
#include "works/reminders.hpp"

#include "core/time_zone.hpp"
#include "core/util.hpp"

#include <gtest/gtest.h>

#include <date/tz.h>

namespace tidepost::works {
namespace {

using nlohmann::json;

std::int64_t ms(const char* text) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(core::util::parse_rfc3339(text)->time_since_epoch()).count();
}
std::string iso(std::int64_t at) {
    return core::util::iso_millis(std::chrono::system_clock::time_point(std::chrono::milliseconds(at)));
}
const date::time_zone& zone(const char* name) { return *core::time_zone::exact_time_zone(name); }

TEST(ReminderPlan, LocalDueDateAndTheDayList) {
    const auto due = ms("2026-03-10T16:30:00Z");  // 00:30 on 11 March in Shanghai
    auto plans = plan_reminders("W", due, zone("Asia/Shanghai"), 9, {1, 0}, 0);
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0].dedupe_key, "work:W:2026-03-11:1");
    EXPECT_EQ(iso(plans[0].remind_at), "2026-03-10T01:00:00.000Z");
    EXPECT_EQ(plans[1].dedupe_key, "work:W:2026-03-11:0");
    EXPECT_EQ(iso(plans[1].remind_at), "2026-03-11T01:00:00.000Z");

    auto cleaned = plan_reminders("W", due, zone("Asia/Shanghai"), 9, {0, 1, 1, 45, -31, -1}, ms("2026-03-11T01:00:00Z"));
    std::vector<std::int64_t> days;
    std::vector<bool> past;
    for (const auto& p : cleaned) days.push_back(p.days_before), past.push_back(p.past);
    EXPECT_EQ(days, (std::vector<std::int64_t>{1, 0, -1}));
    EXPECT_EQ(past, (std::vector<bool>{true, true, false}));  // remind-at equal to now is past
    EXPECT_EQ(cleaned[2].dedupe_key, "work:W:2026-03-11:-1");
}

TEST(ReminderPlan, TwoStepConversionOnAClockChangeDay) {
    // 8 March 2026: New York moves from EST to EDT at 02:00
    const auto due = ms("2026-03-08T20:00:00Z");
    EXPECT_EQ(iso(plan_reminders("W", due, zone("America/New_York"), 9, {0}, 0)[0].remind_at), "2026-03-08T13:00:00.000Z");
    EXPECT_EQ(iso(plan_reminders("W", due, zone("America/New_York"), 9, {1}, 0)[0].remind_at), "2026-03-07T14:00:00.000Z");
    // 02:00 does not exist that day: its first reading (07:00Z) already lies in summer time, whose
    // offset then places it at 06:00Z
    EXPECT_EQ(iso(plan_reminders("W", due, zone("America/New_York"), 2, {0}, 0)[0].remind_at), "2026-03-08T06:00:00.000Z");
}

TEST(ReminderPlan, DaysByApp) {
    EXPECT_EQ(app_days(json()), (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(app_days(json(3)), (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(app_days("bills"), (std::vector<std::int64_t>{3, 1, 0, -1}));
    EXPECT_EQ(app_days("trips"), (std::vector<std::int64_t>{1, 0}));
    EXPECT_TRUE(app_days("smart-inbox").empty());
    EXPECT_TRUE(app_days("us").empty());
}

TEST(ReminderCompare, RowsAgainstPlans) {
    auto plan = [](const char* key, const char* at, bool past = false) { return ReminderPlan{key, ms(at), 0, past}; };
    const std::vector<json> rows = {
        {{"id", "a"}, {"dedupe_key", "k1"}, {"status", "pending"}, {"remind_at", "2026-03-10T01:00:00.000Z"}},
        {{"id", "b"}, {"dedupe_key", "k2"}, {"status", "cancelled"}, {"remind_at", "2026-03-11T01:00:00Z"}},
        {{"id", "c"}, {"dedupe_key", "old"}, {"status", "pending"}, {"remind_at", "2026-03-09T01:00:00Z"}},
        {{"id", "d"}, {"dedupe_key", "k3"}, {"status", "pending"}, {"remind_at", "soon"}},
        {{"id", "n"}, {"dedupe_key", "old"}, {"status", "pending"}, {"nudge_no", 0}},
        {{"id", "e"}, {"dedupe_key", "k5"}, {"status", "cancelled"}, {"remind_at", "2026-03-01T01:00:00Z"}},
        {{"id", "f"}, {"dedupe_key", "k6"}, {"status", "pending"}, {"remind_at", "2026-03-01T01:00:00Z"}},
        {{"id", "g"}, {"dedupe_key", "k7"}, {"status", "sent"}, {"remind_at", "2026-03-01T01:00:00Z"}},
        {{"dedupe_key", "k8"}, {"status", "pending"}},  // no id: never cancelled
    };
    const auto diff = compare_reminders(
        rows, {plan("k1", "2026-03-10T01:00:00Z"), plan("k2", "2026-03-11T01:00:00Z"), plan("k3", "2026-03-12T01:00:00Z"),
               plan("k4", "2026-03-13T01:00:00Z"), plan("k5", "2026-03-02T01:00:00Z", true),
               plan("k6", "2026-03-02T01:00:00Z", true), plan("k7", "2026-03-20T01:00:00Z")});
    ASSERT_EQ(diff.insert.size(), 1u);
    EXPECT_EQ(diff.insert[0].dedupe_key, "k4");
    ASSERT_EQ(diff.reactivate.size(), 1u);
    EXPECT_EQ(diff.reactivate[0].first, "b");
    ASSERT_EQ(diff.reschedule.size(), 1u);  // the past k6 moves; the unreadable k3 does not
    EXPECT_EQ(diff.reschedule[0].first, "f");
    EXPECT_EQ(diff.cancel, (std::vector<std::string>{"c"}));
    EXPECT_EQ(diff.keep, (std::vector<std::string>{"a", "d", "f"}));
}

TEST(ReminderCompare, NoPlansCancelEveryPendingRow) {
    const std::vector<json> rows = {{{"id", "a"}, {"dedupe_key", "k1"}, {"status", "pending"}},
                                    {{"id", "b"}, {"dedupe_key", 7}, {"status", "pending"}},
                                    {{"id", "c"}, {"dedupe_key", "k2"}, {"status", "cancelled"}}};
    EXPECT_EQ(compare_reminders(rows, {}).cancel, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tidepost::works
