// The personal feedback chat end to end: the headless program syncs a real
// Dovecot mailbox and screens it against the stand-in, two reports become
// works; the user says one of them needs no work, the chat proposes a
// "skip" rule for the sender's domain, the trial screens the e-mail and
// the other report with and without it, and the confirmation (with the
// looser consent) publishes the rule and settles the e-mail. The label
// road likewise: a mail filed under the wrong category moves to another
// label whose description the chat rewrote.
#include "support/gateway_labelling.hpp"
#include "support/program_world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tidepost::feedback::program_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

// The ids passed to connect come back in the seeded labels and in the guidance query, so rows and
// the running program belong to one organization and team. An id changed in one place alone would
// leave those lookups empty.
constexpr const char* kOrg = "org-f";
constexpr const char* kTeam = "7f7f7f7f-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "7f7f7f7f-0000-4000-8000-0000000000aa";

// The base class brings the gateway, the scripted AI, mail delivery and the signed-in program.
// Tests must set up scripts, labels and mails in that world first and call start_signed_in()
// afterwards, because the program starts syncing on its own.
class FeedbackProgram : public ts::ProgramWorld {
protected:
    FeedbackProgram() : ProgramWorld("feedback-program") {}
    std::vector<json> rows(const std::string& table) { return gw.rows(table); }
};

TEST_F(FeedbackProgram, AWorkMailsSkipRuleIsTriedAndConfirmed) {
    connect({kOrg, kTeam, kMailbox, "feedback@tidepost.test", true});
    ts::WorkflowScript script;
    // Both report subjects contain this word and the news subject does not. So two of the three
    // mails become works, and the wait below can ask for exactly two rows.
    script.work_for = {"周报"};
    ai.apply(script);
    deliver(ts::plain_message("r1", "Reports <reports@acme.example>", "周报 第一周"));
    deliver(ts::plain_message("r2", "Reports <reports@acme.example>", "周报 第二周"));
    deliver(ts::plain_message("n1", "News <news@other.example>", "新闻"));
    auto program = start_signed_in();
    // Sync and screening run in the background, so the test polls for up to 120 seconds. Indexing
    // the rows before both links exist could read an empty list.
    ASSERT_TRUE(wait_for([&] { return rows("work_emails").size() == 2; }, 120s)) << screened() << " screened";
    // Either report may be linked first. Both come from the same sender and domain, so the checks
    // below hold for whichever one this is.
    const auto email_id = rows("work_emails")[0]["email_id"].get<std::string>();

    const auto post = [&](const std::string& path, const json& body) { return call(*program, "POST", path, body); };
    auto [opened, opening] = post("/api/works/feedback-chat", {{"emailId", email_id}});
    ASSERT_EQ(opened, 200) << opening.dump();
    // Only the start is compared: the title goes on after the shared word and differs between the
    // two reports.
    EXPECT_TRUE(opening["reply"].get<std::string>().starts_with("这封判成了需要处理，所以建了一项工作『周报")) << opening.dump();
    // A default json() is null. The opening turn asks a question and has nothing to propose until
    // the user has answered.
    EXPECT_EQ(opening["proposal"], json());

    // The whole conversation travels with each request, the assistant's question included. It ends
    // with a user message, which is what makes the turn ask the AI for a proposal.
    const json messages = {{{"role", "user"}, {"content", "这类周报不用建工作"}},
                           {{"role", "assistant"}, {"content", "只对这个发件人吗？"}},
                           {{"role", "user"}, {"content", "只对这个发件人"}}};
    auto [talked, turn] = post("/api/works/feedback-chat", {{"emailId", email_id}, {"messages", messages}});
    ASSERT_EQ(talked, 200) << turn.dump();
    // The proposal goes back as the JSON it arrived in, first to the trial and then to the
    // confirmation, as a client would send it.
    const json proposal = turn["proposal"];
    ASSERT_TRUE(proposal.is_object()) << turn.dump();
    EXPECT_EQ(proposal["handling"], "skip");
    EXPECT_EQ(proposal["senderDomain"], "acme.example");

    // Counted before the trial and compared after it, so the check holds however many versions
    // exist already.
    const auto versions_before = rows("ai_guidance_versions").size();
    auto [tried, trial] = post("/api/works/feedback-chat/preview", {{"emailId", email_id}, {"proposal", proposal}});
    ASSERT_EQ(tried, 200) << trial.dump();
    // The mail under discussion comes first and is marked current; at most four others follow,
    // which gives the bound of five. The index below needs at least one sample, hence ASSERT.
    ASSERT_GE(trial["samples"].size(), 1u);
    EXPECT_LE(trial["samples"].size(), 5u);
    EXPECT_EQ(trial["samples"][0]["current"], true);
    EXPECT_EQ(trial["samples"][0]["before"]["becomesWork"], true) << trial.dump();
    EXPECT_EQ(rows("ai_guidance_versions").size(), versions_before) << "a trial publishes nothing";

    // A skip rule loosens the screening, so without confirmLooser it is refused with 409. This
    // call has to come before the accepted one, after which the same rule would already be in use.
    auto [refused, why] = post("/api/works/feedback-chat/confirm", {{"emailId", email_id}, {"proposal", proposal}});
    EXPECT_EQ(refused, 409);
    EXPECT_EQ(why["code"], "looser_unconfirmed");
    auto [confirmed, done] =
        post("/api/works/feedback-chat/confirm", {{"emailId", email_id}, {"proposal", proposal}, {"confirmLooser", true}});
    ASSERT_EQ(confirmed, 200) << done.dump();
    EXPECT_EQ(done["published"], true);

    // Publishing must leave one active version for the team. The new rule is looked for at the end
    // of its examples, and "skip" is stored there as the action type "fyi".
    const auto active = gw.select("ai_guidance_versions", {{"team_id.eq", kTeam}, {"status.eq", "active"}});
    ASSERT_EQ(active.size(), 1u);
    const auto& examples = active[0]["content"]["examples"];
    ASSERT_FALSE(examples.empty());
    EXPECT_EQ(examples.back()["sender_domain"], "acme.example");
    EXPECT_EQ(examples.back()["expected"]["action_type"], "fyi");
    EXPECT_EQ(gw.select("email_messages", {{"id.eq", email_id}})[0]["handling_state"], "no_action");
    EXPECT_EQ(gw.select("audit_logs", {{"action.eq", "ai_guidance.publish"}}).size(), 1u);
}

