// Label statistics (counted here over a recent window, or by the server
// over the whole feed) and the newest e-mails of one label: the parameter
// readings, the server reads made, the caps, and visibility.
#include "labels/stats.hpp"

#include "core/util.hpp"
#include "labels/writes_fixture.hpp"

namespace tidepost::labels::stats {
namespace {

using nlohmann::json;

// Counts mail per label and lists the newest mail of one label, checking the answers together with
// the queries sent to the gateway. By default the counts come from recent e-mail rows read and
// tallied here; the scope "all" hands the counting to a server function. The listing reads the
// workflow feed by a pattern on the label key and then leaves out mail that carries a label hidden
// from the caller. The parameter readers are tested on bare requests built by this helper, without
// a server.
api::http::Req with(std::map<std::string, std::string> query) {
    api::http::Req r;
    r.method = "GET";
    r.query_params = std::move(query);
    return r;
}

TEST(LabelStatsParams, Days) {
    // The whole text must be a number with at most one sign, so "7d" and "+-3" give the default of
    // 30, as do zero and negatives. 400 is lowered to 365, but a number too large to read falls
    // back to 30, not to the upper limit.
    const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
        {std::nullopt, 30}, {"", 30},  {"0", 30},   {"-5", 30},  {"7d", 30},   {"+", 30},  {"99999999999999999999", 30},
        {"400", 365},       {"+10", 10}, {" 12 ", 12}, {"365", 365}, {"1", 1}, {"--3", 30}, {"+-3", 30},
    };
    for (const auto& [text, want] : cases) {
        std::map<std::string, std::string> q;
        // Leaving the key out keeps an absent parameter apart from an empty one.
        if (text) q["days"] = *text;
        EXPECT_EQ(days_param(with(q)), want) << text.value_or("<absent>");
    }
}

TEST(LabelStatsParams, Limit) {
    // Out-of-range numbers are treated differently from days: 0 is raised to 1 and 100 lowered to
    // 50, while -3 counts as unreadable and gives 20.
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {std::nullopt, 20}, {"0", 1}, {"100", 50}, {"-3", 20}, {"abc", 20}, {"+7", 7}, {"+", 20}, {"99999999999999999999999", 20},
    };
    for (const auto& [text, want] : cases) {
        std::map<std::string, std::string> q;
        if (text) q["limit"] = *text;
        EXPECT_EQ(limit_param(with(q)), want) << text.value_or("<absent>");
    }
}

TEST(LabelStatsParams, WindowStart) {
    // A fixed "now" makes the result exact: 30 days before 31 March is 1 March, with the time kept
    // to the millisecond.
    auto now = *core::util::parse_rfc3339("2025-03-31T08:15:30.250Z");
    EXPECT_EQ(since(30, now), "2025-03-01T08:15:30.250Z");
}

class Stats : public LabelWrites {
protected:
    api::http::Result stats(std::map<std::string, std::string> q) { return stats::stats(state, with(std::move(q)), &remote); }
    api::http::Result emails(std::map<std::string, std::string> q) { return stats::emails(state, with(std::move(q)), &remote); }
    std::string recent() const { return core::util::now_iso(); }
    // Needs at least one logged read of the table, since back() on an empty list is undefined.
    testsupport::Logged last_read(const std::string& table) const { return gw.log_for(gw.table_path(table)).back(); }
};

TEST_F(Stats, DaysModeCountsEachLabelItself) {
    label("c_top");
    label("c_kid", {{"parent_id", "id-c_top"}, {"enabled", false}});
    members_only("c_secret", {"someone"});
    // Only e1 and e2 are scanned; e3 is too old and e4 is deleted. c_kid is counted twice although
    // disabled, and adds nothing to its parent c_top. c_unknown has no label row and is left out,
    // while the hidden c_secret is still counted in this mode.
    email("e1", {"c_kid", "c_unknown"}, {{"received_at", recent()}});
    email("e2", {"c_secret", "c_kid"}, {{"received_at", recent()}});
    email("e3", {"c_top"}, {{"received_at", "2001-01-01T00:00:00.000Z"}});
    email("e4", {"c_top"}, {{"received_at", recent()}, {"deleted_at", recent()}});
    // Only the exact lower-case "all" switches modes; an empty scope and "ALL" stay with the
    // window of days.
    for (const auto& scope : {"", "ALL"}) {
        auto r = stats({{"scope", scope}, {"days", "7"}});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->as_json()->value,
                  json({{"days", 7}, {"scanned", 2}, {"capped", false}, {"counts", {{"c_top", 0}, {"c_kid", 2}, {"c_secret", 1}}}}));
    }
    const auto read = last_read("email_messages");
    EXPECT_EQ(read.param("select"), "ai_labels");
    // With the newest rows first, the limit of 5000 cuts off the oldest mail.
    EXPECT_EQ(read.param("limit"), "5000");
    EXPECT_EQ(read.param("order"), "received_at.desc");
    EXPECT_EQ(read.param("deleted_at.is"), "null");
    EXPECT_TRUE(read.param("received_at.gte"));
}

TEST_F(Stats, DaysModeIsCappedAtFiveThousandRows) {
    label("c_a");
    std::vector<json> rows;
    // One row more than the cap is the smallest amount that must be reported as capped.
    for (int i = 0; i < 5001; ++i)
        rows.push_back({{"id", fmt::format("e{}", i)}, {"organization_id", kOrg}, {"team_id", kTeam}, {"ai_labels", {"c_a"}},
                        {"received_at", recent()}});
    gw.seed("email_messages", rows);
    auto r = stats({});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_json()->value["scanned"], 5000);
    EXPECT_EQ(r->as_json()->value["capped"], true);
    EXPECT_EQ(r->as_json()->value["counts"]["c_a"], 5000);
}

