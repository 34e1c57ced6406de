// The two team feedback routes against the whole stand-in: the chat turn
// and the confirmation, with the stand-in's request log showing what each
// one reads and writes (refusals write nothing, a repeat adds nothing twice).
#include "feedback/team_chat.hpp"
#include "feedback/team_confirm.hpp"

#include "account/shell.hpp"
#include "screening/world.hpp"
#include "support/gateway_feedback.hpp"

#include <gtest/gtest.h>

namespace tidepost::feedback::team_feedback {
namespace routes_test {

using nlohmann::json;
using screening::testing::kOrg;
using screening::testing::kTeam;

// The ids the tests share have UUID shape, as the routes refuse a malformed one early: the "bad
// id" case sends "x" and expects 400, while a well-formed id that belongs to no e-mail gets 404.
constexpr const char* kMail = "0b0b0b0b-0000-4000-8000-00000000000a";
constexpr const char* kAssignee = "0d0d0d0d-0000-4000-8000-000000000001";
constexpr const char* kViewer = "0d0d0d0d-0000-4000-8000-000000000002";
constexpr const char* kRuleId = "0e0e0e0e-0000-4000-8000-000000000001";

// Googletest builds a new fixture object for each test, so seeds, injected faults and the
// signed-in user do not carry over from one test to the next. Within one test they do, and several
// tests below depend on the order of their steps for that reason.
class TeamRoutes : public ::testing::Test {
protected:
    // Must stay declared before chats, because members are initialized in declaration order and
    // chats refers to an object inside world.
    screening::testing::World world;
    testsupport::FeedbackChats& chats = world.w.standin.feedback_chats;

    // Sets up what the tests start from: two labels open to the caller, one ("hush") visible to
    // p-other alone, and a mail labelled ship. kAssignee is an active member who can be given
    // work, while kViewer is active too but has the role that makes an assignee invalid. The
    // account added last is a plain member and is not signed in here, so a test runs as the
    // world's default user, a manager, unless it calls as_member or switch_to.
    TeamRoutes() {
        world.label("bill", "账单", {{"description", "账单和发票"}});
        world.label("ship", "物流", {{"description", "物流通知"}});
        world.label("hush", "保密", {{"description", "只给别人"}, {"visibility", "members"}, {"visible_profile_ids", {"p-other"}}});
        // The capitals and the trailing blank in the address are deliberate: the tests expect the
        // domain to come out as "shop.example". The digits in the subject serve the same purpose,
        // since "订单 12345678 已发货" must reach proposals and stored examples as "订单 # 已发货".
        world.mail(kMail, {{"sender_address", "Notice@Shop.Example "}, {"subject", "订单 12345678 已发货"}, {"ai_labels", {"ship"}}});
        world.gw.seed("team_members", {{{"id", "tm1"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"profile_id", kAssignee},
                                        {"role", "member"}, {"status", "active"}},
                                       {{"id", "tm2"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"profile_id", kViewer},
                                        {"role", "viewer"}, {"status", "active"}}});
        world.w.accounts.add(json{{"email", "mia@example.com"},
                                  {"profileId", "p-mia"},
                                  {"name", "Mia"},
                                  {"code", "123456"},
                                  {"teams", {{{"id", kTeam}, {"organizationId", kOrg}, {"name", "组"}, {"chainRole", "member"}}}}});
    }

    void as_member() { world.w.signed_in_as("mia@example.com"); }
    // Another user after calls were made: the account the program cached
    // for the last one is dropped, as signing out does.
    void switch_to(const std::string& email) {
        // The cache is dropped after the new sign-in, so that the next route call has to resolve
        // the account again and cannot answer with the role of the previous user.
        world.w.signed_in_as(email);
        account::shell::clear_cache(world.state);
    }
    void new_label_cases(bool manager);

    // Seeds a rule row directly, bypassing the confirm route and its checks, so a test can start
    // from states such as a disabled rule, a name with outer blanks or a viewer as assignee. The
    // fixed updated_at gives the row a stamp that a conditional update can compare.
    void rule(const std::string& id, const std::string& name, json keys, json priority, bool enabled = true,
              const std::string& assignee = kAssignee) {
        world.gw.seed("team_work_assign_rules", {{{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"name", name},
                                                  {"enabled", enabled}, {"priority", priority}, {"label_keys", keys},
                                                  {"app_ids", json::array()}, {"assignee_profile_id", assignee},
                                                  {"created_at", "2025-01-01T00:00:00.000Z"}, {"updated_at", "2025-01-01T00:00:00.000Z"}}});
    }

    // Calls the route function itself with a signed-in request, so no router check runs first. The
    // result holds either a response or an error with status, code and message. The messages
    // depend on lang, which is why most expected texts are Chinese and the calls made with "en"
    // expect English.
    api::http::Result call_chat(json body, const std::string& lang = "zh") {
        return chat(world.state, testsupport::SignedInWorld::request("POST", "ai-guidance/feedback-chat", std::move(body), lang));
    }
    // Returns the raw result, for tests that expect a refusal or a status other than 200. Tests
    // that expect success go through confirmed instead.
    api::http::Result call_confirm(json body, const std::string& lang = "zh") {
        return confirm(world.state, testsupport::SignedInWorld::request("POST", "ai-guidance/feedback-chat/confirm", std::move(body), lang));
    }
    // Returns the answer of a confirmation that should succeed. An error adds a failure and gives
    // back null, as the fatal ASSERT macros cannot be used in a function that returns a value. The
    // status needs its own check because a 409 can also arrive as an ordinary JSON response, as in
    // DraftChangedUnderTheWrite.
    json confirmed(json body) {
        auto r = call_confirm(body);
        if (!r) {
            ADD_FAILURE() << r.error().status << " " << r.error().message;
            return json();
        }
        EXPECT_EQ(r->as_json()->status, 200) << r->as_json()->value.dump();
        return r->as_json()->value;
    }

