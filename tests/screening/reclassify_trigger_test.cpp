// Recording a reclassification request: the sorted, bounded unions of the
// job row, merging into a team's existing row, the cases that record
// nothing, and the one processing wake-up five seconds later (on a
// recording schedule instead of the runtime's timer).
#include "screening/reclassify/trigger.hpp"

#include "server/zentrel.hpp"
#include "support/api_state.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::screening::reclassify {
namespace {

using nlohmann::json;

TEST(ReclassifyUnion, SortedWithoutRepeatsAndBounded) {
    // `stored` is the raw column text, which may be damaged, while `want` is the parsed result.
    struct Case {
        std::string stored;
        std::vector<std::string> added;
        std::size_t max;
        json want;
    };
    // The bound is applied after sorting, to old and new entries alike: "d" and "c" stored, "b"
    // and "a" added and a limit of 3 give a, b, c, so the stored "d" is dropped. An empty result
    // is written json::array() because {} would be null.
    const Case cases[] = {
        {R"(["b","a"])", {"c", "", "a"}, 200, {"a", "b", "c"}},
        {"not json", {"x"}, 200, {"x"}},
        {R"(["a", 5])", {"z"}, 200, {"z"}},  // not a list of texts: starts empty
        {R"({"a": 1})", {}, 200, json::array()},
        {"[]", {" ", "B", "a"}, 200, {" ", "B", "a"}},  // blanks count, bytes order
        {R"(["d","c"])", {"b", "a"}, 3, {"a", "b", "c"}},  // the smallest are kept
    };
    for (const auto& c : cases) EXPECT_EQ(json::parse(union_list(c.stored, c.added, c.max)), c.want) << c.stored;
    // Compared as text, since parsing would hide added spaces.
    EXPECT_EQ(union_list("[]", {"b", "a"}, 200), R"(["a","b"])") << "compact";
}

class Trigger : public ::testing::Test {
protected:
    testsupport::TempDir dir{"reclassify"};
    // Must be declared after `dir`: members are built in this order and destroyed in reverse, so
    // the directory outlives the state that uses it.
    core::state::AppState state = testsupport::make_state(dir.path());
    account::remote::Remote remote;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
    // Keeps the delay and the callback, so a test can check the one and call the other without
    // waiting.
    Schedule schedule = [this](std::chrono::milliseconds delay, std::function<void()> job) {
        scheduled.emplace_back(delay, std::move(job));
    };

    Trigger() {
        // A gateway has to be set, because trigger() records nothing without one.
        state.gateway = std::make_shared<server::zentrel::Zentrel>("http://127.0.0.1:9", "quillhub");
        remote.scope.team_id = "team-1";
        remote.scope.organization_id = "org-1";
    }

    core::db::Conn conn() { return *state.db.conn(); }
    // Tests refer to the columns by position: 0 organization, 1 keys, 2 subjects, 3
    // include_untagged, 4 cursor, 5 created, 6 updated. The cursor is read through ifnull, so that
    // NULL can be told from an empty text.
    std::optional<std::vector<std::string>> row() {
        auto c = conn();
        auto st = c.query(
            "SELECT organization_id, label_keys, subjects, include_untagged, ifnull(cursor, '<null>'), created_at, updated_at "
            "FROM zul_reclassify_jobs WHERE team_id = 'team-1'");
        if (!*st->step()) return std::nullopt;
        std::vector<std::string> out;
        for (int i = 0; i < 7; ++i) out.push_back(st->text(i));
        return out;
    }
};

TEST_F(Trigger, ANewRowStartsFromEmptyLists) {
    trigger(state, remote, {{"k2", "k1", "k2"}, {"Hello"}, false}, schedule);
    auto r = row();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], "org-1");
    EXPECT_EQ((*r)[1], R"(["k1","k2"])");
    EXPECT_EQ((*r)[2], R"(["Hello"])");
    EXPECT_EQ((*r)[3], "0");
    EXPECT_EQ((*r)[4], "<null>");
    // A new row takes one and the same time for both columns. A later merge moves only the second.
    EXPECT_EQ((*r)[5], (*r)[6]);
}

