// The guidance page's rules that need no server: looser reasons, carried
// looser entries, the test summary, the publish state of a presented
// version, the item list rules, the run rule of a continued test, the
// search text and the re-screen's chosen keys and alert filter.
#include "guidance/page/items.hpp"
#include "guidance/page/overview.hpp"
#include "guidance/page/rescreen.hpp"
#include "guidance/page/trial.hpp"
#include "guidance/versions/looser.hpp"
#include "guidance/versions/versions.hpp"

#include <gtest/gtest.h>

namespace tidepost::guidance {
namespace {

using nlohmann::json;
using content::Example;

// Builds one judgement with an always empty label list, so a reason in the table can come from the
// handling or the importance alone. Both arguments are json, so a row may pass any value for
// either.
json side(json action, json importance) { return {{"actionType", action}, {"importance", importance}, {"labels", json::array()}}; }

// Each row is judged from before to after, and a reason stands for a step down. Going from fyi to
// noise gives no handling reason, while action_required to noise does. A value outside the ranking
// ("unknown", "weird") gives none on either side, nor does a missing side.
TEST(LooserReasons, Table) {
    struct Case {
        json before, after;
        std::vector<std::string> reasons;
    } cases[] = {
        {side("fyi", "urgent"), side("fyi", "high"), {"importance:urgent->high"}},
        {side("fyi", "medium"), side("noise", "medium"), {}},
        {side("reply_required", "high"), side("fyi", "low"), {"handling:reply_required->fyi", "importance:high->low"}},
        {side("action_required", "medium"), side("noise", "medium"), {"handling:action_required->noise"}},
        {side("fyi", "low"), side("reply_required", "urgent"), {}},
        {side("fyi", "high"), side("fyi", "unknown"), {}},
        {side("fyi", "weird"), side("fyi", "low"), {}},
        {json(), side("noise", "low"), {}},  // a failed side
        {side("reply_required", "urgent"), json(), {}},
    };
    // The vectors are compared in order, so a mail that got looser in both ways must list handling
    // before importance. Rows carry no name, hence the dump of both sides on failure.
    for (const auto& c : cases)
        EXPECT_EQ(versions::looser_reasons(c.before, c.after), c.reasons) << c.before.dump() << " " << c.after.dump();
}

// Makes a result entry in the stored shape. A null error means the run worked; a test that wants a
// failed entry passes the text.
json entry(const std::string& id, std::vector<std::string> reasons, json error = nullptr) {
    return {{"emailId", id}, {"subject", "主题 " + id}, {"looserReasons", reasons}, {"error", error}};
}

TEST(CarriedLooser, SameRevisionOnlyOnePerMailAtMostTwenty) {
    json carried = json::array();
    // 25 distinct ids, five over the limit, so the cut to 20 can't be mistaken for the removal of
    // duplicates.
    for (int i = 0; i < 25; ++i) carried.push_back(entry("c" + std::to_string(i), {"handling:a->b"}));
    // The looser result r1 competes with the carried entries. Since the last of the 20 kept is
    // c19, carried entries come first and r1 finds no room.
    const json summary = {{"testedRevision", 4}, {"looserCarried", carried}, {"results", json::array({entry("r1", {"x"})})}};
    const auto kept = versions::carried_looser(summary, 4, true);
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept[0]["emailId"], "c0");
    EXPECT_EQ(kept[19]["emailId"], "c19");
    // Exact equality: entry() also wrote an error field, and it must not be carried along.
    EXPECT_EQ(kept[0], (json{{"emailId", "c0"}, {"subject", "主题 c0"}, {"looserReasons", {"handling:a->b"}}}));

    EXPECT_TRUE(versions::carried_looser(summary, 5, true).empty()) << "another revision";
    // Zero is also what revision() gives for a missing number, so a summary without testedRevision
    // must not count as a match for revision 0.
    EXPECT_TRUE(versions::carried_looser(json{{"looserCarried", carried}}, 0, true).empty()) << "no tested revision";