    // The writes the stand-in saw: table writes and the writing functions.
    std::vector<std::string> writes() const {
        // The result keeps the order of the log, so a test can compare it with an exact sequence.
        // It covers everything since the last clear_log.
        std::vector<std::string> out;
        for (const auto& l : world.gw.log()) {
            // Database functions are called through /rpc/ whether they read or write, so the HTTP
            // method does not tell them apart. They count only when they are one of the two
            // writers named here; a new writing function must be added to this list, or the tests
            // for refusals would not notice it.
            const bool rpc = l.path.find("/rpc/") != std::string::npos;
            const bool writer = l.path.ends_with("/rpc/create_email_label_with_correction") ||
                                l.path.ends_with("/rpc/apply_email_label_correction_with_evidence");
            // Calls to the AI workflow are left out because they are not GET requests either, yet
            // change no table.
            if (writer || (l.method != "GET" && !rpc && l.path.find("/workflow/") == std::string::npos))
                out.push_back(l.method + " " + l.path);
        }
        return out;
    }
    // Counts requests to the table whatever their method, so an expected 0 means that the table
    // was neither read nor written.
    std::size_t reads_of(const std::string& table) const { return world.gw.log_for(world.gw.table_path(table)).size(); }
    // Keeps the order of the rows, so index 0 is the entry of the first confirmation, index 1 that
    // of its repeat, and back() the latest.
    std::vector<json> audits(const std::string& action) const {
        std::vector<json> out;
        for (const auto& a : world.gw.rows("audit_logs"))
            if (a.value("action", "") == action) out.push_back(a);
        return out;
    }
    // Takes the first draft version found. A draft without examples gives an empty array and no
    // draft at all gives null; size() is 0 for both, so a test that must tell them apart has to
    // check the type.
    json draft_examples() const {
        for (const auto& v : world.gw.rows("ai_guidance_versions"))
            if (v.value("status", "") == "draft") return v["content"].value("examples", json::array());
        return json();
    }
    json mail_labels() const {
        for (const auto& m : world.gw.rows("email_messages"))
            if (m.value("id", "") == kMail) return m["ai_labels"];
        return json();
    }