TEST_F(Trigger, UnitesIntoTheTeamsRowAndStartsItAgain) {
    auto c = conn();
    // Written directly, with its keys out of order, a cursor and old times, so that each effect of
    // the merge can be seen.
    ASSERT_TRUE(c.execute("INSERT INTO zul_reclassify_jobs (team_id, organization_id, label_keys, subjects, include_untagged, cursor, "
                          "created_at, updated_at) VALUES ('team-1', 'org-1', '[\"k9\",\"k1\"]', '[\"Old\"]', 1, 'e-5', "
                          "'2020-01-01T00:00:00.000Z', '2020-01-01T00:00:00.000Z')"));
    // The empty key is dropped, and k3 must land between the two stored keys. The false flag must
    // not clear the stored 1.
    trigger(state, remote, {{"k3", ""}, {"New"}, false}, schedule);
    auto r = row();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[1], R"(["k1","k3","k9"])");
    EXPECT_EQ((*r)[2], R"(["New","Old"])");
    EXPECT_EQ((*r)[3], "1") << "include_untagged is ORed";
    EXPECT_EQ((*r)[4], "<null>") << "the cursor is cleared";
    EXPECT_EQ((*r)[5], "2020-01-01T00:00:00.000Z");
    // Comparing as text works because ISO times of the same width sort by time.
    EXPECT_GT((*r)[6], "2020-01-01T00:00:00.000Z");

    std::vector<std::string> many;
    // Three digits with leading zeros make byte order the same as number order, which the last
    // check relies on.
    for (int i = 0; i < 250; ++i) many.push_back(fmt::format("k{:03}", i));
    trigger(state, remote, {many, many, true}, schedule);
    r = row();
    EXPECT_EQ(json::parse((*r)[1]).size(), kMaxKeys);
    EXPECT_EQ(json::parse((*r)[2]).size(), kMaxSubjects);
    // Capital letters sort before small ones, so "New" and "Old" come first. With k000 to k097
    // after them that makes 100 subjects, and the rest is cut off.
    EXPECT_EQ(json::parse((*r)[2]).back(), "k097");
}

TEST_F(Trigger, NothingForAnEmptyScopeOrWithoutAGateway) {
    trigger(state, remote, {{}, {}, false}, schedule);
    EXPECT_FALSE(row());
    state.gateway.reset();
    // This scope would be recorded if a gateway were there, so its absence alone is tested.
    trigger(state, remote, {{"k1"}, {}, true}, schedule);
    EXPECT_FALSE(row());
    EXPECT_TRUE(scheduled.empty());
}

TEST_F(Trigger, WakesTheProcessingLoopOnceFiveSecondsLater) {
    trigger(state, remote, {{}, {}, true}, schedule);
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].first, std::chrono::seconds(5));
    EXPECT_FALSE(state.process_wake->wait_for(std::chrono::milliseconds(0))) << "not before the delay";
    // Runs the recorded callback by hand in place of the timer. The first wait then takes the
    // signal and the second finds none, so one request gives one wake-up.
    scheduled[0].second();
    EXPECT_TRUE(state.process_wake->wait_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(state.process_wake->wait_for(std::chrono::milliseconds(0)));
}

TEST_F(Trigger, AFailureIsLoggedAndWakesNothing) {
    testsupport::log_text();
    auto c = conn();
    // Without its table the request cannot be stored.
    ASSERT_TRUE(c.exec("DROP TABLE zul_reclassify_jobs"));
    // A throw would end the test here: the failure stays inside trigger() and shows in the log
    // alone.
    trigger(state, remote, {{}, {}, true}, schedule);
    EXPECT_TRUE(scheduled.empty());
    EXPECT_NE(testsupport::log_text().find("[ZUL] 记重分类任务失败："), std::string::npos);
}

}  // namespace
}  // namespace tidepost::screening::reclassify
