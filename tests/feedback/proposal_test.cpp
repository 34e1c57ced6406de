// The personal proposal reader and its helpers, on a context built by hand.
#include "feedback/proposal.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tidepost::feedback {
namespace {

using nlohmann::json;

// The mail carries "bill" and lost "old" in the user's last edit, so both count as its labels for
// rewrites. Seven labels allow a list longer than five. The rules have ids 0 and 2 with opposite
// handlings, which leaves 1 as a gap.
Context context() {
    Context c;
    c.id = "e1";
    c.sender_domain = "acme.example";
    c.ai_labels = {"bill"};
    c.labels_before_edit = {"old"};
    c.labels = {{"bill", "Bills", "账单和发票"},
                {"ship", "Shipping", "物流"},
                {"old", "Old", "旧的"},
                {"news", "News", "新闻"},
                {"hr", "HR", "人事"},
                {"it", "IT", "技术"},
                {"ops", "Ops", "运维"}};
    c.rules = {{"", "", "a", "handle", 0}, {"acme.example", "", "b", "skip", 2}};
    c.guidance_version_id = "v1";
    return c;
}

// Starts from a proposal that is usable as it stands. Members in extra replace or join its own, so
// each case can spoil exactly one thing.
json handling(json extra = json::object()) {
    json p = {{"issue", "handling"}, {"handling", "skip"}, {"rule", "通知不用处理"}};
    p.update(extra);
    return p;
}

TEST(FeedbackProposal, ChoosesTheVariantAndRefusesWhatCannotBeUsed) {
    const auto c = context();
    // Repeating the mail's only label "bill" without a rewrite gives no proposal, unless noFit is
    // the boolean true; the text "true" does not count. An unknown or absent issue falls back on
    // the members present. The handling word must match exactly, and a rule made only of a
    // reference mark is empty once cleaned.
    struct Case {
        json value;
        const char* want;  // "handling", "label" or "none"
    } cases[] = {
        {json::array(), "none"},
        {json{{"issue", "label"}, {"labels", {"bill"}}, {"rewrites", json::array()}, {"noFit", false}}, "none"},
        {json{{"issue", "label"}, {"labels", {"bill"}}, {"rewrites", json::array()}, {"noFit", true}}, "label"},
        {json{{"issue", "label"}, {"labels", {"bill"}}, {"noFit", "true"}}, "none"},
        {json{{"issue", "labels"}, {"handling", "handle"}, {"rule", "x"}}, "handling"},
        {handling({{"handling", "Handle"}}), "none"},
        {handling({{"handling", "no_action"}}), "none"},
        {handling({{"rule", "【参考资料1】  "}}), "none"},
        {json{{"rewrites", json::array()}, {"noFit", true}}, "label"},
        {json{{"other", 1}}, "none"},
    };
    for (const auto& k : cases) {
        const auto p = read_proposal(k.value, c);
        const std::string got = !p ? "none" : p->handling() ? "handling" : "label";
        EXPECT_EQ(got, k.want) << k.value.dump();
    }
}

TEST(FeedbackProposal, HandlingMembersComeFromTheContextNotTheJson) {
    auto c = context();
    // The scope, domain and version here contradict the context, and the result must ignore all
    // three. The conflicts mix numbers, texts, an unknown id and rubbish.
    const json sent = handling({{"scope", "ANY"},
                                {"senderDomain", "evil.example"},
                                {"baseVersionId", "v9"},
                                {"subjectHint", "发票 123456 号 2024 年 Q1"},
                                {"conflicts", {2, "2", 2.0, -1, "x", 7, 0}},
                                {"rule", std::string(310, 'r')}});
    const auto p = read_proposal(sent, c);
    ASSERT_TRUE(p && p->handling());
    const auto& h = *p->handling();
    EXPECT_EQ(h.scope, "domain");
    EXPECT_EQ(h.sender_domain, "acme.example");
    EXPECT_EQ(h.base_version_id, "v1");
    // Runs of three or more digits become "#", so 123456 and 2024 are masked while the single
    // digit in "Q1" stays.
    EXPECT_EQ(h.subject_hint, "发票 # 号 # 年 Q1");
    // rule 2 says "skip" too, so it is no conflict; rule 0 says "handle"
    EXPECT_EQ(h.conflicts, std::vector<std::uint64_t>{0});
    // The rule of 310 characters is cut to 300, not refused.
    EXPECT_EQ(h.rule.size(), 300u);
    // The version check reads the JSON as sent: "v9" differs from the context's "v1". The proposal
    // itself took "v1" from the context, so testing its own value would hide the difference.
    EXPECT_FALSE(same_rules_version(sent, c));
    EXPECT_TRUE(same_rules_version(json{{"baseVersionId", "v1"}}, c));

    // Without a sender domain the scope becomes "any", even though "domain" was asked for. Without
    // an active version the member is written as null, and an empty text matches that state while
    // "v1" does not.
    c.sender_domain.clear();
    c.guidance_version_id.reset();
    const auto any = read_proposal(handling({{"scope", "domain"}}), c);
    EXPECT_EQ(any->handling()->scope, "any");
    EXPECT_EQ(any->to_json()["baseVersionId"], json());
    EXPECT_TRUE(same_rules_version(json{{"baseVersionId", ""}}, c));
    EXPECT_FALSE(same_rules_version(json{{"baseVersionId", "v1"}}, c));
}

TEST(FeedbackProposal, ConflictsKeepOnlyOppositeRulesOnce) {
    auto c = context();
    // The id 2 now belongs to a "handle" rule, the opposite of the proposed "skip". The forms 2,
    // "2" and 2.0 all read as 2 and are kept once; -1, "x" and 7 name no rule here.
    c.rules = {{"", "", "x", "handle", 2}};
    const auto p = read_proposal(handling({{"conflicts", {2, "2", 2.0, -1, "x", 7}}}), c);
    EXPECT_EQ(p->handling()->conflicts, std::vector<std::uint64_t>{2});
}

TEST(FeedbackProposal, LabelsAreResolvedCutAndRewritesChecked) {
    const auto c = context();
    // Labels may come as keys or names, with blanks or in another case. After the repeat of "bill"
    // is dropped, the first five known ones stay, so "ops" is cut off and its rewrite goes with
    // it.
    const json sent = {{"issue", "label"},
                       {"labels", {" bill ", "SHIPPING", "bill", "news", "hr", "it", "ops", "nope"}},
                       {"rewrites",
                        {{{"labelKey", "ops"}, {"description", "not among the labels"}},
                         {{"label", "Bills"}, {"description", "账单 和\n\n\n\n发票"}},  // same apart from blanks
                         "not an object",
                         {{"labelKey", "ship"}, {"description", std::string(600, 'd')}},
                         {{"labelKey", "old"}, {"description", "以前的  　分类"}},
                         {{"labelKey", "news"}, {"description", "third"}}}},
                       {"original", "changed by the page"}};
    const auto p = read_proposal(sent, c);
    ASSERT_TRUE(p && p->labels());
    const auto& l = *p->labels();
    EXPECT_EQ(l.labels, (std::vector<std::string>{"bill", "ship", "news", "hr", "it"}));
    // Two rewrites are the limit. Those for "ops" and "Bills" and the non-object drop out first
    // without using a place, then "ship" and "old" fill both, so "news" comes too late.
    ASSERT_EQ(l.rewrites.size(), 2u);
    EXPECT_EQ(l.rewrites[0].label_key, "ship");
    EXPECT_EQ(l.rewrites[0].description, std::string(500, 'd'));
    // The original comes from the context's label and not from the JSON, which named none for this
    // rewrite.
    EXPECT_EQ(l.rewrites[0].original, "物流");
    EXPECT_EQ(l.rewrites[1].label_key, "old");  // a label the user's last edit took away
    EXPECT_EQ(l.rewrites[1].description, "以前的 分类");

    const json back = p->to_json();
    EXPECT_TRUE(same_label_rules(back, l.rewrites, c.labels));
    json edited = back;
    // One trailing blank is enough to make the text count as changed: originals are compared
    // exactly, unlike rewrites, where blanks are ignored. Below, a missing second original also
    // fails, while an empty list of rewrites has nothing to compare and passes.
    edited["rewrites"][1]["original"] = "旧的 ";
    EXPECT_FALSE(same_label_rules(edited, l.rewrites, c.labels));
    EXPECT_FALSE(same_label_rules(json{{"rewrites", {{{"labelKey", "ship"}, {"original", "物流"}}}}}, l.rewrites, c.labels));
    EXPECT_TRUE(same_label_rules(json{{"rewrites", "x"}}, {}, c.labels));
}

TEST(FeedbackProposal, CleanersMaskingAndResolving) {
    EXPECT_EQ(clean_feedback_text(json(" a\tb  c\u3000d 【参考资料2】e "), 100), "a b c\u3000d e");
    // The literal is split because a hex escape would otherwise take the following "b" as another
    // digit. The two control characters together become one blank.
    EXPECT_EQ(clean_feedback_text(json("a\x01\x02" "b"), 100), "a b");
    // The cut comes after the trimming, so a blank at the new end stays: four characters of "abc
    // def" are "abc ".
    EXPECT_EQ(clean_feedback_text(json("abc def"), 4), "abc ");
    EXPECT_EQ(clean_feedback_text(json(5), 10), "");
    // Line breaks survive here, at most two in a row. The carriage return and the tab become
    // blanks, a run of blanks shrinks to one, and a lone ideographic space is kept.
    EXPECT_EQ(clean_label_description("a\r\nb\tc\n\n\n\nd  \u3000e\u3000f"), "a \nb c\n\nd e\u3000f");
    EXPECT_EQ(clean_label_description(std::string(600, 'x')).size(), 500u);

    // Only ASCII digits count: the full-width ones stay. In "A1234B56" the run of four becomes "#"
    // and the run of two is left alone.
    struct Mask {
        const char* in;
        const char* out;
    } masks[] = {{"12", "12"}, {"2024", "#"}, {"A1234B56", "A#B56"}, {"１２３４", "１２３４"}, {"a 123 b 4567", "a # b #"}};
    for (const auto& m : masks) EXPECT_EQ(mask_numbers(m.in), m.out) << m.in;

    // Too large a number is clamped to this maximum, as 1e20 is, while a text of digits that
    // overflows is refused. Texts must be digits only, so a sign, a blank or an empty text gives
    // nothing.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Id {
        json in;
        std::optional<std::uint64_t> out;
    } ids[] = {{3, 3},
               {3.0, 3},
               {3.5, std::nullopt},
               {-1, std::nullopt},
               {1e20, kMax},
               {"18446744073709551615", kMax},
               {"99999999999999999999", std::nullopt},
               {"12", 12},
               {"+1", std::nullopt},
               {" 1", std::nullopt},
               {"", std::nullopt},
               {true, std::nullopt}};
    for (const auto& i : ids) EXPECT_EQ(conflict_id(i.in), i.out) << i.in.dump();

