// Reading one page of the feed: one set paged by the server, several read at
// once and united, sorted and paged here; and the inbox order itself.
#include "inbox/feed.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tidepost::inbox::feed {
namespace {

using nlohmann::json;
using query::InboxQuery;
using testing::feed_row;
using testing::World;

// The time is taken as json, not as text, so that a case can also pass null, a number or
// unreadable text.
json row(std::string id, json at) { return {{"email_id", std::move(id)}, {"conversation_sort_at", std::move(at)}}; }

// A negative result of compare_feed means that the first row comes earlier in the list. The last
// argument picks the order: false compares by time, true by the deadline key.
TEST(FeedOrder, NewestFirstThenGreaterId) {
    auto lt = [](const json& a, const json& b) { return compare_feed(a, b, false) < 0; };
    EXPECT_TRUE(lt(row("a", "2024-05-02T00:00:00Z"), row("b", "2024-05-01T00:00:00Z")));
    // the same instant written with two offsets: the id decides
    EXPECT_TRUE(lt(row("b", "2024-05-01T08:00:00+08:00"), row("a", "2024-05-01T00:00:00Z")));
    EXPECT_TRUE(lt(row("a", "2024-05-01T00:00:00Z"), json{{"email_id", "z"}}));  // a valid time before a missing one
    EXPECT_TRUE(lt(row("a", "zz"), row("b", "aa")));                           // unparsed: greater text first
    // A null pointer gives an object without the key at all, which is how a row with no deadline
    // is written here.
    auto deadline = [](const char* k) { return k ? json{{"mail_workflow_deadline_sort_key", k}} : json::object(); };
    // A missing deadline key sorts before a present one, the opposite of the time order above,
    // where the row with a missing time comes last.
    EXPECT_TRUE(compare_feed(deadline(nullptr), deadline("1"), true) < 0);
    EXPECT_TRUE(compare_feed(deadline("2"), deadline("2"), true) == 0);
}

// The order must be a strict weak ordering (what a sort relies on), also
// with unreadable times beside readable ones in mixed offsets.
TEST(FeedOrder, StrictWeakOrderingOnRandomRows) {
    // The fixed seed repeats the same draws on each run, so a triple that fails can be met again.
    std::mt19937 rng(7);
    // Text order and time order disagree here on purpose. The first two entries are both midnight
    // UTC, the third is 23:00 UTC of the day before, and the fourth, though dated April 30, is
    // 00:30 UTC on May 1. The rest mix a half second, broken text, an empty text, null and a
    // number.
    const std::vector<json> times = {"2024-05-01T08:00:00+08:00", "2024-05-01T00:00:00Z", "2024-05-01T01:00:00+02:00",
                                     "2024-04-30T23:30:00-01:00", "2024-05-01T00:00:00.5Z", "garbage", "2024-13-01",
                                     "", nullptr, 42, "2024-05-01", "Z"};
    std::vector<json> rows;
    // Four ids and twelve times make 48 different rows, so 60 draws must repeat some of them and
    // the checks also meet fully equal rows.
    for (int i = 0; i < 60; ++i) rows.push_back(row(std::string(1, char('a' + rng() % 4)), times[rng() % times.size()]));
    auto lt = [](const json& a, const json& b) { return compare_feed(a, b, false) < 0; };
    // Two rows are equivalent when neither comes before the other. A sort needs this relation to
    // carry over from pair to pair as well, which the ordering of distinct rows alone would not
    // show.
    auto eq = [&](const json& a, const json& b) { return !lt(a, b) && !lt(b, a); };
    for (const auto& a : rows) {
        EXPECT_FALSE(lt(a, a));
        for (const auto& b : rows) {
            EXPECT_FALSE(lt(a, b) && lt(b, a));
            for (const auto& c : rows) {
                // All 60 x 60 x 60 triples are tried. Comparing some pairs by instant and others
                // by text could form a cycle, and only a check over three rows finds that.
                if (lt(a, b) && lt(b, c)) { EXPECT_TRUE(lt(a, c)) << a << b << c; }
                if (eq(a, b) && eq(b, c)) { EXPECT_TRUE(eq(a, c)) << a << b << c; }
            }
        }
    }
}

// GoogleTest builds a new object for each case, so each one starts with its own gateway, its own
// log and the 200 rows seeded in SetUp.
class Fetch : public ::testing::Test, public World {
protected:
    void SetUp() override {
        // the cases mark their rows in two text columns of the feed
        std::vector<json> rows;
        // Rows e000 to e199 lie one minute apart, from 00:00 to 03:19, so a higher number is a
        // newer row and the expected place of a row can be worked out: e199 is at 0, and e(199 -
        // n) is at n.
        for (int i = 0; i < 200; ++i) {
            char id[8], at[32];
            std::snprintf(id, sizeof id, "e%03d", i);
            std::snprintf(at, sizeof at, "2024-05-01T%02d:%02d:00.000Z", i / 60, i % 60);
            rows.push_back(feed_row(id, {{"conversation_sort_at", at}, {"state_reason", i % 2 ? "odd" : "even"}}));
        }
        gw.seed("inbox_mail_workflow_feed", rows);
    }
    // The even and the odd set split the seeded rows into two halves of 100 with no row in common.
    filters::FilterSet only(const char* kind) { return {{"team_id.eq", "team-1"}, {"state_reason.eq", kind}}; }
};

TEST_F(Fetch, OneSetIsPagedByTheServer) {
    auto q = InboxQuery::from_search("offset=100&limit=50");
    auto page = fetch_feed(remote, {{{"team_id.eq", "team-1"}}}, q, "email_id");
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->size(), 50u);
    // Newest first puts e199 at position 0, so position 100 holds e099.
    EXPECT_EQ((*page)[0]["email_id"], "e099");
    auto sent = reads("inbox_mail_workflow_feed");
    ASSERT_EQ(sent.size(), 1u);
    // With a single set the limit and offset go to the server unchanged, and the answer is already
    // the page.
    EXPECT_EQ(sent[0].param("limit"), "50");
    EXPECT_EQ(sent[0].param("offset"), "100");
    EXPECT_EQ(sent[0].param("order"), "conversation_sort_at.desc");
}

