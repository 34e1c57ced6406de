// Batches of untagged e-mail ids against the gateway stand-in: the page
// size, the done rule over one and two filter sets, the label narrowed to
// untagged mail whatever the query names, the cursor, and a query text
// that begins with "?".
#include "inbox/untagged.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace tidepost::inbox::untagged {
namespace {

using nlohmann::json;
using testing::feed_row;
using Rows = std::vector<json>;

// Makes ids for the half-open range from..to. Adding 100 keeps the numbers at three digits, so
// text order equals numeric order.
Rows id_rows(int from, int to) {
    Rows out;
    for (int i = from; i < to; ++i) out.push_back({{"email_id", "id-" + std::to_string(100 + i)}});
    return out;
}

// A batch is done when each read returned fewer rows than the limit and the union fits within it.
// Ranges 0–9 and 6–14 share four ids and unite to exactly 15, so nothing is cut. Ranges 0–11 and
// 10–18 unite to 19, four are cut, and done is false although both reads were short.
TEST(InboxUntagged, DoneOnlyWhenEveryReadWasShortAndNothingCut) {
    struct Case {
        std::string name;
        std::vector<Rows> results;
        std::size_t kept;
        bool done;
    };
    // Three good rows plus one numeric id and one row with no id: the last two are dropped without
    // failing the batch.
    Rows with_junk = id_rows(0, 3);
    with_junk.push_back({{"email_id", 7}});
    with_junk.push_back(json::object());
    const Case cases[] = {
        {"no set", {}, 0, true},
        {"one full read", {id_rows(0, 15)}, 15, false},
        {"one short read", {id_rows(0, 7)}, 7, true},
        {"10 + 9, four shared", {id_rows(0, 10), id_rows(6, 15)}, 15, true},
        {"12 + 9, two shared", {id_rows(0, 12), id_rows(10, 19)}, 15, false},
        {"rows without a text id", {with_junk}, 3, true},
    };
    for (const auto& c : cases) {
        const auto b = batch_of(c.results, 15);
        EXPECT_EQ(b.ids.size(), c.kept) << c.name;
        EXPECT_EQ(b.done, c.done) << c.name;
        // Sorting is checked first because adjacent_find sees only neighbouring duplicates;
        // together the two checks mean strictly ascending ids.
        EXPECT_TRUE(std::is_sorted(b.ids.begin(), b.ids.end())) << c.name;
        EXPECT_EQ(std::adjacent_find(b.ids.begin(), b.ids.end()), b.ids.end()) << c.name;
    }
    // The cut keeps the smallest ids. The last one serves as the next cursor, so keeping larger
    // ids instead would skip mail for good.
    EXPECT_EQ(batch_of({id_rows(0, 12), id_rows(10, 19)}, 15).ids.back(), "id-114");
}

// Seeds five open untagged mails, one tagged "work", and one untagged mail already done. An
// untagged row stores its labels as ",,".
class Untagged : public ::testing::Test {
protected:
    testing::World w;
    void SetUp() override {
        std::vector<json> rows;
        for (int i = 1; i <= 5; ++i) rows.push_back(feed_row("u" + std::to_string(i), {{"labels_text", ",,"}}));
        rows.push_back(feed_row("w1", {{"labels_text", ",work,"}, {"ai_labels", {"work"}}}));
        rows.push_back(feed_row("u0-done", {{"labels_text", ",,"}, {"effective_display_state", "done"}}));
        // Makes a text search match on the id, so "q=u" finds the u rows and not w1.
        for (auto& r : rows) r["thread_search_text"] = r["email_id"];
        testsupport::seed_feed(w.gw, rows);
    }
    // A failed read is recorded as a test failure and becomes an empty batch, so the test
    // continues without dereferencing an error.
    Batch batch(std::string_view text, std::optional<std::string> cursor, std::uint64_t n) {
        auto b = untagged_ids(w.remote, text, cursor, n);
        EXPECT_TRUE(b) << (b ? "" : b.error().message);
        return b ? *b : Batch{};
    }
    // Call this only after a batch has read the feed, since back() needs a non-empty list.
    testsupport::Logged last_read() { return w.reads("inbox_mail_workflow_feed").back(); }
};

// The requested size is held between 1 and 100: 0 becomes 1, 500 becomes 100, and 15 passes
// unchanged.
TEST_F(Untagged, PageSizeOfTheRequest) {
    for (auto [asked, limit] : std::vector<std::pair<std::uint64_t, std::string>>{{0, "1"}, {15, "15"}, {500, "100"}}) {
        batch("tab=all", std::nullopt, asked);
        EXPECT_EQ(last_read().param("limit"), limit) << asked;
        EXPECT_EQ(last_read().param("select"), "email_id");
        EXPECT_EQ(last_read().param("order"), "email_id.asc");
    }
}

// The query's "work" label is replaced, so w1 stays out of the batches. The cursor is exclusive:
// after "u1" the next batch starts at "u2".
TEST_F(Untagged, LabelNarrowedToUntaggedAndCursorWalksOn) {
    auto b = batch("tab=all&label=work", std::nullopt, 2);
    EXPECT_EQ(b.ids, (std::vector<std::string>{"u0-done", "u1"}));
    EXPECT_FALSE(b.done);
    EXPECT_EQ(last_read().param("labels_text.eq"), ",,");
    EXPECT_FALSE(last_read().param("email_id.gt"));
    b = batch("tab=all&label=work", b.ids.back(), 2);
    EXPECT_EQ(b.ids, (std::vector<std::string>{"u2", "u3"}));
    EXPECT_EQ(last_read().param("email_id.gt"), "u1");
    b = batch("tab=all&label=work", b.ids.back(), 2);
    EXPECT_EQ(b.ids, (std::vector<std::string>{"u4", "u5"}));
    EXPECT_FALSE(b.done);  // a full read may have more behind it
    // Six matching mails read in twos end on a full batch, so it takes one more, empty read to
    // report done.
    b = batch("tab=all&label=work", b.ids.back(), 2);
    EXPECT_TRUE(b.ids.empty());
    EXPECT_TRUE(b.done);
    EXPECT_EQ(batch("tab=all", "u3", 15).ids, (std::vector<std::string>{"u4", "u5"}));
}

TEST_F(Untagged, QueryTextReadLikeThePage) {
    // "done" selects done and cancelled mail only
    EXPECT_EQ(batch("tab=done", std::nullopt, 15).ids, (std::vector<std::string>{"u0-done"}));
    // a leading "?" hides the first key: the default tab "todo" applies
    EXPECT_EQ(batch("?tab=done", std::nullopt, 15).ids, (std::vector<std::string>{"u1", "u2", "u3", "u4", "u5"}));
    // a search spans every state
    EXPECT_EQ(batch("tab=done&q=u", std::nullopt, 15).ids.size(), 6u);
}

// With a members-only label in the team, the read moves to the label feed and is made twice. Mail
// u6, which lists p-ann among its label viewers, must join the five open ones.
TEST_F(Untagged, MembersOnlyLabelsReadTwoSetsAndUnite) {
    w.gw.seed("email_labels", {{{"id", "l1"}, {"key", "secret"}, {"name", "Secret"}, {"organization_id", "org-1"},
                                {"team_id", "team-1"}, {"visibility", "members"}, {"visible_profile_ids", {"p-ann"}}}});
    testsupport::seed_feed(w.gw, {feed_row("u6", {{"labels_text", ",,"}, {"label_viewers_text", ",p-ann,"}})});
    // Clearing the log makes the count of two below cover this batch alone.
    w.gw.clear_log();
    auto b = batch("tab=todo", std::nullopt, 15);
    EXPECT_EQ(b.ids, (std::vector<std::string>{"u1", "u2", "u3", "u4", "u5", "u6"}));
    EXPECT_TRUE(b.done);
    EXPECT_EQ(w.reads("inbox_mail_workflow_label_feed").size(), 2u);

    // A failing read must fail the whole batch with 502. Returning what the other read found would
    // look like a complete answer.
    w.gw.inject(testsupport::Fault::status(w.gw.table_path("inbox_mail_workflow_label_feed"), 500, {{"message", "x"}}));
    auto failed = untagged_ids(w.remote, "tab=todo", std::nullopt, 15);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 502);
}

}  // namespace
}  // namespace tidepost::inbox::untagged