    // A confirmation that touches all three areas: category, rule and importance. The label is
    // given by its display name "账单", and the tests expect it to be stored under its key "bill".
    static json mixed_body(json extra = json::object()) {
        json body = {{"emailId", kMail},
                     {"issueType", "mixed"},
                     {"labels", {"账单"}},
                     {"classificationInstruction", "订单通知归账单"},
                     {"importanceActionInstruction", "这类邮件要尽快回复"},
                     {"workflowInstruction", "交给专人跟进"},
                     {"workflow", {{"mode", "create"}, {"name", "账单跟进"}, {"assigneeProfileId", kAssignee}}},
                     {"subjectHint", "订单 12345678 已发货"}};
        // update replaces whole top-level members and does not merge nested ones. Passing
        // {"workflow", {{"mode", "keep"}}} therefore leaves a workflow without name and assignee,
        // not the default one with another mode.
        body.update(extra);
        return body;
    }
};

TEST_F(TeamRoutes, ChatTurnAnswersTheProposalWithEnabledRulesAndFlags) {
    // One enabled and one disabled rule, because the two receivers get different lists: the page
    // is sent one flow, the AI workflow both.
    rule(kRuleId, "物流组", {"ship"}, 5);
    rule("0e0e0e0e-0000-4000-8000-000000000002", "停用", {"bill"}, 1, false);
    std::string preview;
    // Each emoji takes four bytes in UTF-8, so the preview has 1200 bytes. The check below expects
    // a length of 250 by char_length, which shows that the limit is not a count of bytes.
    for (int i = 0; i < 300; ++i) preview += "😀";
    world.gw.update("email_messages", [&](std::vector<json>& rows) {
        for (auto& r : rows) r["body_preview"] = preview;
    });
    const json body = {{"emailId", kMail},
                       {"messages",
                        {{{"role", "user"}, {"content", "分类不对"}}, {{"role", "assistant"}, {"content", "哪里？"}},
                         {{"role", "user"}, {"content", "应该是账单"}}}}};
    auto r = call_chat(body);
    ASSERT_TRUE(r) << r.error().message;
    const json answer = r->as_json()->value;
    // the categories were named: a proposal about them alone
    EXPECT_EQ(answer["reply"], "好的，这类邮件以后分到「账单」。确认后生效。");
    EXPECT_EQ(answer["proposal"]["issueType"], "classification");
    EXPECT_EQ(answer["proposal"]["labels"], json({"bill"}));
    EXPECT_EQ(answer["proposal"]["subjectHint"], "订单 # 已发货");
    ASSERT_EQ(answer["flows"].size(), 1u);
    EXPECT_EQ(answer["flows"][0]["name"], "物流组");
    // The page learns the rule's name but not who is assigned to it.
    EXPECT_FALSE(answer["flows"][0].contains("assigneeProfileId"));
    EXPECT_EQ(answer["canManageTeam"], true);
    EXPECT_EQ(answer["canManageTenant"], true);

    // Looks at the other side of the same turn: what was sent to the AI workflow, as opposed to
    // what came back to the page.
    const auto calls = chats.team_calls();
    ASSERT_EQ(calls.size(), 1u);
    const json input = calls[0]["input"];
    EXPECT_EQ(input["chat"]["senderDomain"], "shop.example");
    EXPECT_EQ(input["chat"]["flowName"], "物流组");
    EXPECT_EQ(input["chat"]["flows"].size(), 2u);  // the workflow sees the disabled rule too
    EXPECT_EQ(core::util::char_length(input["chat"]["preview"].get<std::string>()), 250u);
    EXPECT_EQ(input["instruction_contract"]["mixed_must_split"], true);
    // A label hidden from the caller must not reach the AI either, since its name could then come
    // back in a reply.
    for (const auto& l : input["chat"]["labels"]) EXPECT_NE(l["key"], "hush");
    EXPECT_TRUE(writes().empty());
}

TEST_F(TeamRoutes, ChatFailures) {
    const json turn = {{"emailId", kMail}, {"messages", {{{"role", "user"}, {"content", "不对"}}}}};
    // an e-mail hidden from the caller by its labels is not found
    world.gw.update("email_messages", [](std::vector<json>& rows) {
        // With hush as its single label the mail is out of the caller's sight. The answer is 404
        // and not 403, so it does not reveal that the mail exists.
        for (auto& r : rows) r["ai_labels"] = {"hush"};
    });
    EXPECT_EQ(call_chat(turn).error().status, 404);
    EXPECT_EQ(call_chat(turn, "en").error().message, "Email not found");
    // The visible label has to be put back first, or the turns below would end at the same 404 and
    // not reach the faults they are meant to test.
    world.gw.update("email_messages", [](std::vector<json>& rows) {
        for (auto& r : rows) r["ai_labels"] = {"ship"};
    });
    // A 500 from the database becomes a 502 with a message that asks for another try, while the
    // 403 injected next keeps its status, as sending the turn again would not help there.
    world.gw.inject(testsupport::Fault::status(world.gw.table_path("team_work_assign_rules"), 500, {{"message", "boom"}}));
    auto failed = call_chat(turn);
    EXPECT_EQ(failed.error().status, 502);
    EXPECT_EQ(failed.error().message, "这次没接上，请再发一次");
    world.gw.inject(testsupport::Fault::status(world.gw.table_path("team_work_assign_rules"), 403, {{"message", "denied"}}));
    EXPECT_EQ(call_chat(turn).error().status, 403);
    chats.push_team(testsupport::FeedbackChats::hostile("error"));
    EXPECT_EQ(call_chat(turn).error().code, "AI_TIMEOUT");
    chats.push_team(testsupport::FeedbackChats::hostile("deep"));
    auto deep = call_chat(turn);
    // Two results are accepted for the deeply nested answer: an error, or a response whose
    // proposal is not an object. Testing deep first keeps the value from being read when there is
    // only an error.
    EXPECT_FALSE(deep && deep->as_json()->value["proposal"].is_object());
    EXPECT_TRUE(writes().empty());
}

TEST_F(TeamRoutes, ManagerAppliesAMixedProposalAndARepeatAddsNothing) {
    rule(kRuleId, "物流组", {"ship"}, 5);
    // Asks for a new label on top of the existing one, so this single confirmation creates a
    // label, corrects the mail, creates a rule and adds an example to the draft.
    const json body = mixed_body({{"newLabel", {{"name", "订单"}, {"description", "网店的订单通知"}}}});
    const json first = confirmed(body);
    EXPECT_EQ(first["outcomes"], json({{"classification", "applied"}, {"workflow", "applied"}, {"importanceAction", "applied"}}));
    EXPECT_EQ(first["partial"], false);
    EXPECT_EQ(first["workflowApplied"], true);
    const auto labels = mail_labels();
    // The mail had ship and now has bill plus the new label, whose key is not fixed here; that is
    // why the size and the first entry are checked separately. The 3 categories in the message
    // agree with this change: one label removed and two added.
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0], "bill");
    EXPECT_EQ(first["labels"], labels);
    EXPECT_EQ(first["message"],
              "已新建分类「订单」。这封邮件的分类已改，之后重新分析不会覆盖。本次分类纠错已加入 3 个分类的规则优化素材。已新建规则「账单跟进」，排在最前面。"
              "重要性 / 是否处理规则已写入 AI 智能优化草稿。试一试并发布后，初筛才会带上。");
    // the new rule comes first by priority, with the e-mail's labels after the correction
    const auto rules = world.gw.rows("team_work_assign_rules");
    // The seeded rule is row 0 and the created one row 1. Lower numbers come first: beside a rule
    // with priority 5 the new one gets 0, whereas in a team without rules it gets 10, as
    // AuditFailureLeavesTheRuleWithAWarning shows.
    ASSERT_EQ(rules.size(), 2u);
    const auto created = rules[1];
    EXPECT_EQ(created["priority"], 0);
    EXPECT_EQ(created["label_keys"], labels);
    EXPECT_EQ(created["assignee_profile_id"], kAssignee);
    const json examples = draft_examples();
    ASSERT_EQ(examples.size(), 1u);
    EXPECT_EQ(examples[0]["sender_domain"], "shop.example");
    EXPECT_EQ(examples[0]["subject"], "订单 # 已发货");
    EXPECT_EQ(audits("ai_guidance.save_draft").size(), 1u);
    EXPECT_EQ(audits("ai_feedback.workflow_create").size(), 1u);
    EXPECT_EQ(audits("ai_guidance.save_draft")[0]["changes"]["examples"], 1);

