// The screening workflow's answer made clean: reading the JSON out of
// fences, prose and raw line breaks, and every member's fallback.
#include "screening/analysis.hpp"

#include "support/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::screening::analysis {
namespace {

using nlohmann::json;
using labels::catalog::catalog_from_rows;

// Feeds hand-written answers to normalize_analysis, normalize_work and date_only and compares what
// comes out, mostly from tables of cases. An answer with no JSON object in it is an error result,
// while a bad member inside a readable object only falls back and leaves the other members alone.
// The second argument is the source text of the mail; it stays empty except in the interception
// test, where it overrules the answer. The const catalog is shared by the tests, and labels named
// in an answer come back as its keys.
const labels::catalog::Catalog kCatalog = catalog_from_rows({
    {{"id", "i-bills"}, {"key", "c_bills"}, {"name", "Bills"}, {"sort_order", 1}},
    {{"id", "i-trips"}, {"key", "c_trips"}, {"name", "Trips"}, {"sort_order", 2}},
});

// The answer may be an object already or text that holds one. Text such as "3" or "[1, 2]" is
// valid JSON and still fails, because the top level has to be an object. Raw line breaks and tabs
// inside a string are not valid JSON, yet they must survive into the summary unchanged.
TEST(Normalize, ReadsTheObjectOutOfWhatTheAiWrote) {
    const struct {
        const char* name;
        json answer;
        std::optional<std::string> summary;  // none: 502
    } cases[] = {
        {"object", json{{"summary", "s"}}, "s"},
        {"fence with json", "```json\n{\"summary\": \"fenced\"}\n```", "fenced"},
        {"fence with JSON", "Here:\n```JSON{\"summary\": \"upper\"}```", "upper"},
        {"unclosed fence", "```json\n{\"summary\": \"open\"}", "open"},
        {"unclosed fence, braces", "```\n{\"summary\": \"open\"}", "open"},
        {"raw line breaks in a string", "{\"summary\": \"a\nb\tc\"}", "a\nb\tc"},
        {"prose around", "好的，结果如下：{\"summary\": \"p\"} 以上。", "p"},
        {"an array", "[1, 2]", std::nullopt},
        {"a number", json(3), std::nullopt},
        {"a number as text", "3", std::nullopt},
        {"nothing readable", "no json here", std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = normalize_analysis(c.answer, "", kCatalog);
        if (!c.summary) {
            // The assertion has to come before a.error() is read, since a result that holds a
            // value has no error to look at. It also ends the test at the first wrong case.
            ASSERT_FALSE(a) << c.name;
            EXPECT_EQ(a.error().status, 502) << c.name;
            EXPECT_EQ(a.error().message, "AI 未返回有效 JSON") << c.name;
            EXPECT_FALSE(a.error().code) << c.name;
        } else {
            ASSERT_TRUE(a) << c.name;
            EXPECT_EQ(a->summary, *c.summary) << c.name;
        }
    }
}

TEST(Normalize, ImportanceAndScore) {
    const struct {
        json importance, score;
        std::string want;
        double want_score;
    } cases[] = {
        {"High", nullptr, "medium", 0.5},     // letter case counts
        {nullptr, nullptr, "medium", 0.5},
        {"urgent", 1.2, "urgent", 0.95},      // out of range: the default
        {"low", " 0.3 ", "low", 0.3},         // a score as text
        {"high", 0, "high", 0.0},
        {"high", 1, "high", 1.0},
        {"high", "abc", "high", 0.8},
        {"high", "inf", "high", 0.8},
        {"low", -0.1, "low", 0.2},
    };
    for (const auto& c : cases) {
        json answer = {{"importance", c.importance}, {"importance_score", c.score}};
        auto a = normalize_analysis(answer, "", kCatalog);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->importance, c.want) << c.importance;
        EXPECT_DOUBLE_EQ(a->importance_score, c.want_score) << c.score;
    }
    // A null under the snake_case name does not hide the camelCase one: 0.7 is taken, not the 0.2
    // that low would default to.
    auto camel = normalize_analysis(json{{"importance", "low"}, {"importance_score", nullptr}, {"importanceScore", 0.7}}, "", kCatalog);
    EXPECT_DOUBLE_EQ(camel->importance_score, 0.7);
}

// One answer carries several bad members at once, to show that none of them spoils the rest. "FYI"
// and "Fine" fail on letter case alone, the numeric reason becomes empty text, and of the labels
// the blank and the number are dropped while " Bills " is trimmed and found by name.
TEST(Normalize, MembersFallBackOneByOne) {
    json answer = {{"action_type", "FYI"},
                   {"enforcement", "Fine"},
                   {"labels", {" ", 3, " Bills "}},
                   {"summary", "  " + testsupport::repeat("摘", 3000) + " "},
                   {"reason", 7},
                   {"enforce_deadline", "2024-02-29"},
                   {"new_label", {{"name", "x"}}}};
    auto a = normalize_analysis(answer, "", kCatalog);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->action_type);
    EXPECT_FALSE(a->enforcement);
    EXPECT_EQ(a->labels, std::vector<std::string>{"c_bills"});
    // Trimming comes before the cut. If the two leading spaces were counted, only 1998 of the
    // characters would be left.
    EXPECT_EQ(a->summary, testsupport::repeat("摘", 2000)) << "2000 characters, not bytes";
    EXPECT_EQ(a->reason, "");
    EXPECT_EQ(a->enforce_deadline, "2024-02-29");
    EXPECT_FALSE(a->new_label) << "labels were found";

