// Parsing the inbox query leniently (every bad key takes its default), the
// local day starts of the inbox's date filters and the organisation's zone.
#include "inbox/query.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace tidepost::inbox::query {
namespace {

using namespace std::chrono;
using testing::World;

// Joins n distinct, well-formed ids with commas and leaves none at the end. The counter fills the
// first and last groups in hex, and the 36 characters of an id with their terminator fit in the 40
// of buf.
std::string uuids(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", i, i);
        out += (i ? "," : "") + std::string(buf);
    }
    return out;
}

TEST(InboxQuery, DefaultsAndTheTabs) {
    auto none = InboxQuery::from_search("");
    EXPECT_EQ(none.tab, "todo");
    EXPECT_EQ(none.search, "");
    EXPECT_EQ(none.offset, 0u);
    EXPECT_EQ(none.limit, 50u);
    EXPECT_EQ(none.time_zone, "Asia/Shanghai");
    EXPECT_FALSE(none.important || none.failed || none.archived || none.deadline_sort || none.owner);

    struct Case { const char* search; const char* tab; std::optional<std::string> owner; };
    for (const auto& c : std::vector<Case>{{"tab=mine", "todo", "me"},
                                           {"tab=mine&owner=u1", "todo", "u1"},
                                           {"tab=Mine", "todo", std::nullopt},
                                           {"tab=weird", "todo", std::nullopt},
                                           {"tab=all", "all", std::nullopt},
                                           {"tab=done&tab=todo", "todo", std::nullopt},
                                           {"tab=%20no_action%20", "no_action", std::nullopt}}) {
        auto q = InboxQuery::from_search(c.search);
        EXPECT_EQ(q.tab, c.tab) << c.search;
        EXPECT_EQ(q.owner, c.owner) << c.search;
    }
}

TEST(InboxQuery, SearchTextIdsAndFlags) {
    EXPECT_EQ(InboxQuery::from_search("q=%20%2050%25_OFF%5C%20").search, "50off");
    EXPECT_EQ(InboxQuery::from_search("q=two+words").search, "two words");
    EXPECT_EQ(InboxQuery::from_search("q=ΟΔΟΣ+ΚΑΙ+İstanbul").search, "οδος και i̇stanbul") << "full lower-casing, final sigma";
    // The cap counts characters, not bytes: 100 characters are cut to 80, and at three UTF-8 bytes
    // each that is 240 bytes with no character split. The second lookup passed to from_params
    // stands for the numbers and hands back each default.
    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "邮";
    auto long_q = InboxQuery::from_params([&](std::string_view k) { return k == "q" ? std::optional(cjk) : std::nullopt; },
                                          [](std::string_view, std::uint64_t d) { return d; });
    EXPECT_EQ(long_q.search.size(), 80u * 3);

    EXPECT_EQ(InboxQuery::from_search("ids=" + uuids(600)).ids.size(), 500u);
    // Entries are trimmed and keep their letter case; the ones that are not ids drop out without
    // costing the valid one its place.
    const std::string one = "0000000a-0000-4000-8000-00000000000A";
    EXPECT_EQ(InboxQuery::from_search("ids=abc,%20" + one + "%20,x,,").ids, std::vector<std::string>{one});
    // Braced and unhyphenated spellings are refused, so an id has to come in the plain hyphenated
    // form.
    EXPECT_TRUE(InboxQuery::from_search("ids={0000000a-0000-4000-8000-00000000000a},0000000a000040008000000000000000a").ids.empty());

    EXPECT_FALSE(InboxQuery::from_search("important=true&archived=yes").important);
    EXPECT_TRUE(InboxQuery::from_search("important=1&archived=1").archived);
    EXPECT_FALSE(InboxQuery::from_search("reason=Failed").reason);
    EXPECT_EQ(InboxQuery::from_search("reason=failed").reason, "failed");
    EXPECT_TRUE(InboxQuery::from_search("filter=failed&sort=deadline").deadline_sort);
    EXPECT_FALSE(InboxQuery::from_search("sort=Deadline").deadline_sort);
    EXPECT_EQ(InboxQuery::from_search("?tab=all").tab, "todo");  // the "?" belongs to the key
}