    // the same confirmation again: the label exists now and is reused, the rule is found, the example is there
    const auto writes_before = writes().size();
    const json second = confirmed(body);
    // The workflow outcome is "applied" again although no rule was created, since the state asked
    // for is in place. workflowApplied is what tells a real change from a reused rule: it was true
    // the first time and is false now.
    EXPECT_EQ(second["outcomes"], json({{"classification", "unchanged"}, {"workflow", "applied"}, {"importanceAction", "applied"}}));
    EXPECT_EQ(second["workflowApplied"], false);
    EXPECT_EQ(world.gw.rows("team_work_assign_rules").size(), 2u);
    EXPECT_EQ(draft_examples().size(), 1u);
    // Three labels from the fixture plus the one created by the first call.
    EXPECT_EQ(world.gw.rows("email_labels").size(), 4u);
    EXPECT_EQ(audits("ai_feedback.workflow_create")[1]["changes"]["reused_existing"], true);
    EXPECT_EQ(audits("ai_guidance.save_draft")[1]["changes"]["idempotent_retry"], true);
    EXPECT_NE(second["message"].get<std::string>().find("分类「订单」已存在，本次没有重复创建"), std::string::npos);
    // no rule, label or draft written again: the correction call and the two audit rows
    const auto all = writes();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(writes_before), all.end()),
              (std::vector<std::string>{"POST " + world.gw.table_path("rpc/apply_email_label_correction_with_evidence"),
                                        "POST " + world.gw.table_path("audit_logs"), "POST " + world.gw.table_path("audit_logs")}));
}

TEST_F(TeamRoutes, MemberMixedConfirmationNeverTouchesRules) {
    as_member();
    // a workflow member the manager's checks would refuse: a member's is not read
    const json answer = confirmed(mixed_body({{"workflow", {{"mode", 42}}}}));
    EXPECT_EQ(answer["outcomes"]["workflow"], "not_allowed");
    EXPECT_EQ(answer["outcomes"]["classification"], "applied");
    EXPECT_EQ(answer["outcomes"]["importanceAction"], "applied");
    EXPECT_EQ(answer["partial"], true);
    EXPECT_NE(answer["message"].get<std::string>().find("规则要团队管理者改，这次没改"), std::string::npos);
    // These two tables serve to check an assignee. No request to them means that the workflow part
    // was set aside before its content was looked at, which is why a mode of 42 does no harm here.
    EXPECT_EQ(reads_of("team_members"), 0u);
    EXPECT_EQ(reads_of("mail_alert_member_bindings"), 0u);
    for (const auto& w : writes()) EXPECT_EQ(w.find("team_work_assign_rules"), std::string::npos) << w;
}

