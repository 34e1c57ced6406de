// The team feedback chat end to end: the headless program syncs a real
// Dovecot mailbox of a team space and screens it against the stand-in, the
// mail filed under "订单". The manager tells the chat what it got wrong
// about one e-mail, gets a mixed proposal, names a new label and picks an
// assignee on the page, and confirms: the e-mail carries the new label,
// the new assignment rule comes first by priority, and the importance rule
// is an example in the team's guidance draft with its audit row. A member
// then confirms the same kind of proposal about another e-mail: the rule
// is not theirs to change, the labels and the example are applied.
#include "support/gateway_labelling.hpp"
#include "support/program_world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace tidepost::feedback::team_program_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

constexpr const char* kOrg = "org-tf";
constexpr const char* kTeam = "7e7e7e7e-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "7e7e7e7e-0000-4000-8000-0000000000aa";
constexpr const char* kMember = "7e7e7e7e-0000-4000-8000-0000000000b1";  // Mia, a member who takes assignments
constexpr const char* kOldRule = "7e7e7e7e-0000-4000-8000-0000000000c1";

class TeamFeedbackProgram : public ts::ProgramWorld {
protected:
    TeamFeedbackProgram() : ProgramWorld("team-feedback-program") {}

    void SetUp() override {
        connect({kOrg, kTeam, kMailbox, "team-feedback@tidepost.test"});
        add_member("mia@example.com", kMember, "member");
        gw.seed("team_members", {{{"id", "tm-mia"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"profile_id", kMember},
                                  {"role", "member"}, {"status", "active"}}});
        const auto label = [&](int n, const char* key, const char* name, const char* description) {
            return json{{"id", fmt::format("7e7e7e7e-0000-4000-8000-00000000010{}", n)},
                        {"organization_id", kOrg}, {"team_id", kTeam}, {"key", key}, {"name", name},
                        {"description", description}, {"color", "violet"}, {"enabled", true}, {"allow_overlap", true},
                        {"visibility", "everyone"}, {"visible_profile_ids", json::array()}, {"sort_order", 10 * n}};
        };
        gw.seed("email_labels", {label(1, "orders", "订单", "客户下的订单"), label(2, "ship", "物流", "发货和物流")});
        gw.seed("team_work_assign_rules",
                {{{"id", kOldRule}, {"organization_id", kOrg}, {"team_id", kTeam}, {"name", "订单组"}, {"enabled", true},
                  {"priority", 5}, {"label_keys", {"orders"}}, {"app_ids", json::array()}, {"assignee_profile_id", kMember},
                  {"created_at", "2025-01-01T00:00:00.000Z"}, {"updated_at", "2025-01-01T00:00:00.000Z"}}});
        ts::set_sorting(gw, kOrg, true);
    }

    ts::LabelAiService labelling{gw};

    std::pair<int, json> post(const ts::HeadlessProgram& program, const std::string& path, const json& body) {
        return call(program, "POST", path, body);
    }
    json mail(const std::string& id) {
        const auto rows = gw.select("email_messages", {{"id.eq", id}});
        return rows.empty() ? json() : rows[0];
    }
    std::string mail_with_subject(const std::string& subject) {
        const auto rows = gw.select("email_messages", {{"subject.eq", subject}});
        return rows.empty() ? std::string() : rows[0].value("id", "");
    }
    std::vector<json> audits(const std::string& action) { return gw.select("audit_logs", {{"action.eq", action}}); }
    json draft_examples() {
        const auto drafts = gw.select("ai_guidance_versions", {{"team_id.eq", kTeam}, {"status.eq", "draft"}});
        return drafts.size() == 1 ? drafts[0]["content"].value("examples", json::array()) : json();
    }

    // Two chat turns about `email_id` as the page sends them: the opening
    // complaint (the chat asks back) and the answer to its question; the
    // second turn's answer.
    json chat_to_a_proposal(const ts::HeadlessProgram& program, const std::string& email_id) {
        json messages = {{{"role", "user"}, {"content", "这封分错了，也该有人跟进"}}};
        auto [asked, question] = post(program, "/api/ai-guidance/feedback-chat", {{"emailId", email_id}, {"messages", messages}});
        EXPECT_EQ(asked, 200) << question.dump();
        EXPECT_EQ(question["proposal"], json()) << question.dump();
        EXPECT_FALSE(question["reply"].get<std::string>().empty()) << question.dump();
        messages.push_back({{"role", "assistant"}, {"content", question["reply"]}});
        messages.push_back({{"role", "user"}, {"content", "分类不对，要尽快回复，还要交给专人"}});
        auto [talked, turn] = post(program, "/api/ai-guidance/feedback-chat", {{"emailId", email_id}, {"messages", messages}});
        EXPECT_EQ(talked, 200) << turn.dump();
        return turn;
    }
};