    const auto labels = context().labels;
    EXPECT_EQ(resolve_label(json(" ship "), labels), "ship");
    EXPECT_EQ(resolve_label(json("bills"), labels), "bill");
    EXPECT_EQ(resolve_label(json("  "), labels), std::nullopt);
    EXPECT_EQ(resolve_label(json(1), labels), std::nullopt);
    // Blanks and line breaks are ignored altogether, but case is not.
    EXPECT_TRUE(same_text("a b\nc", "abc"));
    EXPECT_FALSE(same_text("abc", "ABC"));
}

TEST(FeedbackProposal, ExampleAndMerge) {
    HandlingProposal h{"skip", "通知不用处理", "domain", "acme.example", "周报 #", {}, std::nullopt};
    const auto e = example_of_proposal(h);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->action_type, "fyi");
    EXPECT_EQ(e->sender_domain, "acme.example");
    h.handling = "handle";
    EXPECT_EQ(example_of_proposal(h)->action_type, "action_required");
    // A subject hint of 201 characters yields no example at all, not one with a shortened subject,
    // so callers must check the result.
    h.subject_hint = std::string(201, 's');
    EXPECT_FALSE(example_of_proposal(h));

    // Members of the second object win over the first. A second value that is not an object leaves
    // the first unchanged.
    EXPECT_EQ(merged(json{{"a", 1}, {"b", 2}}, json{{"b", 3}}), (json{{"a", 1}, {"b", 3}}));
    EXPECT_EQ(merged(json{{"a", 1}}, json(5)), (json{{"a", 1}}));
    EXPECT_EQ(rules_changed("en").status, 409);
    EXPECT_EQ(rules_changed("zh").code, "rules_changed");
}

}  // namespace
}  // namespace tidepost::feedback