TEST_F(TeamRoutes, RefusalsWriteNothing) {
    // The first row marks a member of this organization as departed. The second does the same to
    // kAssignee but in another organization, and the cases below that assign him still expect
    // their own error instead of the one about the assignee.
    world.gw.seed("mail_alert_member_bindings",
                  {{{"id", "b1"}, {"organization_id", kOrg}, {"profile_id", "0d0d0d0d-0000-4000-8000-000000000003"}, {"is_departed", true}},
                   {{"id", "b2"}, {"organization_id", "org-elsewhere"}, {"profile_id", kAssignee}, {"is_departed", true}}});
    // Makes the departed person an active team member as well, so that the departure is the one
    // thing that can refuse them as assignee.
    world.gw.seed("team_members", {{{"id", "tm3"}, {"organization_id", kOrg}, {"team_id", kTeam},
                                    {"profile_id", "0d0d0d0d-0000-4000-8000-000000000003"}, {"role", "member"}, {"status", "active"}}});
    json full = json::array();
    // Twenty examples fill the draft to its limit, so the one example that the mixed confirmation
    // would add is already too many.
    for (int i = 0; i < 20; ++i) full.push_back({{"sender_domain", ""}, {"subject", "s" + std::to_string(i)}, {"expected", {{"note", "n"}}}});
    struct Case {
        const char* name;
        json body;
        int status;
        const char* error;
        // Runs after the log is cleared and just before the call. The cases share one world, so
        // what a setup changes stays in place for those after it; the full draft comes last and no
        // other case meets it.
        std::function<void()> setup = [] {};
    };
    const std::vector<Case> cases = {
        {"bad id", {{"emailId", "x"}}, 400, "请选择要确认的邮件"},
        {"missing e-mail", mixed_body({{"emailId", "0b0b0b0b-0000-4000-8000-0000000000ff"}}), 404, "没找到这封邮件"},
        {"six labels", mixed_body({{"labels", {"bill", "ship", "账单", "x", "l1", "l2", "l3", "l4"}}}), 400, "一封邮件最多 5 个分类",
         [&] {
             // The eight entries of this case name six labels of the world: 账单 is bill again and x
             // matches nothing, which leaves bill, ship and these four. Six is one over the limit
             // of five; without this setup just two would remain and the case would not be refused
             // for their number.
             for (const auto* key : {"l1", "l2", "l3", "l4"}) world.label(key, key);
         }},
        {"no label", mixed_body({{"labels", json::array()}}), 400, "请至少留下一个分类，或新建一个"},
        {"rule without labels", {{"emailId", kMail}, {"issueType", "workflow"}, {"rule", "交给财务"},
                                 {"workflow", {{"mode", "create"}, {"name", "x"}, {"assigneeProfileId", kAssignee}}}}, 400,
         "请先选定分类，再改规则"},
        {"viewer assignee", mixed_body({{"workflow", {{"mode", "create"}, {"name", "x"}, {"assigneeProfileId", kViewer}}}}), 400,
         "这位负责人不在成员里，或不能接指派"},
        {"departed assignee", mixed_body({{"workflow", {{"mode", "create"}, {"name", "x"}, {"assigneeProfileId", "0d0d0d0d-0000-4000-8000-000000000003"}}}}),
         400, "这位负责人不在成员里，或不能接指派"},
        {"name taken by a hidden label", mixed_body({{"newLabel", {{"name", "保密"}, {"description", "x"}}}}), 409,
         "已经有叫「保密」的分类了，换个名字"},
        {"full draft", mixed_body(), 409, "草稿里的示例已满 20 条，请先到「AI 智能优化」删掉一些再确认",
         [&] {
             // Clears the existing versions first, so that the full draft is the one the route
             // finds.
             world.gw.update("ai_guidance_versions", [](std::vector<json>& rows) { rows.clear(); });
             testsupport::seed_guidance_version(world.gw, kOrg, kTeam, json{{"examples", full}}, "draft");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.gw.clear_log();
        c.setup();
        auto r = call_confirm(c.body);
        // The text after << is evaluated only when the check fails. The same holds for writes()[0]
        // below, which would otherwise index an empty vector.
        ASSERT_FALSE(r) << r->as_json()->value.dump();
        if (c.status) {
            EXPECT_EQ(r.error().status, c.status);
        }
        if (c.error) {
            EXPECT_EQ(r.error().message, c.error);
        }
        EXPECT_TRUE(writes().empty()) << writes()[0];
    }
}

TEST_F(TeamRoutes, DraftChangedUnderTheWrite) {
    const json importance = {{"emailId", kMail}, {"issueType", "importance_action"}, {"importanceActionInstruction", "要尽快回复"}};
    // once: the second attempt adds it
    world.gw.inject({.method = "PATCH", .path = world.gw.table_path("ai_guidance_versions"), .times = 1,
                     .answer = testsupport::Answer::json(json::array())});
    const json once = confirmed(importance);
    EXPECT_EQ(once["outcomes"]["importanceAction"], "applied");
    // An importance-only confirmation leaves the categories alone, so labels is null rather than a
    // list, and no category receives correction evidence.
    EXPECT_EQ(once["labels"], nullptr);
    EXPECT_EQ(once["ruleSuggestionCount"], 0);
    EXPECT_EQ(once["message"], "重要性 / 是否处理规则已写入 AI 智能优化草稿，未修改分类判断规则。试一试并发布后，初筛才会带上。");
    // twice: the 409 answer, as JSON and not as the error envelope
    world.gw.inject({.method = "PATCH", .path = world.gw.table_path("ai_guidance_versions"), .times = 2,
                     .answer = testsupport::Answer::json(json::array())});
    json other = importance;
    // The sentence has to differ from the first one. A repeated instruction is recognized as an
    // example already in the draft, and then there would be no write to fail.
    other["importanceActionInstruction"] = "另一句";
    // Uses call_confirm because the result is a response and not an error, but with status 409,
    // which confirmed would report as a failure.
    auto twice = call_confirm(other, "en");
    ASSERT_TRUE(twice) << twice.error().message;
    EXPECT_EQ(twice->as_json()->status, 409);
    EXPECT_EQ(twice->as_json()->value, json({{"error", "The category was saved, but someone changed the draft. Add this rule again in AI Optimization."},
                                             {"labels", nullptr},
                                             {"partial", true}}));
    // mixed: the labels stay corrected, the item fails
    world.gw.inject({.method = "PATCH", .path = world.gw.table_path("ai_guidance_versions"), .times = 2,
                     .answer = testsupport::Answer::json(json::array())});
    // The same two misses inside a mixed confirmation give 200 with partial set, because the
    // category correction has already been made and is kept. The workflow is set to "keep" so that
    // the importance part is the only one that fails.
    const json mixed = confirmed(mixed_body({{"importanceActionInstruction", "第三句"}, {"workflow", {{"mode", "keep"}}}}));
    EXPECT_EQ(mixed["outcomes"]["classification"], "applied");
    EXPECT_EQ(mixed["outcomes"]["importanceAction"], "failed");
    EXPECT_EQ(mixed["partial"], true);
    EXPECT_NE(mixed["message"].get<std::string>().find("其它已成功内容保持生效，但重要性 / 是否处理规则没有写入，请单独重新反馈这一项"), std::string::npos);
    EXPECT_EQ(mail_labels(), json({"bill"}));
    // Three different instructions were sent, but only the first was stored; the two that failed
    // left nothing in the draft.
    EXPECT_EQ(draft_examples().size(), 1u);
}

TEST_F(TeamRoutes, AuditFailureLeavesTheRuleWithAWarning) {
    // The rule is inserted before its audit row, so a failing audit cannot stop it and the rule is
    // not taken back. The outcome says so, and the message warns against sending the whole
    // proposal again.
    world.gw.inject({.method = "POST", .path = world.gw.table_path("audit_logs"), .times = 0,
                     .answer = testsupport::Answer::json({{"message", "down"}}, 500)});
    const json answer = confirmed({{"emailId", kMail},
                                   {"issueType", "workflow"},
                                   {"rule", "交给财务"},
                                   {"labels", {"bill"}},
                                   {"workflow", {{"mode", "create"}, {"name", "财务"}, {"assigneeProfileId", kAssignee}}}});
    EXPECT_EQ(answer["outcomes"]["workflow"], "applied_with_warning");
    EXPECT_EQ(answer["partial"], true);
    EXPECT_EQ(answer["message"], "已新建规则「财务」，排在最前面。规则已处理，但审计日志暂未写入；请勿重复提交整个方案。");
    ASSERT_EQ(world.gw.rows("team_work_assign_rules").size(), 1u);
    EXPECT_EQ(world.gw.rows("team_work_assign_rules")[0]["priority"], 10);
}

TEST_F(TeamRoutes, RuleIdentityOnCreate) {
    const auto body = [](const std::string& name, const std::string& assignee, json labels) {
        return json{{"emailId", kMail}, {"issueType", "workflow"}, {"rule", "交给财务"}, {"labels", labels},
                    {"workflow", {{"mode", "create"}, {"name", name}, {"assigneeProfileId", assignee}}}};
    };
    world.label("tax", "税务");
    // Differs from the request below in capitals, outer blanks and key order, and is disabled. A
    // match must neither enable it nor rewrite it, and the message repeats the name as requested,
    // "billing", not as stored.
    rule(kRuleId, " Billing ", {"tax", "bill"}, 40, false);
    // case, outer blanks and the key order do not matter; the disabled rule is reused as it is
    const json same = confirmed(body("billing", kAssignee, {"bill", "tax"}));
    EXPECT_EQ(same["outcomes"]["workflow"], "applied");
    EXPECT_EQ(same["workflowApplied"], false);
    EXPECT_EQ(same["message"], "规则「billing」已存在，本次没有重复创建。");
    ASSERT_EQ(world.gw.rows("team_work_assign_rules").size(), 1u);
    EXPECT_EQ(world.gw.rows("team_work_assign_rules")[0]["enabled"], false);
    EXPECT_EQ(audits("ai_feedback.workflow_create")[0]["changes"]["reused_existing"], true);
    // another assignee or one key more: the name is taken
    world.gw.seed("team_members", {{{"id", "tm9"}, {"organization_id", kOrg}, {"team_id", kTeam},
                                    {"profile_id", "0d0d0d0d-0000-4000-8000-000000000009"}, {"role", "member"}, {"status", "active"}}});
    for (const auto& b : {body("BILLING", "0d0d0d0d-0000-4000-8000-000000000009", {"bill", "tax"}),
                          body("billing", kAssignee, {"bill", "tax", "ship"})}) {
        world.gw.clear_log();
        const json taken = confirmed(b);
        EXPECT_EQ(taken["outcomes"]["workflow"], "failed");
        EXPECT_NE(taken["message"].get<std::string>().find("的规则了，没有新建；换个名字再试"), std::string::npos);
        // The category correction may still be sent before the rule is refused. What must not
        // appear is an insert of a rule or an audit row for one.
        EXPECT_TRUE(writes().empty() || writes() == std::vector<std::string>{"POST " + world.gw.table_path("rpc/apply_email_label_correction_with_evidence")});
    }
    EXPECT_EQ(world.gw.rows("team_work_assign_rules").size(), 1u);
}

// "多处不对" and an answer naming two areas: the stand-in's chat proposes a
// mixed change with the rule "账单跟进" to create, which the team already
// has. The proposal the page gets is confirmed by the manager as it stands.
TEST_F(TeamRoutes, AProposedRuleWhoseNameIsTakenAddsToThatRuleAndAppliesWhole) {
    rule(kRuleId, "账单跟进", {"ship"}, 5);
    const json turn = {{"emailId", kMail},
                       {"messages",
                        {{{"role", "user"}, {"content", "多处不对"}}, {{"role", "assistant"}, {"content", "哪几处不对？"}},
                         {{"role", "user"}, {"content", "分类打错了，而且这封不用处理"}}}}};
    auto r = call_chat(turn);
    ASSERT_TRUE(r) << r.error().message;
    json proposal = r->as_json()->value["proposal"];
    ASSERT_TRUE(proposal.is_object()) << r->as_json()->value.dump();
    EXPECT_EQ(proposal["issueType"], "mixed");
    // the stand-in asked to create "账单跟进": the page is shown the addition to that rule
    EXPECT_EQ(proposal["workflow"], json({{"mode", "add"}, {"ruleId", kRuleId}}));

    // The e-mail id is set by the caller, as the page would do; the rest of the proposal is sent
    // back unchanged, which shows that what the chat offers can be confirmed as it is.
    proposal["emailId"] = kMail;
    const json done = confirmed(proposal);
    EXPECT_EQ(done["partial"], false) << done.dump();
    EXPECT_EQ(done["outcomes"], json({{"classification", "applied"}, {"workflow", "applied"}, {"importanceAction", "applied"}}));
    EXPECT_NE(done["message"].get<std::string>().find("「账单跟进」以后也认这些分类"), std::string::npos) << done.dump();
    const auto rules = world.gw.rows("team_work_assign_rules");
    ASSERT_EQ(rules.size(), 1u);
    // The keys the rule already had stay in front and the mail's corrected label is added behind
    // them, so the rule still matches what it matched before.
    EXPECT_EQ(rules[0]["label_keys"], json({"ship", "bill"}));
}

TEST_F(TeamRoutes, AProposedRuleWhoseNameADisabledRuleHoldsGetsAFreeNameAndAppliesWhole) {
    // The rule that holds the name is disabled, so the proposal cannot turn into an addition to it
    // as in the test above. The name is taken all the same, and creating a second rule under it
    // would fail on confirmation.
    rule(kRuleId, "账单跟进", {"bill"}, 5, false, kViewer);
    const json turn = {{"emailId", kMail},
                       {"messages",
                        {{{"role", "user"}, {"content", "多处不对"}}, {{"role", "assistant"}, {"content", "哪几处不对？"}},
                         {{"role", "user"}, {"content", "分类打错了，而且这封不用处理，还要交给专人"}}}}};
    auto r = call_chat(turn, "en");
    ASSERT_TRUE(r) << r.error().message;
    json proposal = r->as_json()->value["proposal"];
    ASSERT_TRUE(proposal.is_object()) << r->as_json()->value.dump();
    // a disabled rule is not offered on the page: the rule to create gets a name no rule has
    EXPECT_EQ(proposal["workflow"], json({{"mode", "create"}, {"name", "账单跟进 2"}, {"assigneeProfileId", ""}}));

    proposal["emailId"] = kMail;
    // The proposal leaves the assignee empty, so one must be chosen before confirming. Only this
    // field changes; the free name "账单跟进 2" is kept.
    proposal["workflow"]["assigneeProfileId"] = kAssignee;
    const json done = confirmed(proposal);
    EXPECT_EQ(done["partial"], false) << done.dump();
    EXPECT_EQ(done["outcomes"]["workflow"], "applied");
    EXPECT_NE(done["message"].get<std::string>().find("已新建规则「账单跟进 2」，排在最前面"), std::string::npos) << done.dump();
    const auto rules = world.gw.rows("team_work_assign_rules");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0]["enabled"], false);
    EXPECT_EQ(rules[1]["name"], "账单跟进 2");
}