TEST_F(TeamFeedbackProgram, ManagerAppliesAMixedProposalAndAMemberCannotTouchTheRules) {
    deliver(ts::plain_message("t1", "Shop <notice@shop.example>", "订单 8812 已发货"));
    deliver(ts::plain_message("t2", "Shop <notice@shop.example>", "订单 8813 退货"));
    auto program = start_signed_in();
    const auto filed = [&] {
        std::size_t n = 0;
        for (const auto& r : gw.rows("email_messages")) n += r.value("ai_labels", json::array()) == json{"orders"};
        return n;
    };
    ASSERT_TRUE(wait_for([&] { return filed() == 2; }, 120s)) << screened() << " screened";
    const auto shipped = mail_with_subject("订单 8812 已发货");
    const auto returned = mail_with_subject("订单 8813 退货");
    ASSERT_FALSE(shipped.empty());
    ASSERT_FALSE(returned.empty());

    // the manager opens the e-mail (the page reads the label catalogue with it) and chats about it:
    // the synced e-mail reaches the workflow, a mixed proposal comes back
    auto [opened, before] = call(*program, "GET", "/api/inbox/" + shipped);
    ASSERT_EQ(opened, 200) << before.dump();
    EXPECT_EQ(before["item"]["labels"], json{"orders"});
    const json turn = chat_to_a_proposal(*program, shipped);
    const json proposal = turn["proposal"];
    ASSERT_TRUE(proposal.is_object()) << turn.dump();
    EXPECT_EQ(proposal["issueType"], "mixed");
    EXPECT_EQ(proposal["labels"], json{"ship"});
    EXPECT_EQ(proposal["workflow"], json({{"mode", "create"}, {"name", "物流跟进"}, {"assigneeProfileId", ""}}));
    EXPECT_EQ(proposal["subjectHint"], "订单 # 已发货");
    EXPECT_EQ(turn["canManageTeam"], true);
    ASSERT_EQ(turn["flows"].size(), 1u) << turn.dump();
    EXPECT_EQ(turn["flows"][0]["id"], kOldRule);
    const auto calls = standin.feedback_chats.team_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["input"]["chat"]["subject"], "订单 8812 已发货");
    EXPECT_EQ(calls[1]["input"]["chat"]["labelKeys"], json{"orders"});

    // the page: a new label named in the dialog, Mia picked as the assignee
    json edited = proposal;
    edited["emailId"] = shipped;
    edited["newLabel"] = {{"name", "加急"}, {"description", "客户催着要的订单"}};
    edited["workflow"]["assigneeProfileId"] = kMember;
    auto [confirmed, done] = post(*program, "/api/ai-guidance/feedback-chat/confirm", edited);
    ASSERT_EQ(confirmed, 200) << done.dump();
    EXPECT_EQ(done["outcomes"], json({{"classification", "applied"}, {"workflow", "applied"}, {"importanceAction", "applied"}}));
    EXPECT_EQ(done["partial"], false);
    EXPECT_EQ(done["workflowApplied"], true);
    const auto message = done["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("已新建分类「加急」。")) << message;
    EXPECT_NE(message.find("已新建规则「物流跟进」，排在最前面。"), std::string::npos) << message;

    // the e-mail carries the new label
    const auto created = gw.select("email_labels", {{"team_id.eq", kTeam}, {"name.eq", "加急"}});
    ASSERT_EQ(created.size(), 1u);
    const auto new_key = created[0]["key"].get<std::string>();
    EXPECT_EQ(created[0]["description"], "客户催着要的订单");
    const json labels = {"ship", new_key};
    EXPECT_EQ(mail(shipped)["ai_labels"], labels);
    EXPECT_EQ(done["labels"], labels);
    const auto events = gw.select("email_handling_events", {{"email_message_id.eq", shipped}, {"action_key.eq", "labels_edited"}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["metadata"], json({{"from", {"orders"}}, {"to", labels}}));

    // and the e-mail's page shows it, with the change in its timeline
    auto [seen, detail] = call(*program, "GET", "/api/inbox/" + shipped);
    ASSERT_EQ(seen, 200) << detail.dump();
    EXPECT_EQ(detail["item"]["labels"], labels);
    ASSERT_FALSE(detail["timeline"].empty()) << detail.dump();
    EXPECT_EQ(detail["timeline"][0]["title"], "修改分类：订单 → 物流、加急");

    // the new rule comes first on the rules page
    auto [listed, page] = call(*program, "GET", "/api/team-assign-rules");
    ASSERT_EQ(listed, 200) << page.dump();
    ASSERT_EQ(page["rules"].size(), 2u) << page.dump();
    EXPECT_EQ(page["rules"][0]["name"], "物流跟进");
    EXPECT_EQ(page["rules"][0]["labelKeys"], labels);
    EXPECT_EQ(page["rules"][0]["assigneeProfileId"], kMember);
    EXPECT_EQ(page["rules"][0]["enabled"], true);
    EXPECT_LT(page["rules"][0]["priority"].get<int>(), page["rules"][1]["priority"].get<int>());
    EXPECT_EQ(page["rules"][1]["id"], kOldRule);
    ASSERT_EQ(audits("ai_feedback.workflow_create").size(), 1u);
    EXPECT_EQ(audits("ai_feedback.workflow_create")[0]["resource_id"], page["rules"][0]["id"]);

    // the importance rule is an example in the team's draft, with its audit row
    const json examples = draft_examples();
    ASSERT_EQ(examples.size(), 1u) << examples.dump();
    EXPECT_EQ(examples[0]["sender_domain"], "shop.example");
    EXPECT_EQ(examples[0]["subject"], "订单 # 已发货");
    EXPECT_NE(examples[0].dump().find("这类邮件要尽快回复"), std::string::npos) << examples.dump();
    const auto saved = audits("ai_guidance.save_draft");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["changes"]["team_id"], kTeam);
    EXPECT_EQ(saved[0]["changes"]["source"], "feedback_chat");
    EXPECT_EQ(saved[0]["actor_profile_id"], "p-sam");
    EXPECT_EQ(saved[0]["changes"]["examples"], 1);

    // the member: the same kind of proposal about the other e-mail
    ASSERT_EQ(ts::sign_in(*program, "mia@example.com"), 200);
    const json member_turn = chat_to_a_proposal(*program, returned);
    const json member_proposal = member_turn["proposal"];
    ASSERT_TRUE(member_proposal.is_object()) << member_turn.dump();
    EXPECT_EQ(member_proposal["issueType"], "mixed");
    // the chat names the rule the manager just created: the proposal adds to it rather than creating it again
    EXPECT_EQ(member_proposal["workflow"], json({{"mode", "add"}, {"ruleId", page["rules"][0]["id"]}}));
    EXPECT_EQ(member_turn["canManageTeam"], false);
    json member_edited = member_proposal;
    member_edited["emailId"] = returned;
    const auto rules_before = gw.rows("team_work_assign_rules");
    auto [member_confirmed, member_done] = post(*program, "/api/ai-guidance/feedback-chat/confirm", member_edited);
    ASSERT_EQ(member_confirmed, 200) << member_done.dump();
    EXPECT_EQ(member_done["outcomes"],
              json({{"classification", "applied"}, {"workflow", "not_allowed"}, {"importanceAction", "applied"}}));
    EXPECT_EQ(member_done["partial"], true);
    EXPECT_EQ(member_done["workflowApplied"], false);
    EXPECT_NE(member_done["message"].get<std::string>().find("规则要团队管理者改，这次没改"), std::string::npos)
        << member_done.dump();
    EXPECT_EQ(mail(returned)["ai_labels"], member_proposal["labels"]);
    EXPECT_NE(mail(returned)["ai_labels"], json{"orders"});
    EXPECT_EQ(gw.rows("team_work_assign_rules"), rules_before) << "a member's confirmation leaves the rules alone";
    EXPECT_EQ(audits("ai_feedback.workflow_create").size(), 1u);
    const json after = draft_examples();
    ASSERT_EQ(after.size(), 2u) << after.dump();
    EXPECT_EQ(after[1]["subject"], "订单 # 退货");
    const auto member_saved = audits("ai_guidance.save_draft");
    ASSERT_EQ(member_saved.size(), 2u);
    EXPECT_EQ(member_saved[1]["actor_profile_id"], kMember);
}

}  // namespace
}  // namespace tidepost::feedback::team_program_test