    // Of the six entries two survive: "a" from the carried list and "b" from the results. The
    // second "a", the numeric id 7, "c" without reasons and the "a" among the results all drop
    // out.
    const json few = {{"testedRevision", 2},
                      {"looserCarried", json::array({entry("a", {"x"}), entry("a", {"y"}), {{"emailId", 7}}})},
                      {"results", json::array({entry("b", {"z"}), entry("c", {}), entry("a", {"w"})})}};
    const auto with_results = versions::carried_looser(few, 2, true);
    ASSERT_EQ(with_results.size(), 2u);
    EXPECT_EQ(with_results[0]["looserReasons"], json({"x"})) << "the first entry of an e-mail wins";
    EXPECT_EQ(with_results[1]["emailId"], "b");
    // With false the results are not read, so "b" goes and the carried "a" is the one left.
    EXPECT_EQ(versions::carried_looser(few, 2, false).size(), 1u) << "a continued run leaves its results out";
}

// Six entries go in and five are stored, but the counts cover all six: one failed (c) and five
// tested (a, b, d, e, f). Counting after the cut would give four tested.
TEST(Summary, CountsAndFirstFive) {
    json results = json::array({entry("a", {"x"}), entry("b", {}), entry("c", {}, "AI 这次没跑成，请稍后再试这封"),
                                entry("d", {}, ""), entry("e", {"y"}), entry("f", {})});
    const auto s = versions::summarize(results, 7);
    EXPECT_EQ(s["looser"], true);
    EXPECT_EQ(s["looserCount"], 2);
    // Entry d has an empty error text, which counts as a run that worked.
    EXPECT_EQ(s["failed"], 1);
    EXPECT_EQ(s["tested"], 5);
    EXPECT_EQ(s["testedRevision"], 7);
    EXPECT_EQ(s["results"].size(), 5u);
    EXPECT_TRUE(s["testedAt"].is_string());

    // A failed mail doesn't count as tested, so a run with nothing but failures reports zero
    // tested and not looser.
    const auto all_failed = versions::summarize(json::array({entry("a", {}, "AI 这次没跑成，请稍后再试这封")}), 1);
    EXPECT_EQ(all_failed["tested"], 0);
    EXPECT_EQ(all_failed["looser"], false);
}

TEST(Revision, WholeNumbersOnly) {
    EXPECT_EQ(versions::revision(json{{"revision", 12}}), 12);
    // A fraction is not rounded to a nearby revision; it reads as 0, like a missing field.
    EXPECT_EQ(versions::revision(json{{"revision", 1.5}}), 0);
    EXPECT_EQ(versions::revision(json{{"revision", "3"}}), 0);
    EXPECT_EQ(versions::revision(json::object()), 0);
    // 2^63 is a whole number but one past the largest signed 64-bit value. It must read as 0
    // instead of wrapping to a negative revision.
    EXPECT_EQ(versions::revision(json{{"revision", std::uint64_t{1} << 63}}), 0);
    EXPECT_EQ(versions::revision(json{{"revision", -2}}), -2);
}

TEST(Blocked, CodesAndTexts) {
    EXPECT_EQ(versions::blocked("looser_unconfirmed").code, "looser_unconfirmed");
    EXPECT_EQ(versions::blocked("looser_unconfirmed").message, "有的邮件会判得更松，请先勾选确认，再让新邮件用上");
    EXPECT_EQ(versions::blocked("not_draft").status, 409);
    // An unknown code is not passed through: both the code and the text become those of not_found.
    const auto other = versions::blocked("mystery");
    EXPECT_EQ(other.code, "not_found");
    EXPECT_EQ(other.message, "没找到这份草稿，请刷新页面");
}

// A draft is blocked until its tested revision equals its current one. Confirmation is then needed
// if the summary is looser or looser results were seen at this same revision; seen at 1 with the
// row at 2 doesn't count. An active row gets neither a block nor a confirmation, even with a
// looser summary.
TEST(PublishState, OfPresentedVersions) {
    const json looser_summary = {{"looser", true}};
    struct Case {
        const char* what;
        json row;
        bool up_to_date;
        json block;
        bool confirm;
    } cases[] = {
        {"never tested", {{"status", "draft"}, {"revision", 1}, {"tested_at", nullptr}}, false, "not_tested", false},
        {"tested at 3, edited to 4",
         {{"status", "draft"}, {"revision", 4}, {"tested_at", "2025-01-01T00:00:00.000Z"}, {"tested_revision", 3}},
         false, "changed_after_test", false},
        {"tested revision not a whole number",
         {{"status", "draft"}, {"revision", 4}, {"tested_at", "t"}, {"tested_revision", 4.5}}, false, "changed_after_test", false},
        {"looser seen at this revision, summary not looser",
         {{"status", "draft"}, {"revision", 4}, {"tested_at", "t"}, {"tested_revision", 4}, {"looser_seen_revision", 4},
          {"test_summary", {{"looser", false}}}},
         true, nullptr, true},
        {"looser summary",
         {{"status", "draft"}, {"revision", 2}, {"tested_at", "t"}, {"tested_revision", 2}, {"test_summary", looser_summary}},
         true, nullptr, true},
        {"looser seen at an older revision",
         {{"status", "draft"}, {"revision", 2}, {"tested_at", "t"}, {"tested_revision", 2}, {"looser_seen_revision", 1}},
         true, nullptr, false},
        {"an active row",
         {{"status", "active"}, {"revision", 2}, {"tested_at", "t"}, {"tested_revision", 1}, {"test_summary", looser_summary}},
         false, nullptr, false},
    };
    for (const auto& c : cases) {
        const auto p = page::present(c.row, {});
        EXPECT_EQ(p["testedUpToDate"], c.up_to_date) << c.what;
        EXPECT_EQ(p["publishBlock"], c.block) << c.what;
        EXPECT_EQ(p["looserNeedsConfirm"], c.confirm) << c.what;
        // The page must show the same text that blocked() gives for the code, so the two can't
        // drift apart.
        if (c.block.is_string()) EXPECT_EQ(p["publishBlockMessage"], versions::blocked(c.block.get<std::string>()).message) << c.what;
        else EXPECT_TRUE(p["publishBlockMessage"].is_null()) << c.what;
    }
}

TEST(PublishState, PresentedFieldsAndNames) {
    // The content is incomplete on purpose: examples is a string and sender_notes is absent. Both
    // must still come out, examples as an empty list.
    const json row = {{"id", "v1"}, {"status", "active"}, {"content", {{"background", "  背景  "}, {"examples", "no"}}},
                      {"created_by", "p1"}, {"published_by", "p9"}, {"version_no", 3}};
    const auto p = page::present(row, {{"p1", "Ann"}});
    EXPECT_EQ(p["createdBy"], "Ann");
    EXPECT_TRUE(p["publishedBy"].is_null()) << "an id without a name";
    EXPECT_EQ(p["versionNo"], 3);
    EXPECT_TRUE(p["retiredAt"].is_null());
    EXPECT_EQ(p["content"]["examples"], json::array());
    EXPECT_TRUE(p["content"].contains("sender_notes"));
}

// The action type is fixed, so items differ by domain and note, and two calls with equal arguments
// give items with the same key.
Example ex(std::string domain, std::string note) {
    Example e;
    e.sender_domain = std::move(domain);
    e.note = std::move(note);
    e.action_type = "fyi";
    return e;
}

// Reduces a list to its notes in order, so one comparison checks both which items are present and
// where they stand.
std::vector<std::string> notes(const content::Examples& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.note);
    return out;
}