TEST(InboxQuery, NumbersAndDates) {
    // A number outside the range is clamped to 10 or 500, but text that is no unsigned number
    // gives the default: -5 becomes 50, not 10. A leading plus is accepted when digits follow it.
    struct Case { const char* text; std::uint64_t limit; };
    for (const auto& c : std::vector<Case>{{"0", 10}, {"9", 10}, {"10", 10}, {"499", 499}, {"100000", 500}, {"abc", 50},
                                           {"-5", 50}, {"%2B", 50}, {"%2B20", 20}})
        EXPECT_EQ(InboxQuery::from_search(std::string("limit=") + c.text).limit, c.limit) << c.text;
    // The last value is 2^64, one more than the type holds: it falls back to 0 instead of wrapping
    // or saturating, while 2^64 - 1 below is still accepted.
    for (const char* bad : {"-1", "1e3", "18446744073709551616"})
        EXPECT_EQ(InboxQuery::from_search(std::string("offset=") + bad).offset, 0u) << bad;
    EXPECT_EQ(InboxQuery::from_search("offset=18446744073709551615").offset, UINT64_MAX);

    // A date must exist in the calendar, so 30 February is refused and 29 February passes in the
    // leap year 2024. Month and day may have one digit; a two-digit year is refused.
    EXPECT_FALSE(InboxQuery::from_search("from=2024-02-30").from);
    EXPECT_EQ(InboxQuery::from_search("from=2024-02-29").from, 2024y / 2 / 29);
    EXPECT_EQ(InboxQuery::from_search("to=2024-3-5").to, 2024y / 3 / 5);
    EXPECT_FALSE(InboxQuery::from_search("to=24-03-05").to);
}

// The last argument is a number of days added to the date. Shanghai is eight hours ahead of UTC,
// so its 10 March starts at 16:00Z on the 9th, and one day later at 16:00Z on the 10th.
TEST(DayStart, FirstInstantOfTheLocalDay) {
    EXPECT_EQ(zoned_day_start("Asia/Shanghai", 2024y / 3 / 10, 0), "2024-03-09T16:00:00.000Z");
    EXPECT_EQ(zoned_day_start("Asia/Shanghai", 2024y / 3 / 10, 1), "2024-03-10T16:00:00.000Z");
    // clocks jump from 00:00 to 01:00: the day begins where the gap ends,
    // whatever the time now
    EXPECT_EQ(zoned_day_start("America/Santiago", 2024y / 9 / 8, 0), "2024-09-08T04:00:00.000Z");
    EXPECT_EQ(zoned_day_start("America/Santiago", 2024y / 9 / 7, 1), "2024-09-08T04:00:00.000Z");
    // midnight happens twice: the earlier one
    EXPECT_EQ(zoned_day_start("America/Havana", 2024y / 11 / 3, 0), "2024-11-03T04:00:00.000Z");
    // 16:00Z is exactly midnight in Shanghai, and that instant already belongs to the new day.
    EXPECT_EQ(local_today("Asia/Shanghai", sys_days(2024y / 3 / 9) + hours(16)), 2024y / 3 / 10);
}

TEST(OrganizationZone, ReadOnceInFiveMinutesAndFallsBack) {
    World w;
    w.gw.seed("organizations", {{{"id", "org-1"}, {"timezone", "Europe/Berlin"}}});
    EXPECT_EQ(organization_time_zone(w.remote).value(), "Europe/Berlin");
    EXPECT_EQ(organization_time_zone(w.remote).value(), "Europe/Berlin");
    ASSERT_EQ(w.reads("organizations").size(), 1u);
    EXPECT_EQ(w.reads("organizations")[0].param("id.eq"), "org-1");

    // An unknown zone name, a null and a number each give the default zone as a success, not an
    // error.
    for (const nlohmann::json& zone : {nlohmann::json("Mars/Olympus"), nlohmann::json(), nlohmann::json(8)}) {
        World other;
        other.gw.seed("organizations", {{{"id", "org-1"}, {"timezone", zone}}});
        EXPECT_EQ(organization_time_zone(other.remote).value(), "Asia/Shanghai") << zone;
    }
    // The gateway's 500 comes out as 502. No zone is seeded here, so the later success with the
    // default shows that the organisation was asked again.
    World failing;
    failing.gw.inject(testsupport::Fault::status(failing.gw.table_path("organizations"), 500, {{"message", "x"}}));
    EXPECT_EQ(organization_time_zone(failing.remote).error().status, 502);
    EXPECT_EQ(organization_time_zone(failing.remote).value(), "Asia/Shanghai");  // the failure was not remembered
}

}  // namespace
}  // namespace tidepost::inbox::query