    // The null action_type gives way to actionType, and the lower-case values are accepted where
    // "FYI" and "Fine" were not.
    auto b = normalize_analysis(json{{"action_type", nullptr}, {"actionType", "fyi"}, {"enforcement", "none"}}, "", kCatalog);
    EXPECT_EQ(b->action_type, "fyi");
    EXPECT_EQ(b->enforcement, "none");
}

// Commas, ASCII or full-width, and the spaces around them turn into one space. In the second case
// the 19 letters a to s plus that space make 20 characters, and the final trim then leaves 19. A
// name that ends up empty or is not text drops the whole proposal, while a blank or absent
// description is just empty text.
TEST(Normalize, ProposedLabelName) {
    const struct {
        json proposal;
        std::optional<std::string> name, description;
    } cases[] = {
        {{{"name", "合同, 审批，流程"}, {"description", "  "}}, "合同 审批 流程", ""},
        {{{"name", "abcdefghijklmnopqrs,uvwxy"}}, "abcdefghijklmnopqrs", ""},  // 20 characters, then trimmed
        {{{"name", " , "}}, std::nullopt, std::nullopt},
        {{{"name", 5}}, std::nullopt, std::nullopt},
        {{{"name", "n"}, {"description", testsupport::repeat("述", 600)}}, "n", testsupport::repeat("述", 500)},
        {{{"name", testsupport::repeat("类", 25)}}, testsupport::repeat("类", 20), ""},
    };
    for (const auto& c : cases) {
        // The answer names no labels, because a matched label would discard the proposal whatever
        // its name.
        auto a = normalize_analysis(json{{"newLabel", c.proposal}}, "", kCatalog);
        ASSERT_TRUE(a);
        // Stops the test before new_label is dereferenced below when the proposal is absent.
        ASSERT_EQ(a->new_label.has_value(), c.name.has_value()) << c.proposal;
        if (c.name) {
            EXPECT_EQ(a->new_label->name, *c.name);
            EXPECT_EQ(a->new_label->description, *c.description);
        }
    }
}

// The answer asks for urgent mail with a reply and a work item, so each of these must be overruled
// by the source text alone. The matched label and the enforcement are left as the answer gave
// them.
TEST(Normalize, InterceptionNoticesAreLowNoise) {
    json answer = {{"importance", "urgent"}, {"action_type", "reply_required"}, {"labels", {"Trips"}},
                   {"summary", "s"},         {"enforcement", "fine"},            {"work", {{"title", "t"}}},
                   {"new_label", {{"name", "n"}}}};
    // The last source is in mixed letter case and must be recognised all the same.
    for (std::string source : {"主题：邮件已被系统拦截", "正文：以下为系统拦截邮件", "系统邮件拦截通知", "From EXMAIL.QQ.com"}) {
        auto a = normalize_analysis(answer, source, kCatalog);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->importance, "low") << source;
        // Lower than the 0.2 that low importance gets by default, so the notice sets a score of
        // its own.
        EXPECT_DOUBLE_EQ(a->importance_score, 0.15);
        EXPECT_EQ(a->action_type, "noise");
        EXPECT_FALSE(a->work);
        EXPECT_FALSE(a->new_label);
        EXPECT_EQ(a->labels, std::vector<std::string>{"c_trips"});
        EXPECT_EQ(a->enforcement, "fine");
    }
}

TEST(Normalize, WorkItemAndDates) {
    // February 30 does not exist, so the date becomes null, but the title is enough to keep the
    // work item. Runs of spaces inside the title shrink to one.
    auto w = normalize_work(json{{"title", "  回复   客户 "}, {"due_date", "2024-02-30"}});
    ASSERT_TRUE(w);
    // The keys come out in camelCase whatever spelling went in, and a member without a value is
    // present as null.
    EXPECT_EQ(*w, (json{{"title", "回复 客户"}, {"nextStep", nullptr}, {"dueDate", nullptr}}));
    EXPECT_FALSE(normalize_work(json::object()));
    // With title and next step both blank there is no work item at all.
    EXPECT_FALSE(normalize_work(json{{"title", "  "}, {"nextStep", "\t"}}));
    // A next step without a title is enough, and it is found under next_step because nextStep is
    // null.
    EXPECT_EQ((*normalize_work(json{{"nextStep", nullptr}, {"next_step", "下一步"}, {"dueDate", "2025-01-31"}}))["nextStep"],
              "下一步");

    // The text must be a real calendar day in zero-padded form with nothing around it. February 29
    // passes in 2024, a leap year, and fails in 2023; the same digits as a number are refused.
    const std::pair<json, bool> dates[] = {
        {"2024-02-29", true}, {"2023-02-29", false}, {"2024-2-3", false}, {" 2024-02-03", false},
        {"2024-13-01", false}, {20240229, false},   {nullptr, false},    {"2024-04-31", false},
    };
    for (const auto& [value, valid] : dates) EXPECT_EQ(date_only(value).has_value(), valid) << value;
}

}  // namespace
}  // namespace tidepost::screening::analysis