TEST(ItemRules, PublishOneOfThreeUnpublished) {
    content::Examples active;
    for (int i = 1; i <= 5; ++i) active.push_back(ex("a.example", "a" + std::to_string(i)));
    content::Examples draft = active;
    draft.push_back(ex("d.example", "d1"));
    draft.push_back(ex("d.example", "d2"));
    draft.push_back(ex("d.example", "d3"));
    // Index 6 is d2, the middle one of the three unpublished items. It goes to the end of the
    // active list; the draft then repeats the active list and keeps d1 and d3 behind it in their
    // old order.
    const auto moved = page::publish_one(active, draft, draft[6]);
    EXPECT_EQ(notes(moved.active), (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "d2"}));
    EXPECT_EQ(notes(moved.draft), (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "d2", "d1", "d3"}));
}

TEST(ItemRules, WithdrawActiveCopyFirst) {
    const content::Examples active = {ex("a.example", "a1"), ex("a.example", "a2"), ex("a.example", "a3")};
    auto copy = active[1];
    copy.source_suggestion_id = "s-7";  // the draft's copy differs, with the same key
    const content::Examples draft = {ex("d.example", "d1"), active[0], copy, active[2], ex("d.example", "d2")};
    const auto key = content::example_key(active[1]);
    // The withdrawn a2 lands in the draft after the remaining active items and before the
    // unpublished d1 and d2.
    const auto moved = page::withdraw(active, draft, key);
    EXPECT_EQ(notes(moved.active), (std::vector<std::string>{"a1", "a3"}));
    EXPECT_EQ(notes(moved.draft), (std::vector<std::string>{"a1", "a3", "a2", "d1", "d2"}));
    EXPECT_FALSE(moved.draft[2].source_suggestion_id) << "the active copy is kept";

    // A draft that no longer holds the item still gets it back.
    const auto without = page::withdraw(active, {active[0], active[2]}, key);
    EXPECT_EQ(notes(without.draft), (std::vector<std::string>{"a1", "a3", "a2"}));
}