TEST_F(Stats, TheWholeFeedIsCountedByTheServerForVisibleLabels) {
    label("c_a");
    members_only("c_secret", {"someone"});
    members_only("c_mine", {"me"});
    // Mail from 2001 still counts, as this mode has no window. c_secret is neither sent nor
    // returned, while c_mine is restricted but open to "me" and appears with zero.
    email("e1", {"c_a"}, {{"received_at", "2001-01-01T00:00:00.000Z"}});
    auto r = stats({{"scope", "all"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->as_json()->value, json({{"scope", "all"}, {"scanned", nullptr}, {"capped", false}, {"counts", {{"c_a", 1}, {"c_mine", 0}}}}));
    auto sent = json::parse(last_read("rpc/count_inbox_label_facet_counts").body);
    EXPECT_EQ(sent["p_variants"], json::array({{{"organization_id.eq", kOrg}, {"team_id.eq", kTeam}}}));
    EXPECT_EQ(sent["p_label_groups"], json::array({{{"label", "c_a"}, {"matchKeys", {"c_a"}}}, {{"label", "c_mine"}, {"matchKeys", {"c_mine"}}}}));
}

TEST_F(Stats, EmailsOfALabelSkipHiddenOnesAndStopAtTheLimit) {
    label("c_a");
    members_only("c_secret", {"someone"});
    for (int i = 0; i < 30; ++i) {
        // Odd e-mails also carry the hidden label and are left out. Of 30 matches 15 remain, fewer
        // than the limit of 20, and e28 comes first because e29 is hidden. The total still says
        // 30.
        json keys = i % 2 ? json({"c_a", "c_secret"}) : json({"c_a"});
        email(fmt::format("e{:02}", i), keys, {{"received_at", fmt::format("2030-01-01T00:00:{:02}.000Z", i)}, {"subject", "s"}});
    }
    auto r = emails({{"key", " c_a "}, {"limit", "20"}, {"scope", "all"}});
    ASSERT_TRUE(r) << r.error().message;
    const auto& v = r->as_json()->value;
    EXPECT_EQ(v["key"], "c_a");
    EXPECT_EQ(v["total"], 30);
    EXPECT_EQ(v["truncated"], true);
    EXPECT_EQ(v["scope"], "all");
    EXPECT_FALSE(v.contains("days"));
    ASSERT_EQ(v["emails"].size(), 15u);
    EXPECT_EQ(v["emails"][0]["id"], "e28") << "newest first";
    const auto read = last_read("inbox_mail_workflow_feed");
    // More rows are read than asked for, as hidden ones drop out afterwards: 100 for a limit of
    // 20, and 200 further down, where the limit of 100 is first lowered to 50.
    EXPECT_EQ(read.param("limit"), "100");
    // The commas on both sides tie the pattern to a whole key, so "c_a" is not found inside
    // "c_ab".
    EXPECT_EQ(read.param("labels_text.like"), "%,c_a,%");
    EXPECT_FALSE(read.param("received_at.gte"));

    auto days = emails({{"key", "c_a"}, {"limit", "100"}});
    ASSERT_TRUE(days);
    EXPECT_EQ(days->as_json()->value["days"], 30);
    EXPECT_EQ(last_read("inbox_mail_workflow_feed").param("limit"), "200");
    EXPECT_TRUE(last_read("inbox_mail_workflow_feed").param("received_at.gte"));
}

TEST_F(Stats, EmailsItemsAndKeysWithPatternCharacters) {
    label("a%b\\c,d");
    email("e1", json::array(), {{"received_at", recent()}, {"subject", "  "}, {"sender_name", ""}, {"sender_address", "x@y.z"}});
    auto r = emails({{"key", "a%b\\c,d"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->as_json()->value["key"], "a%b\\c,d");
    // The percent sign, backslash and comma would change the meaning of the pattern and are taken
    // out of it, while the answer keeps the key as given.
    EXPECT_EQ(last_read("inbox_mail_workflow_feed").param("labels_text.like"), "%,abcd,%");

    label("c_plain");
    email("e2", {"c_plain"}, {{"received_at", recent()}, {"subject", " Hi "}, {"sender_name", "Ann"}, {"sender_address", "a@b.c"}});
    // Received in 2001, so it is listed only because the request below asks for the scope "all".
    // It shows both fallbacks: a fixed text for a blank subject and the address for an empty
    // sender name.
    email("e3", {"c_plain"}, {{"received_at", "2001-01-01T00:00:00.000Z"}, {"subject", "  "}, {"sender_name", ""}, {"sender_address", "x@y.z"}});
    auto items = emails({{"key", "c_plain"}, {"scope", "all"}});
    ASSERT_TRUE(items);
    EXPECT_EQ(items->as_json()->value["emails"],
              json::array({{{"id", "e2"}, {"subject", "Hi"}, {"sender", "Ann"}, {"receivedAt", gw.rows("email_messages")[1]["received_at"]}, {"labels", {"c_plain"}}},
                           {{"id", "e3"}, {"subject", "（无主题）"}, {"sender", "x@y.z"}, {"receivedAt", "2001-01-01T00:00:00.000Z"}, {"labels", {"c_plain"}}}}));

    auto missing = emails({{"key", "  "}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 400);
    EXPECT_EQ(missing.error().message, "缺少分类");
    auto unknown = emails({{"key", "c_zz"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().status, 404);
    EXPECT_EQ(unknown.error().message, "这个分类不存在或你看不到");
}

}  // namespace
}  // namespace tidepost::labels::stats