TEST_F(TeamRoutes, AddToARule) {
    json many = json::array();
    // With 48 keys in the rule, three more make 51, one over the limit of 50. The addition is
    // refused as a whole, not filled up to the limit.
    for (int i = 0; i < 48; ++i) many.push_back("k" + std::to_string(i));
    rule(kRuleId, "满的", many, 5);
    rule("0e0e0e0e-0000-4000-8000-000000000002", "物流组", {"ship", "bill"}, 6);
    world.label("tax", "税务");
    world.label("fee", "费用");
    const auto add = [](const std::string& id, json labels) {
        return json{{"emailId", kMail}, {"issueType", "workflow"}, {"rule", "交给物流组"}, {"labels", labels},
                    {"workflow", {{"mode", "add"}, {"ruleId", id}}}};
    };
    // 48 + 3 is refused, nothing written
    world.gw.clear_log();
    const json full = confirmed(add(kRuleId, {"bill", "tax", "fee"}));
    EXPECT_EQ(full["outcomes"]["workflow"], "failed");
    EXPECT_EQ(full["message"], "「满的」最多认 50 个分类，条件没动。");
    EXPECT_TRUE(writes().empty());
    // nothing new: an audit marked as a retry, no update
    const json same = confirmed(add("0e0e0e0e-0000-4000-8000-000000000002", {"bill"}));
    EXPECT_EQ(same["outcomes"]["workflow"], "unchanged");
    EXPECT_EQ(same["message"], "。");
    EXPECT_EQ(audits("ai_feedback.workflow_update").back()["changes"]["idempotent_retry"], true);
    // a rule changed between the read and the write is read again and merged once more
    world.gw.inject({.method = "PATCH", .path = world.gw.table_path("team_work_assign_rules"), .times = 1,
                     .answer = testsupport::Answer::json(json::array())});
    const json merged = confirmed(add("0e0e0e0e-0000-4000-8000-000000000002", {"tax"}));
    EXPECT_EQ(merged["outcomes"]["workflow"], "applied");
    EXPECT_EQ(merged["message"], "「物流组」以后也认这些分类。");
    EXPECT_EQ(world.gw.rows("team_work_assign_rules")[1]["label_keys"], json({"ship", "bill", "tax"}));
    const auto patches = world.gw.log_for(world.gw.table_path("team_work_assign_rules"));
    std::size_t with_stamp = 0;
    for (const auto& l : patches)
        if (l.method == "PATCH" && l.target.find("updated_at.eq=") != std::string::npos) ++with_stamp;
    EXPECT_EQ(with_stamp, 2u) << [&] {
        std::string t;
        for (const auto& l : patches) t += l.method + " " + l.target + "\n";
        return t;
    }();
    // two misses: failed
    world.gw.inject({.method = "PATCH", .path = world.gw.table_path("team_work_assign_rules"), .times = 2,
                     .answer = testsupport::Answer::json(json::array())});
    const json missed = confirmed(add("0e0e0e0e-0000-4000-8000-000000000002", {"fee"}));
    EXPECT_EQ(missed["outcomes"]["workflow"], "failed");
    EXPECT_EQ(missed["message"], "没找到要改的规则，条件没动。");
}

