// The no-action policy: the order in which platform notices, enforcement,
// the team's rules and the AI's judgement decide, and the two sender tests.
#include "screening/policy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::screening::policy {
namespace {

using nlohmann::json;

// Builds the conditions from JSON through from_value, so the rules in these tests are parsed and
// not put together field by field.
Rule rule(std::string name, json conditions) { return {std::move(name), labels::rules::Conditions::from_value(conditions)}; }

// Each row sets up signals that compete, so the expected decision shows which of them is looked at
// first: platform notice, then enforcement, then the team's rules, then the AI's action type.
TEST(Policy, PrecedenceTable) {
    Policy p;
    p.platform_sender = "notice@platform.example";
    // The first and third rule match the same domain, so the name in the reason tells which one
    // won. The second has no name, and its reason shows empty brackets.
    p.rules = {rule("老板抄送", {{"senderDomains", {"boss.example"}}}), rule("", {{"subjectKeywords", {"周报"}}}),
               rule("第二条", {{"senderDomains", {"boss.example"}}})};
    p.auto_archive = true;
    const struct {
        const char* name;
        std::string sender, subject;
        bool marker;
        // nullopt means the analysis gave no value. For enforcement that differs from the text
        // none, but neither protects the mail: with none the rules still apply, while fine opens
        // the mail before any rule is tried.
        std::optional<std::string> action, enforcement;
        std::string importance;
        // Switches auto_archive for this row. It matters only where the AI suggests that nothing
        // needs doing: fyi from a no-reply address is closed when it is on and waits for a person
        // when it is off, while noise from an ordinary address waits even when it is on.
        bool archive;
        Decision want;
    } cases[] = {
        {"marked notice beats enforcement and rules", "a@boss.example", "周报", true, "reply_required", "fine", "high", true,
         {"no_action", "system", "平台系统通知，不建工作流", std::nullopt}},
        {"platform sender, blanks and case", " Notice@Platform.EXAMPLE ", "x", false, std::nullopt, std::nullopt, "low", true,
         {"no_action", "system", "平台系统通知，不建工作流", std::nullopt}},
        {"enforcement beats a rule", "a@boss.example", "x", false, "fyi", "fine", "low", true,
         {"open", "ai", "强制保护：有强制后果", "enforcement"}},
        {"enforcement none: the first rule", "a@boss.example", "x", false, "fyi", "none", "low", true,
         {"no_action", "rule", "命中自动无需处理规则「老板抄送」", std::nullopt}},
        {"rule without a name", "a@x.example", "本周周报", false, std::nullopt, std::nullopt, "low", true,
         {"no_action", "rule", "命中自动无需处理规则「」", std::nullopt}},
        {"reply required, even from no-reply", "noreply@x.example", "x", false, "reply_required", std::nullopt, "low", true,
         {"open", "ai", "AI 判定：需回信", std::nullopt}},
        {"action required", "a@x.example", "x", false, "action_required", std::nullopt, "low", true,
         {"open", "ai", "AI 判定：需内部动作", std::nullopt}},
        {"urgent noise waits for a person", "noreply@x.example", "x", false, "noise", std::nullopt, "urgent", true,
         {"triaging", "ai", "AI 认为重要但无需动作，请人工判断", std::nullopt}},
        {"fyi from no-reply, auto archive", "noreply@x.example", "x", false, "fyi", std::nullopt, "medium", true,
         {"no_action", "ai", "AI 判定：仅知会（系统自动发信地址）", std::nullopt}},
        {"fyi from no-reply, no auto archive", "noreply@x.example", "x", false, "fyi", std::nullopt, "medium", false,
         {"triaging", "ai", "AI 建议无需处理（仅知会），请确认", std::nullopt}},
        {"noise from a person", "a@x.example", "x", false, "noise", std::nullopt, "low", true,
         {"triaging", "ai", "AI 建议无需处理（营销与自动通知），请确认", std::nullopt}},
        {"no action type", "a@x.example", "x", false, std::nullopt, std::nullopt, "low", true,
         {"triaging", "ai", "AI 没有给出是否需要处理", std::nullopt}},
    };
    // The policy is shared by all rows and only auto_archive is set anew. E-mail and analysis are
    // built fresh, so nothing leaks from one row to the next.
    for (const auto& c : cases) {
        email::Email e;
        e.sender_address = c.sender;
        e.subject = c.subject;
        e.platform = c.marker;
        // Every row carries the platform's signature, so the marker or the sender alone decides
        // whether it is a notice. Rows with neither show that a signature by itself does not make
        // one.
        e.dkim_pass = {"platform.example"};
        analysis::Analysis a;
        a.action_type = c.action;
        a.enforcement = c.enforcement;
        a.importance = c.importance;
        p.auto_archive = c.archive;
        // The labels are empty, so only sender and subject can make a rule match here.
        EXPECT_EQ(p.decide(e, a, {}), c.want) << c.name;
    }
}

// Two questions are kept apart. A claim needs the marker or the configured sender address; a
// notice needs a claim and, in dkim_pass, the exact domain of the configured sender.
TEST(Policy, APlatformNoticeIsAClaimTheReceivingServerVouchedFor) {
    const std::optional<std::string> configured = "notice@platform.example";
    const struct {
        const char* name;
        std::optional<std::string> platform_sender;
        bool marker;
        std::string sender;
        std::vector<std::string> dkim_pass;
        // claims without notice is the case to guard: the mail says it is from the platform but no
        // fitting signature backs it. A subdomain such as mail.platform.example does not fit, and
        // with no sender configured there is no domain to compare with.
        bool claims, notice;
    } cases[] = {
        {"marker and the platform's domain", configured, true, "a@x.example", {"platform.example"}, true, true},
        {"sender, blanks and case, and the domain", configured, false, " Notice@Platform.EXAMPLE ", {"other.example", "platform.example"}, true, true},
        {"marker without a passing signature", configured, true, "a@x.example", {}, true, false},
        {"sender without a passing signature", configured, false, "notice@platform.example", {}, true, false},
        {"marker signed by another domain", configured, true, "a@x.example", {"evil.example"}, true, false},
        {"marker signed by a subdomain", configured, true, "a@x.example", {"mail.platform.example"}, true, false},
        {"no claim, though signed by the platform", configured, false, "a@platform.example", {"platform.example"}, false, false},
        {"nothing configured proves nothing", std::nullopt, true, "notice@platform.example", {"platform.example"}, true, false},
        {"the maker's address alone", std::nullopt, false, "NoReply@Tidepost.App", {"tidepost.app"}, false, false},
    };
    for (const auto& c : cases) {
        Policy p;
        p.platform_sender = c.platform_sender;
        email::Email e;
        e.sender_address = c.sender;
        // The subject is the same in every row, including those that claim nothing, so wording
        // like that of a notice has no effect.
        e.subject = "新建工作流：Assigned to you";
        e.platform = c.marker;
        e.dkim_pass = c.dkim_pass;
        EXPECT_EQ(p.claims_platform(e), c.claims) << c.name;
        EXPECT_EQ(p.is_platform_notification(e), c.notice) << c.name;
        analysis::Analysis a;
        // This action type makes any mail that is not a notice end up open, so the state alone
        // shows whether the notice check stopped the decision early.
        a.action_type = "reply_required";
        EXPECT_EQ(p.decide(e, a, {}).state, c.notice ? "no_action" : "open") << c.name;
    }
}

// The labels come from the third argument of decide, not from the e-mail or the analysis, which
// carry none here. With c_trips the rule does not match and the decision falls through to the AI.
TEST(Policy, RulesMatchTheDecisionLabels) {
    Policy p;
    p.rules = {rule("账单", {{"labels", {"c_bills"}}})};
    email::Email e;
    e.sender_address = "a@x.example";
    analysis::Analysis a;
    EXPECT_EQ(p.decide(e, a, {"c_bills"}).actor_type, "rule");
    EXPECT_EQ(p.decide(e, a, {"c_trips"}).actor_type, "ai");
}

TEST(Policy, NoReplyAddresses) {
    // One separator at most may stand between the words, and digits may follow them. The pattern
    // must start at a boundary, such as the start, a plus sign or the @, so mynoreply fails while
    // bounce+noreply passes. Without an @ the text is not an address and never matches.
    const std::pair<const char*, bool> cases[] = {
        {"noreply@x.com", true},      {"no-reply@x.com", true},       {"no_reply@x.com", true},
        {"no.reply@x.com", true},     {"donotreply@x.com", true},     {"do-not-reply@x.com", true},
        {"do_not.reply@x.com", true}, {"noreply2@x.com", true},       {"bounce+noreply@x.com", true},
        {" NoReply@X.com ", true},    {"news@noreply.x.com", true},   {"noreplyx@x.com", false},
        {"mynoreply@x.com", false},   {"no--reply@x.com", false},     {"noreply", false},
    };
    for (const auto& [address, want] : cases) EXPECT_EQ(is_no_reply(address), want) << address;
}

}  // namespace
}  // namespace tidepost::screening::policy