TEST_F(FeedbackProgram, AMailsLabelRuleIsTriedAndConfirmed) {
    // the road of a wrong category: the user says the mail belongs elsewhere,
    // the chat proposes the other label with a description that takes mail
    // like it, the trial shows the move, and the confirmation rewrites the
    // description and refiles the mail
    connect({kOrg, kTeam, kMailbox, "labels@tidepost.test", true});
    // The number n ends the id and sets the order: n = 1 gives an id ending in 0101 and sort order
    // 10. It must stay a single digit, or the id's last group grows past twelve characters.
    const auto label = [&](int n, const char* key, const char* name, const char* description) {
        return json{{"id", fmt::format("7f7f7f7f-0000-4000-8000-00000000010{}", n)},
                    {"organization_id", kOrg}, {"team_id", kTeam}, {"key", key}, {"name", name},
                    {"description", description}, {"color", "violet"}, {"enabled", true}, {"allow_overlap", true},
                    {"visibility", "everyone"}, {"visible_profile_ids", json::array()}, {"sort_order", 10 * n}};
    };
    gw.seed("email_labels", {label(1, "orders", "订单", "客户下的订单"), label(2, "ship", "物流", "发货和物流")});
    // Kept as a named local so that it lives until the end of the test; the trial needs it long
    // after the program has started.
    ts::LabelAiService relabelling(gw);  // the trial's previews of the labels
    ts::set_sorting(gw, kOrg, true);
    deliver(ts::plain_message("o1", "Shop <notice@shop.example>", "订单 8812 已发货"));
    deliver(ts::plain_message("o2", "Shop <notice@shop.example>", "订单 8813 已发货"));
    auto program = start_signed_in();
    // The whole label array is compared, so a mail counts only when "orders" is its single label.
    // A row without the member reads as an empty array and is passed over.
    const auto labelled = [&] {
        std::vector<json> out;
        for (const auto& r : rows("email_messages"))
            if (r.value("ai_labels", json::array()) == json{"orders"}) out.push_back(r);
        return out;
    };
    ASSERT_TRUE(wait_for([&] { return labelled().size() == 2; }, 120s)) << screened() << " screened";
    const auto email_id = labelled()[0]["id"].get<std::string>();

    const auto post = [&](const std::string& path, const json& body) { return call(*program, "POST", path, body); };
    // The issue member picks the label road. The opening question names the present category, and
    // the first quick reply offers the other one.
    auto [opened, opening] = post("/api/works/feedback-chat", {{"emailId", email_id}, {"issue", "label"}});
    ASSERT_EQ(opened, 200) << opening.dump();
    EXPECT_EQ(opening["reply"], "这封现在分在『订单』。应该分到哪一类？");
    EXPECT_EQ(opening["replies"][0], "物流");

    const json messages = {{{"role", "user"}, {"content", "这封是发货通知"}},
                           {{"role", "assistant"}, {"content", "应该分到哪一类？"}},
                           {{"role", "user"}, {"content", "物流"}}};
    auto [talked, turn] =
        post("/api/works/feedback-chat", {{"emailId", email_id}, {"issue", "label"}, {"messages", messages}});
    ASSERT_EQ(talked, 200) << turn.dump();
    const json proposal = turn["proposal"];
    ASSERT_TRUE(proposal.is_object()) << turn.dump();
    EXPECT_EQ(proposal["labels"], json{"ship"});
    // The rewrite carries the description it was based on. The confirmation compares it with the
    // label's present text and so notices an edit made in between.
    EXPECT_EQ(proposal["rewrites"][0]["original"], "发货和物流");

    auto [tried, trial] = post("/api/works/feedback-chat/preview", {{"emailId", email_id}, {"proposal", proposal}});
    ASSERT_EQ(tried, 200) << trial.dump();
    EXPECT_EQ(trial["issue"], "label");
    ASSERT_GE(trial["samples"].size(), 1u);
    EXPECT_EQ(trial["samples"][0]["current"], true);
    EXPECT_EQ(gw.select("email_labels", {{"key.eq", "ship"}})[0]["description"], "发货和物流") << "a trial writes nothing";
    EXPECT_EQ(gw.select("email_messages", {{"id.eq", email_id}})[0]["ai_labels"], json{"orders"});

    // No confirmLooser is sent here, and the label proposal is accepted without it.
    auto [confirmed, done] = post("/api/works/feedback-chat/confirm", {{"emailId", email_id}, {"proposal", proposal}});
    ASSERT_EQ(confirmed, 200) << done.dump();
    EXPECT_EQ(done["email"]["labels"], json{"ship"});
    // The label must now hold the proposal's own text, and the check below it sees "ship" replace
    // "orders" on the mail instead of joining it.
    EXPECT_EQ(gw.select("email_labels", {{"key.eq", "ship"}})[0]["description"], proposal["rewrites"][0]["description"]);
    EXPECT_EQ(gw.select("email_messages", {{"id.eq", email_id}})[0]["ai_labels"], json{"ship"});
}

}  // namespace
}  // namespace tidepost::feedback::program_test