// A label named like the new one is reused only when the caller may see it
// and its description is the same; else the name is taken.
void TeamRoutes::new_label_cases(bool manager) {
    world.label("inv", "Invoice", {{"description", "发票"}});
    world.label("sec", "Secret", {{"description", "机密"}, {"visibility", "members"}, {"visible_profile_ids", json::array({"p-other"})}});
    // The correction function checks the member table itself. Without this row it would refuse the
    // hidden label with 403, as AServerRefusalOfAHiddenLabelAnswers403 shows, although the program
    // already treats the signed-in user as a manager.
    if (manager)
        world.gw.seed("team_members", {{{"id", "tm-sam"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"profile_id", "p-sam"},
                                        {"role", "team_admin"}, {"status", "active"}}});
    else
        as_member();
    // Names are compared without regard to case, descriptions must be equal. So "invoice" with 发票
    // reuses the label, while "INVOICE" with 发票单 is a conflict. "secret" with its exact
    // description is reused for the manager but refused for the member, who may not see it.
    struct Case {
        bool manager;
        const char* name;
        const char* description;
        bool refused;
    } cases[] = {
        {true, "invoice", "发票", false}, {false, "invoice", "发票", false}, {true, "INVOICE", "发票单", true},
        {false, "invoice", "发票单", true}, {true, "secret", "机密", false}, {false, "secret", "机密", true},
        {true, "secret", "别的", true},
    };
    for (const auto& c : cases) {
        if (c.manager != manager) continue;
        SCOPED_TRACE(std::string(c.name) + (c.manager ? " manager" : " member") + " " + c.description);
        world.gw.clear_log();
        auto r = call_confirm({{"emailId", kMail}, {"issueType", "classification"}, {"classificationInstruction", "发票归这里"},
                               {"labels", {"bill"}}, {"newLabel", {{"name", c.name}, {"description", c.description}}}});
        const bool conflict = !r && r.error().status == 409;
        EXPECT_EQ(conflict, c.refused) << (r ? r->as_json()->value.dump() : r.error().message);
        if (conflict) {
            EXPECT_EQ(r.error().message, std::string("已经有叫「") + c.name + "」的分类了，换个名字");
        }
        // No case creates a label: the existing one is either reused or blocks the name.
        EXPECT_EQ(world.gw.log_for(world.gw.table_path("rpc/create_email_label_with_correction")).size(), 0u);
        if (c.refused) {
            EXPECT_TRUE(writes().empty());
            continue;
        }
        // a reused label, hidden from the manager's own view or not, is applied
        ASSERT_TRUE(r) << r.error().status << " " << r.error().message;
        EXPECT_EQ(r->as_json()->status, 200);
        EXPECT_EQ(r->as_json()->value["outcomes"]["classification"], "applied");
        const std::string reused = std::string(c.name) == "secret" ? "sec" : "inv";
        EXPECT_EQ(world.email(kMail)["ai_labels"], json({"bill", reused}));
        EXPECT_EQ(r->as_json()->value["labels"], json({"bill", reused}));
        // Puts the mail back to ship, so that the next case starts from the same labels and its
        // correction is again a real change.
        world.gw.update("email_messages", [](std::vector<json>& rows) {
            for (auto& e : rows) e["ai_labels"] = json{"ship"};
        });
    }
}