TEST(ItemRules, ReplaceRemoveUnpublished) {
    // The first and third items share a key. Replacing and removing by key must act on both, not
    // stop at the first match.
    const content::Examples list = {ex("a.example", "x"), ex("b.example", "y"), ex("a.example", "x")};
    const auto key = content::example_key(list[0]);
    EXPECT_EQ(notes(page::replace_by_key(list, key, ex("c.example", "z"))), (std::vector<std::string>{"z", "y", "z"}));
    EXPECT_EQ(notes(page::remove_by_key(list, key)), (std::vector<std::string>{"y"}));
    EXPECT_EQ(notes(page::unpublished(list, {key})), (std::vector<std::string>{"y"}));
}

TEST(RunRules, SixthMailRefusedARepeatAccepted) {
    json results = json::array();
    for (int i = 0; i < 5; ++i) results.push_back(entry("m" + std::to_string(i), {}));
    const json summary = {{"results", results}};
    // Five mails are already in the run and m5 is none of them, so it would be the sixth.
    auto sixth = page::other_results(summary, "m5");
    ASSERT_FALSE(sixth);
    EXPECT_EQ(sixth.error().status, 400);
    EXPECT_EQ(sixth.error().message, "一次最多试 5 封，请重新开始一轮");
    auto repeat = page::other_results(summary, "m2");
    ASSERT_TRUE(repeat);
    // The old result of m2 is left out, so adding its new one brings the run back to five.
    EXPECT_EQ(repeat->size(), 4u);
    // An entry without an e-mail id stays among the others.
    auto odd = page::other_results(json{{"results", json::array({json::object(), entry("a", {})})}}, "a");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->size(), 1u);
}

TEST(SearchText, Cleaned) {
    // The wildcard and separator characters are removed first and the blanks, the full-width one
    // included, trimmed after, so nothing remains.
    EXPECT_EQ(page::search_text(" %*,\\_ 　%_ "), "");
    EXPECT_EQ(page::search_text(" 50%_订单, "), "50订单");
    const std::string hundred(100, 'x');
    EXPECT_EQ(page::search_text(hundred), std::string(80, 'x'));
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "单";
    // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so 80 of
    // them make 240. A cut at 80 bytes would split the 27th character.
    EXPECT_EQ(page::search_text(wide).size(), 80u * 3);
}

TEST(Rescreen, ChosenKeysAndAlertFilter) {
    EXPECT_TRUE(page::chosen_keys(json::object()).empty());
    EXPECT_TRUE(page::chosen_keys(json{{"keys", {"", 3, nullptr}}}).empty());
    // Empty texts and non-strings are dropped, but a kept key stays exactly as sent: its spaces,
    // its order and its repeats are untouched.
    EXPECT_EQ(page::chosen_keys(json{{"keys", {" k ", "", "k2", " k "}}}), (std::vector<std::string>{" k ", "k2", " k "}));

    std::vector<json> candidates, alerts;
    for (int i = 0; i < 6; ++i) candidates.push_back({{"id", "e" + std::to_string(i)}});
    alerts.push_back({{"email_message_id", "e1"}});
    alerts.push_back({{"email_message_id", "e4"}});
    // An alert without a mail id excludes no candidate; e1 and e4 are dropped and the other four
    // keep their order.
    alerts.push_back({{"email_message_id", nullptr}});
    EXPECT_EQ(page::without_alerted(candidates, alerts), (std::vector<std::string>{"e0", "e2", "e3", "e5"}));
}

}  // namespace
}  // namespace tidepost::guidance
