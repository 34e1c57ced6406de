// The personal feedback chat end to end: the headless program syncs a real
// Dovecot mailbox and screens it against the stand-in, two reports become
// works; the user says one of them needs no work, the chat proposes a
// "skip" rule for the sender's domain, the trial screens the e-mail and
// the other report with and without it, and the confirmation (with the
// looser consent) publishes the rule and settles the e-mail.
#include "support/program_world.hpp"

#include <gtest/gtest.h>

namespace tidepost::feedback::program_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

constexpr const char* kOrg = "org-f";
constexpr const char* kTeam = "7f7f7f7f-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "7f7f7f7f-0000-4000-8000-0000000000aa";

class FeedbackProgram : public ts::ProgramWorld {
protected:
    FeedbackProgram() : ProgramWorld("feedback-program") {}
    std::vector<json> rows(const std::string& table) { return gw.rows(table); }
};

TEST_F(FeedbackProgram, AWorkMailsSkipRuleIsTriedAndConfirmed) {
    connect({kOrg, kTeam, kMailbox, "feedback@tidepost.test", true});
    ts::WorkflowScript script;
    script.work_for = {"周报"};
    ai.apply(script);
    deliver(ts::plain_message("r1", "Reports <reports@acme.example>", "周报 第一周"));
    deliver(ts::plain_message("r2", "Reports <reports@acme.example>", "周报 第二周"));
    deliver(ts::plain_message("n1", "News <news@other.example>", "新闻"));
    auto program = start_signed_in();
    ASSERT_TRUE(wait_for([&] { return rows("work_emails").size() == 2; }, 120s)) << screened() << " screened";
    const auto email_id = rows("work_emails")[0]["email_id"].get<std::string>();

    const auto post = [&](const std::string& path, const json& body) { return call(*program, "POST", path, body); };
    auto [opened, opening] = post("/api/works/feedback-chat", {{"emailId", email_id}});
    ASSERT_EQ(opened, 200) << opening.dump();
    EXPECT_TRUE(opening["reply"].get<std::string>().starts_with("这封判成了需要处理，所以建了一项工作『周报")) << opening.dump();
    EXPECT_EQ(opening["proposal"], json());

    const json messages = {{{"role", "user"}, {"content", "这类周报不用建工作"}},
                           {{"role", "assistant"}, {"content", "只对这个发件人吗？"}},
                           {{"role", "user"}, {"content", "只对这个发件人"}}};
    auto [talked, turn] = post("/api/works/feedback-chat", {{"emailId", email_id}, {"messages", messages}});
    ASSERT_EQ(talked, 200) << turn.dump();
    const json proposal = turn["proposal"];
    ASSERT_TRUE(proposal.is_object()) << turn.dump();
    EXPECT_EQ(proposal["handling"], "skip");
    EXPECT_EQ(proposal["senderDomain"], "acme.example");

    const auto versions_before = rows("ai_guidance_versions").size();
    auto [tried, trial] = post("/api/works/feedback-chat/preview", {{"emailId", email_id}, {"proposal", proposal}});
    ASSERT_EQ(tried, 200) << trial.dump();
    ASSERT_GE(trial["samples"].size(), 1u);
    EXPECT_LE(trial["samples"].size(), 5u);
    EXPECT_EQ(trial["samples"][0]["current"], true);
    EXPECT_EQ(trial["samples"][0]["before"]["becomesWork"], true) << trial.dump();
    EXPECT_EQ(rows("ai_guidance_versions").size(), versions_before) << "a trial publishes nothing";

    auto [refused, why] = post("/api/works/feedback-chat/confirm", {{"emailId", email_id}, {"proposal", proposal}});
    EXPECT_EQ(refused, 409);
    EXPECT_EQ(why["code"], "looser_unconfirmed");
    auto [confirmed, done] =
        post("/api/works/feedback-chat/confirm", {{"emailId", email_id}, {"proposal", proposal}, {"confirmLooser", true}});
    ASSERT_EQ(confirmed, 200) << done.dump();
    EXPECT_EQ(done["published"], true);

    const auto active = gw.select("ai_guidance_versions", {{"team_id.eq", kTeam}, {"status.eq", "active"}});
    ASSERT_EQ(active.size(), 1u);
    const auto& examples = active[0]["content"]["examples"];
    ASSERT_FALSE(examples.empty());
    EXPECT_EQ(examples.back()["sender_domain"], "acme.example");
    EXPECT_EQ(examples.back()["expected"]["action_type"], "fyi");
    EXPECT_EQ(gw.select("email_messages", {{"id.eq", email_id}})[0]["handling_state"], "no_action");
    EXPECT_EQ(gw.select("audit_logs", {{"action.eq", "ai_guidance.publish"}}).size(), 1u);
}

}  // namespace
}  // namespace tidepost::feedback::program_test