// The server's own refusal of a label the caller may not see reaches the
// page as the visibility change it is, not as a failed save.
TEST_F(TeamRoutes, AServerRefusalOfAHiddenLabelAnswers403) {
    world.label("sec", "Secret", {{"description", "机密"}, {"visibility", "members"}, {"visible_profile_ids", json::array({"p-other"})}});
    // signed in as a manager whom the server's member table does not list as one
    auto r = call_confirm({{"emailId", kMail}, {"issueType", "classification"}, {"classificationInstruction", "机密归这里"},
                           {"labels", {"bill"}}, {"newLabel", {{"name", "secret"}, {"description", "机密"}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().message, "邮件或分类的可见范围已经变化，请重新打开后再操作");
    // The refusal leaves nothing half done: the mail keeps its label and no handling event is
    // recorded for it.
    EXPECT_EQ(world.email(kMail)["ai_labels"], json({"ship"}));
    EXPECT_TRUE(world.gw.select("email_handling_events", {{"email_message_id.eq", kMail}}).empty());
}

// The two routes make their own role check (the router lets them through
// to it): read-only roles are refused before anything is read or asked,
// a plain member is let in.
TEST_F(TeamRoutes, ReadOnlyRolesAreRefusedByBothRoutes) {
    const json turn = {{"emailId", kMail}, {"messages", {{{"role", "user"}, {"content", "分类不对"}}}}};
    const json confirmation = {{"emailId", kMail}, {"issueType", "classification"}, {"classificationInstruction", "订单通知归账单"},
                               {"labels", {"bill"}}};
    for (const char* role : {"viewer", "guest"}) {
        SCOPED_TRACE(role);
        const std::string email = std::string(role) + "@example.com";
        world.w.accounts.add(json{{"email", email},
                                  {"profileId", std::string("p-") + role},
                                  {"name", role},
                                  {"code", "123456"},
                                  {"teams", {{{"id", kTeam}, {"organizationId", kOrg}, {"name", "组"}, {"chainRole", role}}}}});
        switch_to(email);
        // Cleared after the switch, so the log checked below holds just what the two refused calls
        // sent.
        world.gw.clear_log();
        auto chatted = call_chat(turn, "en");
        ASSERT_FALSE(chatted);
        EXPECT_EQ(chatted.error().status, 403);
        EXPECT_EQ(chatted.error().message, "Read-only members cannot discuss this email with AI");
        auto confirmed_call = call_confirm(confirmation);
        ASSERT_FALSE(confirmed_call);
        EXPECT_EQ(confirmed_call.error().status, 403);
        EXPECT_EQ(confirmed_call.error().message, "只读权限不能确认这封邮件的分类");
        EXPECT_TRUE(chats.team_calls().empty());
        // Other requests may appear in the log, but none to the mails, labels or rules and none to
        // a database function. The comparison is by prefix, so "rpc/" covers every function at
        // once.
        for (const auto& l : world.gw.log())
            for (const char* table : {"email_messages", "email_labels", "team_work_assign_rules", "rpc/"})
                EXPECT_FALSE(l.path.starts_with(world.gw.table_path(table))) << l.method << " " << l.path;
    }
    // The counterpart to the loop: the same two bodies succeed for a plain member, so the refusals
    // above came from the role and not from the requests.
    switch_to("mia@example.com");
    auto chatted = call_chat(turn);
    ASSERT_TRUE(chatted) << chatted.error().message;
    EXPECT_EQ(chatted->as_json()->value["canManageTeam"], false);
    EXPECT_EQ(confirmed(confirmation)["outcomes"]["classification"], "applied");
}

TEST_F(TeamRoutes, NewLabelReuseForAManager) { new_label_cases(true); }
TEST_F(TeamRoutes, NewLabelReuseForAMember) { new_label_cases(false); }

}  // namespace routes_test
}  // namespace tidepost::feedback::team_feedback
