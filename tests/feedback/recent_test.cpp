// Loading the recent mail of the space for a trial: pages of 500, newest
// first, at most four of them, and "capped" exactly when the fourth came
// back full.
#include "feedback/sampling.hpp"

#include "screening/world.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace tidepost::feedback {
namespace {

using nlohmann::json;
using screening::testing::kOrg;
using screening::testing::kTeam;

// Row i is i + 1 seconds old, so r00000 is the newest and ids rise with age. Passing from
// continues the series with older rows: recent_rows(2, 1999) adds r01999 and r02000.
std::vector<json> recent_rows(int n, int from = 0) {
    std::vector<json> rows;
    const auto now = std::chrono::system_clock::now();
    for (int i = from; i < from + n; ++i)
        rows.push_back({{"id", fmt::format("r{:05}", i)},
                        {"organization_id", kOrg},
                        {"team_id", kTeam},
                        {"subject", "周报"},
                        {"sender_address", "a@acme.example"},
                        {"received_at", core::util::iso_millis(now - std::chrono::seconds(i + 1))},
                        {"handling_state", "open"},
                        {"state_actor_type", "ai"},
                        {"ai_labels", json::array()}});
    return rows;
}

// Reports no work for any id, for tests that look only at the paging.
const WorksLookup kNoWorks = [](const std::vector<std::string>&) { return std::map<std::string, WorkInfo>(); };

TEST(FeedbackRecent, FourPagesAtMostAndCappedOnlyWhenTheLastIsFull) {
    screening::testing::World world;
    // 1999 rows fill three pages and leave 499 for the fourth, one short of full, so the load is
    // not capped.
    world.gw.seed("email_messages", recent_rows(1999));
    auto remote = world.remote();
    auto short_of = load_recent(remote, std::nullopt, kNoWorks);
    ASSERT_TRUE(short_of) << short_of.error().message;
    EXPECT_EQ(short_of->records.size(), 1999u);
    EXPECT_FALSE(short_of->capped);
    EXPECT_EQ(short_of->records.front().id, "r00000") << "newest first";

    // Now there are 2001 rows. Four full pages take 2000 and the oldest one stays unread. The log
    // is cleared so that the page count below leaves out the first load.
    world.gw.seed("email_messages", recent_rows(2, 1999));
    world.gw.clear_log();
    // All seeded rows are "open", so asking for that state does not lower the count.
    auto full = load_recent(remote, std::vector<std::string>{"open"}, kNoWorks);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->records.size(), 2000u);
    EXPECT_TRUE(full->capped);
    std::size_t pages = 0;
    for (const auto& l : world.gw.log())
        if (l.path.ends_with("/email_messages")) {
            ++pages;
            EXPECT_EQ(l.param("limit"), "500");
            EXPECT_EQ(l.param("state_actor_type.eq"), "ai");
        }
    EXPECT_EQ(pages, 4u);
}

TEST(FeedbackRecent, HiddenMailIsLeftOutAndWorksAreLookedUpOnce) {
    screening::testing::World world;
    // The label is visible only to someone else, so the mail carrying it, r00001, must drop out
    // before the works are looked up.
    world.label("secret", "机密", {{"visibility", "members"}, {"visible_profile_ids", {"someone-else"}}});
    auto rows = recent_rows(3);
    rows[1]["ai_labels"] = {"secret"};
    world.gw.seed("email_messages", rows);
    int lookups = 0;
    // The lookup gets all remaining ids in one call. It answers for r00002 alone, and the mail
    // missing from its map must end up without a work.
    auto got = load_recent(world.remote(), std::nullopt, [&](const std::vector<std::string>& ids) {
        ++lookups;
        EXPECT_EQ(ids, (std::vector<std::string>{"r00000", "r00002"}));
        return std::map<std::string, WorkInfo>{{"r00002", WorkInfo{"todo", std::nullopt, 1, false}}};
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(lookups, 1);
    ASSERT_EQ(got->records.size(), 2u);
    EXPECT_FALSE(got->records[0].work);
    EXPECT_TRUE(got->records[1].work);
}

TEST(FeedbackRecent, ARowShiftedIntoTheNextPageIsKeptOnceWithItsLaterValues) {
    // A mail arriving between two page reads pushes the first page's last
    // row to the head of the second: it is kept once, at its first place,
    // with what the second read said of it.
    screening::testing::World world;
    world.gw.seed("email_messages", recent_rows(700));
    bool arrived = false;
    // The rule serves as a hook that runs while a page is being read. The offset test comes first,
    // so arrived stays false until the second page, and std::exchange lets the insertion happen
    // once.
    world.gw.row_rule("email_messages", [&](const testsupport::Logged& request) {
        if (request.param("offset") == "500" && !std::exchange(arrived, true)) {
            auto fresh = recent_rows(1).front();
            fresh["id"] = "fresh";
            // Stamped with the present time, the new row sorts ahead of the others and moves each
            // down one place: r00499 goes from index 499 to 500, the start of the second page.
            fresh["received_at"] = core::util::iso_millis(std::chrono::system_clock::now());
            world.gw.seed("email_messages", {fresh});
            world.gw.update("email_messages", [](std::vector<json>& rows) {
                for (auto& r : rows)
                    if (r["id"] == "r00499") r["subject"] = "周报 补发";
            });
        }
        // The returned test admits each row, so the rule filters nothing.
        return testsupport::Gateway::RowTest([](const json&) { return true; });
    });
    auto got = load_recent(world.remote(), std::nullopt, kNoWorks);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(arrived) << "the second page was read";
    // The second page brings 201 of the 701 rows. With the first 500 that makes 701 reads, and
    // r00499 counted once leaves 700.
    ASSERT_EQ(got->records.size(), 700u);
    std::set<std::string> ids;
    for (const auto& r : got->records) EXPECT_TRUE(ids.insert(r.id).second) << r.id << " twice";
    EXPECT_EQ(got->records[499].id, "r00499");
    EXPECT_EQ(got->records[499].subject, "周报 补发");
    EXPECT_EQ(got->records[500].id, "r00500");
    EXPECT_FALSE(ids.contains("fresh")) << "the newcomer came after the first page was read";
    EXPECT_FALSE(got->capped);
}

}  // namespace
}  // namespace tidepost::feedback