TEST_F(Fetch, SetsAreUnitedOrderedAndPagedHere) {
    auto q = InboxQuery::from_search("offset=100&limit=50");
    // The third set holds only rows that the first two also return. If e150 were counted twice,
    // each later row would move down one place and the page would start at e100 instead of e099.
    auto page = fetch_feed(remote, {only("even"), only("odd"), {{"team_id.eq", "team-1"}, {"email_id.in", "e150,e001"}}}, q, "email_id");
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "e%03d", static_cast<int>(99 - i));  // rows 101..150 of the united order
        EXPECT_EQ((*page)[i]["email_id"], id);
    }
    auto sent = reads("inbox_mail_workflow_feed");
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& s : sent) {
        // Each set is read for offset plus limit, 100 + 50 rows, because the first 150 rows of the
        // union could all come from one set.
        EXPECT_EQ(s.param("limit"), "150");
        // An offset sent along would skip rows in each set before the union, and the page would
        // then be cut from the wrong list.
        EXPECT_FALSE(s.param("offset"));
    }
    // With no sets there is nothing to read: the answer is an empty page, not an error, and the
    // count of reads below stays at three.
    EXPECT_TRUE(fetch_feed(remote, {}, q, "email_id")->empty());
    EXPECT_EQ(reads("inbox_mail_workflow_feed").size(), 3u);
}

TEST_F(Fetch, RepeatsKeepTheEarlierSetsRowAndDeadlineOrder) {
    // The mark "dl" keeps these rows apart from the even and odd ones of SetUp. Row d1 matches
    // both sets of the query below, yet must appear once.
    gw.seed("inbox_mail_workflow_feed", {feed_row("d1", {{"state_reason", "dl"}, {"mail_workflow_deadline_sort_key", "2"}, {"ai_summary", "first"}}),
                                         feed_row("d2", {{"state_reason", "dl"}}),
                                         feed_row("d3", {{"state_reason", "dl"}, {"mail_workflow_deadline_sort_key", "1"}})});
    gw.seed("other_view", {});
    auto q = InboxQuery::from_search("sort=deadline&limit=10");
    auto page = fetch_feed(remote, {only("dl"), {{"team_id.eq", "team-1"}, {"email_id.in", "d1"}}}, q, "email_id,ai_summary");
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->size(), 3u);
    EXPECT_EQ((*page)[0]["email_id"], "d2");  // no key first
    EXPECT_EQ((*page)[1]["email_id"], "d3");
    EXPECT_EQ((*page)[2]["ai_summary"], "first");
    // The caller did not ask for the deadline column, but the rows are sorted here after the read,
    // so the sort key has to be added to the select.
    EXPECT_EQ(reads("inbox_mail_workflow_feed")[0].param("select"), "email_id,ai_summary,mail_workflow_deadline_sort_key");
    EXPECT_EQ(reads("inbox_mail_workflow_feed")[0].param("order"), "mail_workflow_deadline_sort_key.asc");
}

TEST_F(Fetch, FirstFailingSetIsTheAnswer) {
    // Only the second set filters on label_viewers_text, which sends it to the label view. The
    // first set reads the plain feed and succeeds, so the error must come from the second and no
    // partial page is returned.
    gw.inject(testsupport::Fault::status(gw.table_path("inbox_mail_workflow_label_feed"), 401, {{"message", "x"}}));
    auto page = fetch_feed(remote, {only("odd"), {{"label_viewers_text.is", "null"}}}, InboxQuery::from_search(""), "email_id");
    ASSERT_FALSE(page);
    // The gateway's 401 reaches the caller as 403.
    EXPECT_EQ(page.error().status, 403);
}

}  // namespace
}  // namespace tidepost::inbox::feed
