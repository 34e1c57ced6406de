// Counting a selection, per label and per triage reason, and the space's
// statistics, on the stand-in's feed views.
#include "inbox/counts.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace tidepost::inbox::counts {
namespace {

using nlohmann::json;
using query::InboxQuery;
using testing::feed_row;
using testing::label;
using namespace std::chrono;

// The expected numbers in these tests are totals over the rows seeded in SetUp plus whatever a
// test adds, so a new row here changes several of them at once.
class Counts : public ::testing::Test, public testing::World {
protected:
    // By label this gives bills on e1 and e3, tax on e2 and e3, and no label on e4. e5 is limited
    // to the viewer p-ann, and m1 is a merged mail, which counts only where merged mail is asked
    // for.
    void SetUp() override {
        testsupport::seed_feed(gw, {feed_row("e1", {{"ai_labels", {"bills"}}, {"labels_text", ",bills,"}}),
                                    feed_row("e2", {{"ai_labels", {"tax"}}, {"labels_text", ",tax,"}}),
                                    feed_row("e3", {{"ai_labels", {"bills", "tax"}}, {"labels_text", ",bills,tax,"}}),
                                    feed_row("e4", {{"labels_text", ",,"}}),
                                    feed_row("e5", {{"ai_labels", {"secret"}}, {"labels_text", ",secret,"},
                                                    {"label_viewers_text", ",p-ann,"}}),
                                    feed_row("m1", {{"is_merged_email", true}})});
    }
    // tax is a child of bills, so counting bills takes in tax as well. No row carries misc, which
    // makes it the zero case.
    std::vector<labels::catalog::Label> family{label("bills"), label("tax", "bills"), label("misc")};
};

TEST_F(Counts, ViewerHalvesAreSummed) {
    auto catalog = family;
    catalog.push_back(label("secret", std::nullopt, {"p-ann"}));
    auto q = InboxQuery::from_search("tab=todo");
    // The selection is split into two variants that are counted separately and added up, so they
    // must not overlap, or a mail would be counted twice.
    auto variants = filters::variants_for(q, remote.scope, catalog, true, true);
    ASSERT_EQ(variants.size(), 2u);
    // The last argument decides about merged mail: without it e1 to e5 give 5, with it m1 makes 6.
    EXPECT_EQ(count_variants(remote, q, catalog, variants, false).value(), 5u);
    EXPECT_EQ(count_variants(remote, q, catalog, variants, true).value(), 6u);
    // Two calls with two variants each make four requests. The total comes from the exact count
    // asked for in the Prefer header.
    EXPECT_EQ(reads("inbox_mail_workflow_label_feed").size(), 4u);
    EXPECT_EQ(reads("inbox_mail_workflow_label_feed")[0].header("Prefer"), "count=exact");
}

TEST_F(Counts, ALabelWithChildrenIsCountedOnceByTheServer) {
    auto q = InboxQuery::from_search("label=bills");
    auto variants = filters::variants_for(q, remote.scope, family, true, true);
    ASSERT_EQ(variants.size(), 2u);
    // e1, e2 and e3 match bills or its child. Adding up the two keys would give 2 + 2 = 4, because
    // e3 would count twice; the server call avoids that by matching both keys as one group.
    EXPECT_EQ(count_variants(remote, q, family, variants, false).value(), 3u);  // e3 carries both keys
    auto calls = gw.log_for(gw.table_path("rpc/count_inbox_label_facet_counts"));
    ASSERT_EQ(calls.size(), 1u);
    auto body = json::parse(calls[0].body);
    EXPECT_EQ(body["p_label_groups"], json::parse(R"([{"label":"bills","matchKeys":["bills","tax"]}])"));
    ASSERT_EQ(body["p_variants"].size(), 1u);  // both sets are the same without their label pair
    EXPECT_FALSE(body["p_variants"][0].contains("labels_text.like"));
    EXPECT_TRUE(reads("inbox_mail_workflow_feed").empty());

    // Only e4 has no label. m1 is left out here because merged mail is not asked for.
    auto none = InboxQuery::from_search("label=__none__");
    EXPECT_EQ(count_variants(remote, none, family, filters::variants_for(none, remote.scope, family, true, true), false).value(), 1u);
}

TEST_F(Counts, LabelCountsOrderedWithUntaggedLast) {
    auto catalog = family;
    // Visible only to p-bob, so it is missing from the result altogether, unlike misc, which is
    // listed with 0.
    catalog.push_back(label("hidden", std::nullopt, {"p-bob"}));
    // bills is 3 because it includes its child's mail, and e3 counts under both bills and tax. e5
    // carries a key that this catalogue lacks, yet it is not counted as untagged.
    auto counts = label_counts(remote, InboxQuery::from_search("tab=todo"), catalog).value();
    EXPECT_EQ(counts.dump(), R"([{"count":3,"label":"bills"},{"count":2,"label":"tax"},{"count":1,"label":"__none__"},)"
                             R"({"count":0,"label":"misc"}])");

    // Clears the requests of the first count, so the checks at the end see only those of the
    // second.
    gw.clear_log();
    auto ids = InboxQuery::from_search("ids=00000000-0000-4000-8000-000000000001,00000000-0000-4000-8000-000000000002");
    gw.seed("inbox_mail_workflow_feed", {feed_row("00000000-0000-4000-8000-000000000001", {{"ai_labels", {"tax"}}}),
                                         feed_row("00000000-0000-4000-8000-000000000002")});
    // A selection by ids is counted locally from a single read of the feed, without the server
    // function. The tax mail counts for its parent too, giving three counts of 1; among equal
    // counts the untagged entry comes last.
    auto local = label_counts(remote, ids, catalog).value();
    EXPECT_EQ(local.dump(), R"([{"count":1,"label":"bills"},{"count":1,"label":"tax"},{"count":1,"label":"__none__"},)"
                            R"({"count":0,"label":"misc"}])");
    EXPECT_EQ(reads("inbox_mail_workflow_feed").size(), 1u);
    EXPECT_TRUE(gw.log_for(gw.table_path("rpc/count_inbox_label_facet_counts")).empty());
}

TEST_F(Counts, ReasonCountsOnlyOnThePlainTriagingTab) {
    // Outside the triaging tab the answer is fixed and empty, and the gateway is not asked at all.
    EXPECT_EQ(reason_counts(remote, InboxQuery::from_search("tab=todo"), family)->dump(), R"({"reasonCounts":[],"suggestedTotal":0})");
    EXPECT_EQ(gw.request_count(), 0u);
    gw.seed("inbox_mail_workflow_feed",
            {feed_row("t1", {{"effective_display_state", "triaging"}, {"processing_status", "completed"}, {"action_type", "fyi"},
                             {"importance", "low"}}),
             feed_row("t2", {{"effective_display_state", "triaging"}, {"processing_status", "ignored"}}),
             feed_row("t3", {{"effective_display_state", "triaging"}, {"processing_status", "completed"}})});
    // The chosen reason does not narrow the list: all four reasons come back in a fixed order,
    // with zeros kept, and 1 + 2 covers the three seeded mails. Only suggestedTotal depends on it,
    // being 0 with a reason set and 1 without.
    auto failed = reason_counts(remote, InboxQuery::from_search("tab=triaging&reason=failed"), family).value();
    EXPECT_EQ(failed["reasonCounts"].dump(),
              R"([{"count":1,"key":"suggested","label":"AI 建议无需处理"},{"count":2,"key":"needs_human","label":"需要人判断"},)"
              R"({"count":0,"key":"analyzing","label":"等 AI 分析"},{"count":0,"key":"failed","label":"AI 初筛失败"}])");
    EXPECT_EQ(failed["suggestedTotal"], 0);
    EXPECT_EQ(reason_counts(remote, InboxQuery::from_search("tab=triaging"), family).value()["suggestedTotal"], 1);
}

TEST_F(Counts, StatisticsAndTheWeekStart) {
    // 2024-05-06 is a Monday, 2024-05-12 a Sunday (Shanghai days)
    const auto monday = sys_days(2024y / 5 / 6) + hours(3);
    // Weeks start on Monday at local midnight. Shanghai is eight hours ahead of UTC, so Monday the
    // 6th at 00:00 is Sunday the 5th at 16:00 UTC.
    EXPECT_EQ(week_start("Asia/Shanghai", monday), "2024-05-05T16:00:00.000Z");
    // Sunday the 12th still belongs to the week that began on the 6th; a week starting on Sunday
    // would give a different answer here.
    EXPECT_EQ(week_start("Asia/Shanghai", sys_days(2024y / 5 / 12) + hours(3)), "2024-05-05T16:00:00.000Z");
    // The first mail arrives at 09:00 Shanghai time on the 6th and counts as new today although it
    // is merged. The second was done at 08:00 that day, eight hours into the week, and counts for
    // weekDone although it had no run.
    gw.seed("inbox_mail_workflow_feed", {feed_row("new", {{"received_at", "2024-05-06T01:00:00.000Z"}, {"is_merged_email", true}}),
                                         feed_row("w", {{"effective_display_state", "done"}, {"has_run", false},
                                                        {"state_changed_at", "2024-05-06T00:00:00.000Z"}})});
    auto s = stats(remote, family, "Asia/Shanghai", monday).value();
    EXPECT_EQ(s.dump(), R"({"archived":0,"mine":0,"overdue":0,"timeZone":"Asia/Shanghai","todayNew":1,"todo":5,"triaging":0,)"
                        R"("unassigned":0,"weekDone":1})");
}

TEST_F(Counts, TodaysMailAcrossOffsets) {
    // one mail received 2024-05-06 01:00 UTC; "today" is the zone's own day at the time of asking
    gw.seed("inbox_mail_workflow_feed", {feed_row("new", {{"received_at", "2024-05-06T01:00:00.000Z"}})});
    // Gives a UTC time on the 6th, whatever zone the case asks about.
    const auto at = [](int hour, int minute) { return sys_days(2024y / 5 / 6) + hours(hour) + minutes(minute); };
    struct Case {
        const char* zone;
        std::chrono::system_clock::time_point now;
        int today_new;
    };
    // What decides is where the zone's midnight falls in UTC. At 16:30 Shanghai's day has begun at
    // 16:00, and at 04:30 New York's has begun at 04:00, both after the mail's 01:00, so it no
    // longer counts. Kolkata's day began at 18:30 UTC on the 5th, a half-hour offset that rounding
    // to whole hours would get wrong.
    for (const auto& c : {Case{"Asia/Shanghai", at(3, 0), 1},      // 11:00 on the 6th
                          Case{"Asia/Shanghai", at(16, 30), 0},    // 00:30 on the 7th: a new day in Shanghai
                          Case{"UTC", at(16, 30), 1},              // still the 6th in UTC
                          Case{"America/New_York", at(3, 0), 1},   // 23:00 on the 5th, the mail at 21:00
                          Case{"America/New_York", at(4, 30), 0},  // 00:30 on the 6th
                          Case{"Asia/Kolkata", at(3, 0), 1}}) {    // 08:30 on the 6th, the mail at 06:30
        auto s = stats(remote, family, c.zone, c.now).value();
        EXPECT_EQ(s["todayNew"], c.today_new) << c.zone;
        // The zone is returned just as it was passed in.
        EXPECT_EQ(s["timeZone"], c.zone);
    }
}

}  // namespace
}  // namespace tidepost::inbox::counts
