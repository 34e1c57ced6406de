// The rule draft of a plug-in, edge case by edge case: keywords and their
// limits, the date and money fields, the payment-like wording, the icon and
// done-label guesses, and the draft input from sample rows and senders.
// Every draft made here also passes the validator unchanged.
#include "scenes/draft.hpp"

#include "scenes/definition/validate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::scenes::draft {
namespace {

using nlohmann::json;

// Makes a rule draft and checks on the way that the validator accepts its definition. The check is
// an EXPECT, so a refused definition is reported and the caller still gets the draft to compare.
json draft_of(const std::string& prompt, std::vector<std::string> subjects = {}, std::vector<std::string> bodies = {}) {
    DraftInput in;
    in.prompt = prompt;
    in.subjects = std::move(subjects);
    in.bodies = std::move(bodies);
    // Bodies are matched to subjects by index. Missing bodies become empty, and a body beyond the
    // last subject is dropped, so a test that needs a body must pass a subject with it, if only an
    // empty one.
    in.bodies.resize(in.subjects.size());
    auto d = fallback_draft(in);
    auto checked = definition::validate_definition(d["definition"], false);
    EXPECT_TRUE(checked) << (checked ? "" : checked.error());
    return d;
}

// Names come back in definition order, so the comparisons below fix the order of the fields as
// well as their presence.
std::vector<std::string> field_names(const json& d) {
    std::vector<std::string> out;
    for (const auto& f : d["definition"]["fields"]) out.push_back(f["name"]);
    return out;
}

TEST(RuleDraft, EmptyPromptGivesACompleteDraft) {
    auto d = draft_of("");
    EXPECT_EQ(d["name"], "自定义插件");
    EXPECT_EQ(d["description"], "");
    EXPECT_EQ(d["icon"], "Tags");
    const auto& def = d["definition"];
    EXPECT_EQ(def["keywords"], json::array());
    EXPECT_EQ(def["doneLabel"], "完成");
    EXPECT_EQ(field_names(d), (std::vector<std::string>{"title", "summary"}));
    EXPECT_EQ(def["fields"][0]["hint"], "这件事的名称或对象，要能和别的事分开");
    EXPECT_EQ(def["highlight"], json::array({"summary"}));
    EXPECT_EQ(def["nextStepTemplate"], "{summary}");
    // `def` is const, so reading these two requires the keys to exist: a draft without a date
    // holds explicit nulls and does not leave the members out.
    EXPECT_EQ(def["dueDateField"], nullptr);
    EXPECT_EQ(def["reminders"], nullptr);
    EXPECT_EQ(def["matterKey"], json::array({"title"}));
}

TEST(RuleDraft, Keywords) {
    struct Case {
        std::string prompt;
        std::vector<std::string> subjects;
        json keywords;
    };
    // At 25 characters the word is longer than the 20 used when a prompt has no usable word, so
    // getting it back whole shows that ordinary keywords are not cut at 20. Its second appearance
    // in the subject adds nothing.
    const std::string long25 = "abcdefghijklmnopqrstuvwxy";
    // In the third case the prompt offers twelve words and gives a1 to a8; the subject then adds
    // s1 and s2, which makes ten. One-character words such as "x" are left out.
    std::vector<Case> cases{
        {"发票  发票 发票", {}, json::array({"发票"})},
        {long25, {"x " + long25 + " ok"}, json::array({long25, "ok"})},
        {"a1 a2 a3 a4 a5 a6 a7 a8 a9 b1 b2 b3", {"s1，s2、s3 s4"},
         json::array({"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "s1", "s2"})},
        {"x", {}, json::array()},
        // repeats count against the limit of 8 before they are removed
        {"aa aa aa aa aa aa aa aa bb", {}, json::array({"aa"})},
        // nothing of two characters: the prompt's first 20 characters
        {"水,电,煤", {}, json::array({"水,电,煤"})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(draft_of(c.prompt, c.subjects)["definition"]["keywords"], c.keywords) << c.prompt;
    // Splitting keeps the empty pieces: four separators give five parts, with one empty between
    // the two blanks and one after the final "。". Code that uses the words has to skip them.
    EXPECT_EQ(split_words("a，b  c。"), (std::vector<std::string>{"a", "b", "", "c", ""}));
}

TEST(RuleDraft, DateAndMoneyFields) {
    struct Case {
        std::string prompt, subject, body;
        std::vector<std::string> fields;
        std::string next_step;
    };
    // A date counts whether it stands in the prompt, the subject or the body. "residue" contains
    // the letters "due" and must not count, while "Due 3/5" does. Payment wording changes the next
    // step to "缴纳" when there is a date; without one the step stays "{summary}".
    std::vector<Case> cases{
        {"物业通知", "", "请在 2024-05-01 前处理", {"title", "summary", "dueDate"}, "在 {dueDate} 前处理"},
        {"2024-05-01 到", "", "", {"title", "summary", "dueDate"}, "在 {dueDate} 前处理"},
        {"residue report", "", "", {"title", "summary"}, "{summary}"},
        {"report", "Due 3/5", "", {"title", "summary", "dueDate"}, "在 {dueDate} 前处理"},
        {"report", "", "payment on Mar. 14", {"title", "summary", "dueDate"}, "在 {dueDate} 前处理"},
        {"物业费缴费", "", "截止 6月", {"title", "summary", "dueDate"}, "在 {dueDate} 前缴纳"},
        {"物业费缴费", "", "", {"title", "summary"}, "{summary}"},
        {"账单", "", "共 1,200 元", {"title", "summary", "amount"}, "{summary}"},
        {"invoice", "", "", {"title", "summary", "amount"}, "{summary}"},
    };
    for (const auto& c : cases) {
        // The subject is passed even when it is empty, because draft_of would otherwise drop the
        // body.
        auto d = draft_of(c.prompt, {c.subject}, {c.body});
        EXPECT_EQ(field_names(d), c.fields) << c.prompt << " / " << c.body;
        EXPECT_EQ(d["definition"]["nextStepTemplate"], c.next_step) << c.prompt;
    }
    auto dated = draft_of("通知", {"2024-05-01 账单"});
    // A found date changes several parts together: the due field is named, reminders are set for
    // 3, 1 and 0 days before, and the highlight becomes title and due date where the undated draft
    // has the summary.
    EXPECT_EQ(dated["definition"]["dueDateField"], "dueDate");
    EXPECT_EQ(dated["definition"]["reminders"],
              (json{{"daysBefore", {3, 1, 0}}, {"textTemplate", "{title} 有 1 项要处理"}}));
    EXPECT_EQ(dated["definition"]["highlight"], json::array({"title", "dueDate"}));
    // "缴费" in a subject does not make the prompt payment-like
    auto subject_only = draft_of("通知", {"缴费 2024-05-01"});
    EXPECT_EQ(subject_only["definition"]["fields"][0]["hint"], "这件事的名称或对象，要能和别的事分开");
    EXPECT_EQ(subject_only["definition"]["nextStepTemplate"], "在 {dueDate} 前处理");
    // Payment wording in the prompt is enough for the payment hint; no date is needed.
    EXPECT_EQ(draft_of("物业费")["definition"]["fields"][0]["hint"], "哪套房子、哪一期，不要写金额和截止日期");
}

TEST(RuleDraft, IconAndDoneLabelGuesses) {
    struct Case {
        std::string prompt, icon, done;
    };
    // When a prompt has several cues, one wins: "缴费后处理" gives "已缴费", not a label for "处理".
    // "Flight" shows that a capital letter does not prevent the icon match. Prompts with no cue
    // for a label get "完成".
    std::vector<Case> cases{
        {"缴费提醒", "CircleDollarSign", "已缴费"}, {"缴费后处理", "CircleDollarSign", "已缴费"},
        {"做完成", "Tags", "已处理"},            {"Flight changes", "Plane", "完成"},
        {"信用卡还款", "CircleDollarSign", "已还款"}, {"remind me", "BellRing", "完成"},
    };
    for (const auto& c : cases) {
        auto d = draft_of(c.prompt);
        EXPECT_EQ(d["icon"], c.icon) << c.prompt;
        EXPECT_EQ(d["definition"]["doneLabel"], c.done) << c.prompt;
    }
}

TEST(RuleDraft, PreparedFromSamplesAndSenders) {
    std::string prompt = "账单";
    // The second sample has a number as its address, no subject and an empty body. It still takes
    // a place in both lists, with an empty subject and the preview as its body, so subjects and
    // bodies stay aligned by index.
    std::vector<json> samples{
        {{"sender_address", "bill@Acme.example"}, {"subject", "五月账单"}, {"body_text", std::string(900, 'x')}},
        {{"sender_address", 5}, {"body_text", ""}, {"body_preview", "预览"}},
    };
    auto p = prepare_draft(prompt, samples, {"Ann <ann@qq.com>", "ops.acme.example"}, {"fallback.example"});
    // The domain is lower-cased while the address list keeps the spelling of the sample. The
    // qq.com sender appears in neither list, only among the dropped domains, and fallback.example
    // is unused because the senders gave domains of their own.
    EXPECT_EQ(p.input.domains, (std::vector<std::string>{"acme.example", "ops.acme.example"}));
    EXPECT_EQ(p.input.sender_addresses, (std::vector<std::string>{"bill@Acme.example", "ops.acme.example"}));
    EXPECT_EQ(p.input.subjects, (std::vector<std::string>{"五月账单", ""}));
    // 900 bytes of text are cut to 800.
    EXPECT_EQ(p.input.bodies[0].size(), 800u);
    EXPECT_EQ(p.input.bodies[1], "预览");
    EXPECT_EQ(p.dropped_public, (std::vector<std::string>{"qq.com"}));
    // The same data pointer means the prepared input refers to the caller's prompt and does not
    // copy it, so that string must outlive the input.
    EXPECT_EQ(p.input.prompt.data(), prompt.data());

    auto webmail = prepare_draft(prompt, {{{"sender_address", "a@gmail.com"}}}, {"b@163.com"}, {});
    EXPECT_TRUE(webmail.input.domains.empty());
    // Dropped domains are listed with those of the samples first, then those of the typed senders.
    EXPECT_EQ(webmail.dropped_public, (std::vector<std::string>{"gmail.com", "163.com"}));
    EXPECT_EQ(fallback_draft(webmail.input)["definition"]["domains"], json::array());
    auto kept = prepare_draft(prompt, {}, {}, {"keep.example"});
    EXPECT_EQ(kept.input.domains, (std::vector<std::string>{"keep.example"}));
}

}  // namespace
}  // namespace tidepost::scenes::draft
