// The team chat's pure readers as tables: the issue type of the user's
// words, the chat body checks, the AI's proposal and reply (hostile answers
// too), the mixed-rule split, the confirm request's checks in their order,
// the correcting functions' replies, the new rule's priority and the
// confirmation's message.
#include "feedback/team_apply.hpp"
#include "feedback/team_chat.hpp"
#include "feedback/team_proposal.hpp"
#include "feedback/team_request.hpp"

#include "core/util.hpp"

#include <gtest/gtest.h>

namespace tidepost::feedback::team_feedback {
namespace readers_test {

using nlohmann::json;

// This id holds hex letters and digits only, so the readers take it as a UUID. The body checks pad
// it with blanks, which are trimmed, and use a copy ending in z, which is refused.
constexpr const char* kId = "0b0b0b0b-0000-4000-8000-00000000000a";
constexpr const char* kRule = "0e0e0e0e-0000-4000-8000-000000000001";
// The d digits matter: upper-casing this id changes the text, which is what lets the confirm
// request test show that the assignee comes back in lower case.
constexpr const char* kAssignee = "0d0d0d0d-0000-4000-8000-000000000001";

// Builds a conversation of user turns alone, one per text and in the given order. Conversations
// with assistant turns are written out by the cases that need them.
json users(std::initializer_list<const char*> texts) {
    json out = json::array();
    for (const auto* t : texts) out.push_back({{"role", "user"}, {"content", t}});
    return out;
}

// Words of one kind give that kind, and words of two kinds give "mixed", even when they stand in
// different user turns. A complaint that names no kind, such as "不对", falls back to
// "classification".
TEST(TeamIssueType, FromEveryUserTurn) {
    struct Case {
        json messages;
        const char* type;
    } cases[] = {
        {users({"分类错了，负责人也不对"}), "mixed"},
        {users({"这封很紧急"}), "importance_action"},
        {users({"several things"}), "mixed"},
        {users({"wrong owner"}), "workflow"},
        {users({"不对"}), "classification"},
        {users({"Label is off"}), "classification"},
        // a word of an earlier turn counts as much as one of the last
        {users({"标签打错了", "还有，应该交给负责人"}), "mixed"},
        // the assistant's words never count
        {json{{{"role", "assistant"}, {"content", "是负责人的问题吗"}}, {{"role", "user"}, {"content", "不对"}}}, "classification"},
    };
    for (const auto& c : cases) EXPECT_EQ(infer_issue_type(c.messages), c.type) << c.messages.dump();
}

// The limits are 18 messages in all and 8 of them from the user. The messages expected here also
// fix the order of the checks: e-mail id, presence of a conversation, presence of a user turn,
// length.
TEST(TeamChatTurn, BodyChecksInOrder) {
    const json user = {{"role", "user"}, {"content", "x"}};
    const json assistant = {{"role", "assistant"}, {"content", "y"}};
    json eighteen = json::array(), nineteen_assistant = json::array(), nineteen = json::array(), nine_users = json::array();
    // Builds the longest conversation that still passes: the even positions 0 to 14 are the 8 user
    // turns, and the other 10 are the assistant's.
    for (int i = 0; i < 18; ++i) eighteen.push_back(i % 2 == 0 && i < 16 ? user : assistant);
    // Too long and without a user turn at once. The expected answer asks the user to speak first,
    // so that check has to run before the length check.
    for (int i = 0; i < 19; ++i) nineteen_assistant.push_back(assistant);
    nineteen = eighteen;
    // One assistant turn more breaks the total of 18 while the user turns stay at 8, so this case
    // tests the total alone. The nine user turns below test the other limit alone.
    nineteen.push_back(assistant);
    for (int i = 0; i < 9; ++i) nine_users.push_back(user);
    // The role is checked before the text: a message with the role "User" and blank content is
    // reported as badly formed, not as empty. Roles are matched with their exact case.
    struct Case {
        json body;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{{"emailId", std::string("  ") + kId + " "}, {"messages", eighteen}}, nullptr},
        {{{"emailId", "0b0b0b0b-0000-4000-8000-00000000000z"}, {"messages", eighteen}}, "请选择要讨论的邮件"},
        {{{"emailId", kId}}, "没有收到对话"},
        {{{"emailId", kId}, {"messages", json::array()}}, "先说一下这封哪里不对"},
        {{{"emailId", kId}, {"messages", nineteen_assistant}}, "先说一下这封哪里不对"},
        {{{"emailId", kId}, {"messages", nineteen}}, "这轮对话已经够长了，直接改方案再确认，或关掉重开"},
        {{{"emailId", kId}, {"messages", nine_users}}, "这轮对话已经够长了，直接改方案再确认，或关掉重开"},
        {{{"emailId", kId}, {"messages", {{{"role", "User"}, {"content", "x"}}}}}, "对话格式不对"},
        {{{"emailId", kId}, {"messages", {{{"role", "User"}, {"content", " "}}}}}, "对话格式不对"},
        {{{"emailId", kId}, {"messages", {"x"}}}, "对话格式不对"},
        {{{"emailId", kId}, {"messages", {{{"role", "user"}, {"content", " \n "}}}}}, "对话里有一句是空的"},
    };
    for (const auto& c : cases) {
        auto r = read_chat_turn(c.body, "zh");
        if (!c.error) {
            ASSERT_TRUE(r) << c.body.dump() << " " << r.error().message;
            EXPECT_EQ(r->email_id, kId);
        } else {
            ASSERT_FALSE(r) << c.body.dump();
            EXPECT_EQ(r.error().status, 400);
            EXPECT_EQ(r.error().message, c.error) << c.body.dump();
        }
    }
    // An over-long message is shortened, not refused: 700 characters become 500. Characters are
    // counted, not bytes, as each of these takes three bytes in UTF-8.
    std::string long_text;
    for (int i = 0; i < 700; ++i) long_text += "字";
    auto cut = read_chat_turn({{"emailId", kId}, {"messages", {{{"role", "user"}, {"content", long_text}}}}}, "en");
    ASSERT_TRUE(cut);
    EXPECT_EQ(core::util::char_length(cut->messages[0]["content"].get<std::string>()), 500u);
    // A body that is null instead of an object is answered like a missing e-mail id, and the
    // second argument picks the language of the error.
    EXPECT_EQ(read_chat_turn(json(), "en").error().message, "Select an email to discuss");
}

// The chat shared by the proposal and reply tests. The address has capitals and a trailing blank
// to be normalised, the subject a long number to be masked, and the e-mail six label keys, one
// more than a proposal may carry. Of those six only "ship" is in the catalogue.
Chat sample_chat() {
    Chat c;
    c.email_id = kId;
    c.subject = "订单 12345678 已发货";
    c.sender_address = "Notice@Shop.Example ";
    c.label_keys = {"ship", "k2", "k3", "k4", "k5", "k6"};
    // Only the first element names its type; the braces after it are converted to the same pair
    // type. Keys and names differ so that a label can be looked up by either one.
    for (auto [key, name] : {std::pair{"bill", "Invoice"}, {"ship", "物流"}, {"sale", "销售"}, {"a", "A"}, {"b", "B"}, {"c", "C"}}) {
        labels::catalog::Label l;
        l.key = key;
        l.name = name;
        c.labels.push_back(l);
    }
    // One rule that labels can be added to and two that cannot: "r-off" is disabled, "r-empty" has
    // no label keys. Only "r-on" shares a key, "ship", with the e-mail.
    c.flows = {Flow{"r-on", "物流组", true, 10, {"ship"}, "p1"}, Flow{"r-off", "停用", false, 20, {"bill"}, "p1"},
               Flow{"r-empty", "空", true, 30, {}, "p1"}};
    // Fills in what is derived from the fields above, such as the sender's domain and the name of
    // the matching rule, so it has to run after they are set and again whenever the rules are
    // replaced.
    settle(c);
    return c;
}

// A proposal is repaired where a usable part remains and dropped whole where nothing could be
// applied. The cases show which of the two happens for each kind of bad input.
TEST(TeamProposal, ReadAgainstTheChat) {
    const Chat chat = sample_chat();
    EXPECT_EQ(chat.sender_domain, "shop.example");
    EXPECT_EQ(chat.flow_name, "物流组");
    const json base = {{"issueType", "classification"}, {"labels", {"bill"}}, {"classificationInstruction", "发票归账单"}};
    // Replaces top-level members whole, without merging nested objects or arrays: a case that
    // gives "labels" loses the base's "bill".
    const auto with = [&](json extra) {
        json p = base;
        p.update(extra);
        return p;
    };
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "规";
    struct Case {
        const char* name;
        json proposal;
        // The type inferred from the conversation. It counts only when the proposal names no type
        // of its own, as in the cases that leave "issueType" out.
        std::string issue = "classification";
        std::function<void(const std::optional<json>&)> check;
    };
    // The dump runs only when the expectation fails, which is when the optional holds a value, so
    // an empty one is never dereferenced.
    const auto none = [](const std::optional<json>& p) { EXPECT_FALSE(p) << p->dump(); };
    // In the label case "invoice" finds "bill" by name regardless of letter case, and the
    // following "bill" is a duplicate. The number 3 is skipped, "销售", "A", "B" and "C" fill places
    // two to five, and "物流" would be the sixth. Skipped and repeated entries use up no place.
    const std::vector<Case> cases = {
        {"text", json("x"), "classification", none},
        {"array", json::array({base}), "classification", none},
        {"null", json(), "classification", none},
        {"labels once by name and key, numbers skipped, six cut to five",
         with({{"labels", {"invoice", "bill", 3, "销售", "A", "B", "C", "物流"}}}), "classification",
         [](const std::optional<json>& p) { EXPECT_EQ((*p)["labels"], json({"bill", "sale", "a", "b", "c"})); }},
        {"hidden or unknown names resolve to nothing", with({{"labels", {"nope"}}}), "classification", none},
        {"full-width comma in the name", with({{"newLabel", {{"name", "甲，乙"}, {"description", "d"}}}}), "classification",
         [](const std::optional<json>& p) { EXPECT_TRUE((*p)["newLabel"].is_null()); }},
        {"a comma beyond unit 20 is cut away",
         with({{"newLabel", {{"name", "一二三四五六七八九十一二三四五六七八九十,后"}, {"description", " d "}}}}), "classification",
         [](const std::optional<json>& p) {
             // The name is cut to 20 units before it is searched for commas, so a comma at
             // position 21 does no harm. The confirm request is stricter and refuses an over-long
             // name instead of cutting it.
             EXPECT_EQ((*p)["newLabel"], json({{"name", "一二三四五六七八九十一二三四五六七八九十"}, {"description", "d"}}));
         }},
        {"add to a disabled rule keeps, even with a name",
         with({{"workflow", {{"mode", "add"}, {"ruleId", "r-off"}, {"name", "x"}}}}), "classification",
         [](const std::optional<json>& p) { EXPECT_EQ((*p)["workflow"], json({{"mode", "keep"}})); }},
        {"add to a rule without keys keeps", with({{"workflow", {{"mode", "add"}, {"ruleId", "r-empty"}}}}), "classification",
         [](const std::optional<json>& p) { EXPECT_EQ((*p)["workflow"], json({{"mode", "keep"}})); }},
        {"add to an enabled rule", with({{"workflow", {{"mode", "add"}, {"ruleId", "r-on"}}}, {"workflowInstruction", "交给物流组"}}),
         "classification", [](const std::optional<json>& p) {
             // The workflow choice is kept although the issue type is "classification", and so is
             // an instruction given under its own member name. The unspecific "rule" text goes to
             // the issue type's own instruction instead.
             EXPECT_EQ((*p)["workflow"], json({{"mode", "add"}, {"ruleId", "r-on"}}));
             EXPECT_EQ((*p)["workflowInstruction"], "交给物流组");
         }},
        {"create with a blank name keeps", with({{"workflow", {{"mode", "create"}, {"name", "  "}}}}), "classification",
         [](const std::optional<json>& p) { EXPECT_EQ((*p)["workflow"], json({{"mode", "keep"}})); }},
        {"create cuts its name to 40 units",
         with({{"workflow", {{"mode", "create"}, {"name", fifty}, {"assigneeProfileId", "x"}}}}), "classification",
         [](const std::optional<json>& p) {
             EXPECT_EQ(core::util::utf16_length((*p)["workflow"]["name"].get<std::string>()), 40u);
             // The assignee is emptied whatever the AI wrote: it is picked on the page, and the
             // confirmation asks a manager for it.
             EXPECT_EQ((*p)["workflow"]["assigneeProfileId"], "");
             EXPECT_EQ((*p)["workflowInstruction"], "");  // no rule text under "classification"
         }},
        {"workflow keep gives none", json{{"issueType", "workflow"}, {"rule", "交给负责人"}}, "classification", none},
        {"workflow create without labels takes the e-mail's first five",
         json{{"issueType", "workflow"}, {"rule", "交给负责人"}, {"workflow", {{"mode", "create"}, {"name", "物流"}}}},
         "classification", [](const std::optional<json>& p) {
             // The e-mail has six keys and the first five are taken. They are not looked up in the
             // catalogue: "k2" to "k5" are not in it and still come through.
             EXPECT_EQ((*p)["labels"], json({"ship", "k2", "k3", "k4", "k5"}));
             EXPECT_EQ((*p)["workflowInstruction"], "交给负责人");
         }},
        {"mixed rule text split into two kinds",
         json{{"labels", {"bill"}}, {"rule", "这类应该归类到账单，负责人换成财务，重要的标签别动"}, {"workflow", {{"mode", "create"}, {"name", "财务"}}}},
         "mixed", [](const std::optional<json>& p) {
             // The proposal names no type, so the chat's "mixed" applies and the rule text is
             // split at its commas. The third clause speaks of both importance and a label, so it
             // fits no single kind and is left out of all three instructions.
             EXPECT_EQ((*p)["issueType"], "mixed");
             EXPECT_EQ((*p)["classificationInstruction"], "这类应该归类到账单");
             EXPECT_EQ((*p)["workflowInstruction"], "负责人换成财务");
             EXPECT_EQ((*p)["importanceActionInstruction"], "");
         }},
        {"mixed with only an importance rule narrows",
         json{{"issueType", "mixed"}, {"importanceActionInstruction", "要尽快回复"}}, "classification",
         [](const std::optional<json>& p) { EXPECT_EQ((*p)["issueType"], "importance_action"); }},
        {"mixed with two equal instructions",
         json{{"issueType", "mixed"}, {"labels", {"bill"}}, {"classificationInstruction", "同一句"}, {"importanceActionInstruction", "同一句"}},
         "classification", none},
        {"subject hint masked", with({{"subjectHint", "订单 12345678 到了 12"}}), "classification",
         [](const std::optional<json>& p) { EXPECT_EQ((*p)["subjectHint"], "订单 # 到了 12"); }},
        {"classification instruction without any label", json{{"issueType", "importance_action"}, {"importanceActionInstruction", "要回复"},
                                                               {"classificationInstruction", "归账单"}},
         "classification", none},
        {"the chat's type when the proposal names none", json{{"rule", "要尽快回复"}}, "importance_action",
         [](const std::optional<json>& p) { EXPECT_EQ((*p)["importanceActionInstruction"], "要尽快回复"); }},
    };
    // Many cases share the same check, so the trace is what tells which of them failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(read_proposal(c.proposal, chat, c.issue));
    }
}

// A rule the AI asks to create under a name another rule of the team has
// would fail at the confirmation: the page is shown what can be applied.
TEST(TeamProposal, TakenRuleNamesBecomeWhatTheConfirmationApplies) {
    // The new name is compared with the team's rules after trimming and regardless of letter case.
    // If the rule found is enabled and has labels, the proposal becomes an "add" to it; otherwise
    // a number is appended until the name is free.
    Chat chat = sample_chat();
    // Exactly as long as a rule name may be. The case that adds one more character is cut back to
    // this text and so collides with "r-long".
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "长";
    chat.flows = {Flow{"r-orders", "Orders 跟进", true, 10, {"ship"}, "p1"}, Flow{"r-off", "停用", false, 20, {"bill"}, "p1"},
                  Flow{"r-off2", "停用 2", true, 30, {"bill"}, "p1"}, Flow{"r-empty", "空", true, 40, {}, "p1"},
                  Flow{"r-long", forty, false, 50, {"bill"}, "p1"}};
    // The rules were replaced after the sample chat had been settled, so the derived fields have
    // to be worked out again.
    settle(chat);
    // Room for the suffix: " 2" takes two units, so a 40-unit name keeps 38 of its own and the
    // result is 40 units again.
    std::string thirty_eight;
    for (int i = 0; i < 38; ++i) thirty_eight += "长";
    // "停用" belongs to a disabled rule and "停用 2" to another rule, so the first free name is "停用
    // 3". "空" belongs to an enabled rule without labels, which cannot be added to either, and
    // becomes "空 2".
    struct Case {
        std::string name;
        json workflow;
    } cases[] = {
        // the same rule for the confirmation: outer blanks and letter case aside
        {"  orders 跟进\u3000", {{"mode", "add"}, {"ruleId", "r-orders"}}},
        {"\ufeffORDERS 跟进", {{"mode", "add"}, {"ruleId", "r-orders"}}},
        // a disabled rule or one without labels is not offered on the page: a free name
        {"停用", {{"mode", "create"}, {"name", "停用 3"}, {"assigneeProfileId", ""}}},
        {"空", {{"mode", "create"}, {"name", "空 2"}, {"assigneeProfileId", ""}}},
        {forty + "多", {{"mode", "create"}, {"name", thirty_eight + " 2"}, {"assigneeProfileId", ""}}},
        {"新规则", {{"mode", "create"}, {"name", "新规则"}, {"assigneeProfileId", ""}}},
    };
    for (const auto& c : cases) {
        // The name is wrapped in quotes and parsed as JSON, so a name in the table must not hold a
        // bare quote or backslash.
        const auto name = json::parse("\"" + c.name + "\"");
        SCOPED_TRACE(name.get<std::string>());
        const json proposal = {{"issueType", "workflow"},
                               {"labels", {"bill"}},
                               {"workflow", {{"mode", "create"}, {"name", name}}},
                               {"workflowInstruction", "交给专人跟进"}};
        const auto read = read_proposal(proposal, chat, "workflow");
        ASSERT_TRUE(read);
        EXPECT_EQ((*read)["workflow"], c.workflow);
        // The instruction has to survive the change from "create" to "add", since it still
        // describes what the user asked for.
        EXPECT_EQ((*read)["workflowInstruction"], "交给专人跟进");
        // An "add" has no name member; the default of an empty string lets the length check run
        // for both kinds.
        EXPECT_LE(core::util::utf16_length((*read)["workflow"].value("name", "")), kRuleNameUnits);
    }
}

// Read and parsed once, on first use, and shared by reference afterwards. The path is built from
// the source directory given at compile time, so the test does not depend on the working
// directory.
const json& blank_cases() {
    static const json all = [] {
        auto text = core::util::read_file(TIDEPOST_SOURCE_DIR "/tests/feedback/blank_cases.json");
        // A missing file must fail the test: an empty table would let the loop below pass without
        // checking anything.
        if (!text) throw std::runtime_error("blank_cases.json missing");
        return json::parse(*text)["cases"];
    }();
    return all;
}

// What the page takes for blank is blank for the readers too: such a name,
// instruction or reply never reaches the page, and a confirmation holding
// one is refused as the page would refuse it.
TEST(TeamProposal, BlankAsThePageSeesIt) {
    const Chat chat = sample_chat();
    for (const auto& c : blank_cases()) {
        const std::string text = c["text"];
        const bool blank = c["blank"];
        SCOPED_TRACE(c["what"].get<std::string>());

        // "bill" keeps the proposal usable whatever the text is, so a blank name shows up as a
        // null new label and not as a lost proposal. The description below is tested in the same
        // way.
        const auto label = read_proposal({{"issueType", "classification"},
                                          {"labels", {"bill"}},
                                          {"newLabel", {{"name", text}, {"description", "客户催的订单"}}},
                                          {"classificationInstruction", "归到账单"}},
                                         chat, "classification");
        ASSERT_TRUE(label);
        EXPECT_EQ((*label)["newLabel"].is_null(), blank) << (*label)["newLabel"].dump();
        const auto description = read_proposal({{"issueType", "classification"},
                                                {"labels", {"bill"}},
                                                {"newLabel", {{"name", "加急"}, {"description", text}}},
                                                {"classificationInstruction", "归到账单"}},
                                               chat, "classification");
        ASSERT_TRUE(description);
        EXPECT_EQ((*description)["newLabel"].is_null(), blank);

        // With a blank name the "create" becomes "keep", and a workflow proposal that keeps the
        // rules has nothing to apply. Here the whole proposal goes, unlike with the new label.
        const auto rule = read_proposal({{"issueType", "workflow"},
                                         {"labels", {"bill"}},
                                         {"workflow", {{"mode", "create"}, {"name", text}}},
                                         {"workflowInstruction", "交给专人跟进"}},
                                        chat, "workflow");
        EXPECT_EQ(!rule, blank);

        for (const char* member : {"classificationInstruction", "importanceActionInstruction", "rule"}) {
            // Each instruction is tested under the type it belongs to; "rule" takes the type of
            // the proposal and is read as a classification instruction here.
            const json issue = std::string_view(member) == "importanceActionInstruction" ? "importance_action" : "classification";
            const auto read = read_proposal({{"issueType", issue}, {"labels", {"bill"}}, {member, text}}, chat, "classification");
            EXPECT_EQ(!read, blank) << member;
            // The same text goes through the confirm request, so that a proposal the page could
            // show is not refused later for being blank, or the other way round.
            auto request = read_confirm_request({{"emailId", kId}, {"issueType", issue}, {member, text}}, "member", "zh");
            EXPECT_EQ(!request, blank) << member;
            if (!request) {
                EXPECT_EQ(request.error().message, "请写一句给以后邮件用的规则");
            }
        }
        const auto hint = read_proposal({{"issueType", "classification"}, {"labels", {"bill"}}, {"classificationInstruction", "归到账单"},
                                         {"subjectHint", text}},
                                        chat, "classification");
        ASSERT_TRUE(hint);
        EXPECT_EQ((*hint)["subjectHint"] == "", blank);

        // This request carries no rule and is refused even with a good name. Only the error
        // message tells whether the name was the reason, so the message is compared and not just
        // the failure.
        auto named = read_confirm_request({{"emailId", kId}, {"newLabel", {{"name", text}, {"description", "d"}}}}, "member", "zh");
        EXPECT_EQ(!named && named.error().message == "请填写新分类的名称", blank);
        // The role has to be a manager's, as a member's workflow is not read at all. The assignee
        // is filled in so that the name is the only thing in question.
        auto ruled = read_confirm_request({{"emailId", kId}, {"issueType", "workflow"}, {"rule", "交给财务"},
                                           {"workflow", {{"mode", "create"}, {"name", text}, {"assigneeProfileId", kAssignee}}}},
                                          "team_admin", "zh");
        EXPECT_EQ(!ruled && ruled.error().message == "请填写规则名称", blank);

        const auto reply = read_reply({{"reply", text}, {"replies", {text, "好"}}}, chat, "classification");
        EXPECT_EQ(reply["reply"] == "我没听清。用一句话说这封哪里不对，正确应该怎么分。", blank);
        // The reply is fixed to a good text here so that only the quick replies vary: a blank one
        // is left out and "好" stays, which gives one entry instead of two.
        const auto replies = read_reply({{"reply", "好"}, {"replies", {text, "好"}}}, chat, "classification");
        EXPECT_EQ(replies["replies"].size(), blank ? 1u : 2u);
    }
}

// The text is cut at punctuation, line breaks and joining words such as "以及" and "同时", which are
// themselves dropped. Clauses of one kind are joined with "；" in their order, as the two workflow
// clauses show. The clause on important labels fits two kinds and is left out.
TEST(TeamProposal, SplitLegacyMixed) {
    auto s = split_legacy_mixed("归类到账单；负责人换成财务\n以及重要的标签别动。回复要快，同时派单给小王");
    EXPECT_EQ(s.classification, "归类到账单");
    EXPECT_EQ(s.importance_action, "回复要快");
    EXPECT_EQ(s.workflow, "负责人换成财务；派单给小王");
    // Separators alone leave empty pieces, which must not turn into instructions or stray joining
    // marks.
    auto empty = split_legacy_mixed("，，。");
    EXPECT_EQ(empty.classification + empty.importance_action + empty.workflow, "");
}

TEST(TeamReply, HostileAnswersStayWithinBounds) {
    const Chat chat = sample_chat();
    // A blank reply is replaced by a fixed question with three fixed quick replies, so the user
    // always has something to answer.
    auto fallback = read_reply({{"reply", "   "}, {"proposal", {{"issueType", "classification"}}}}, chat, "classification");
    EXPECT_EQ(fallback["reply"], "我没听清。用一句话说这封哪里不对，正确应该怎么分。");
    EXPECT_EQ(fallback["replies"], json({"分类打错了", "不该交给这个人", "我来说明"}));
    // The whole answers are compared, so an answer that is plain text instead of an object has to
    // give the same result in every member, not just the same reply.
    EXPECT_EQ(read_reply(json("prose"), chat, "classification"), fallback);

    // Each of these emoji takes two UTF-16 units, so the reply is 900 units long. The cut at 400
    // leaves 200 whole emoji; counted in characters, it would have kept far more units.
    std::string long_reply, long_quick;
    for (int i = 0; i < 450; ++i) long_reply += "😀";
    for (int i = 0; i < 30; ++i) long_quick += "快";
    // The number and the blank entry are skipped before counting to four, so the long text, "b",
    // "c" and "d" stay and "e" is cut. The long text itself is shortened to 16 units.
    json quick = {long_quick, 7, "  ", "b", "c", "d", "e"};
    auto r = read_reply({{"reply", long_reply}, {"replies", quick}}, chat, "classification");
    EXPECT_EQ(core::util::utf16_length(r["reply"].get<std::string>()), 400u);
    ASSERT_EQ(r["replies"].size(), 4u);
    EXPECT_EQ(core::util::utf16_length(r["replies"][0].get<std::string>()), 16u);
    EXPECT_EQ(r["replies"][1], "b");

    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += "名";
    auto p = read_reply({{"reply", "好"},
                         {"replies", quick},
                         {"proposal",
                          {{"issueType", "classification"},
                           {"labels", {"bill", "ship", "sale", "a", "b"}},
                           {"newLabel", {{"name", twenty}, {"description", "说明"}}},
                           {"classificationInstruction", "x"}}}},
                        chat, "classification");
    // Once there is a usable proposal the quick replies are dropped, although the same list gave
    // four entries above.
    EXPECT_EQ(p["replies"], json::array());
    // The new label is not counted among the five existing ones: a proposal may carry five and a
    // new one beside them.
    EXPECT_EQ(p["proposal"]["labels"].size(), 5u);
    EXPECT_EQ(p["proposal"]["newLabel"]["name"], twenty);
    EXPECT_EQ(p["proposalDropped"], false);
}

// A reply that announces a proposal the reader could not use says so, so
// that the page can tell that there is nothing to apply.
TEST(TeamReply, DroppedProposalsAreReported) {
    const Chat chat = sample_chat();
    struct Case {
        const char* name;
        json proposal;
        bool dropped;
    } cases[] = {
        {"an empty rule name", {{"issueType", "workflow"}, {"labels", {"bill"}}, {"workflow", {{"mode", "create"}, {"name", "\u3000"}}},
                                {"workflowInstruction", "交给专人跟进"}}, true},
        {"unknown labels only", {{"issueType", "classification"}, {"labels", {"不存在"}}, {"classificationInstruction", "归到账单"}}, true},
        {"an unknown rule", {{"issueType", "workflow"}, {"labels", {"bill"}}, {"workflow", {{"mode", "add"}, {"ruleId", "r-gone"}}},
                             {"workflowInstruction", "交给专人跟进"}}, true},
        {"not an object", "确认后生效", true},
        {"a usable proposal", {{"issueType", "classification"}, {"labels", {"bill"}}, {"classificationInstruction", "归到账单"}}, false},
        {"no proposal", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = read_reply({{"reply", "好的，我整理了一个方案，确认后生效。"}, {"replies", {"好"}}, {"proposal", c.proposal}},
                                       chat, "classification");
        EXPECT_EQ(answer["proposalDropped"], c.dropped);
        // The proposal is null in two cases, when it was dropped and when none was sent. Only the
        // flag checked above tells the page which of them it has.
        EXPECT_EQ(answer["proposal"].is_null(), c.dropped || c.proposal.is_null());
    }
    // Leaving the member out counts as no proposal, just like an explicit null, and is not
    // reported as dropped.
    const auto without = read_reply({{"reply", "哪里不对？"}}, chat, "classification");
    EXPECT_EQ(without["proposalDropped"], false);
}

// Many bodies here break more than one rule, and the expected message shows which check comes
// first: e-mail id, then the new label with its name before its description, then the rule text,
// then the workflow. Reordering the checks in the reader would change what the user is told.
TEST(TeamConfirmRequest, ChecksInPrecedence) {
    // Each is one over its limit of 20 and 500, so these cases fail on length alone and an
    // off-by-one in the limit shows.
    std::string long_name(21, 'n'), long_description(501, 'd');
    const json manager_create = {{"mode", "create"}, {"name", "财务"}, {"assigneeProfileId", kAssignee}};
    struct Case {
        json body;
        // The role decides whether the workflow is read: the same mode of 3 passes for a member
        // and is refused for a "team_admin". An empty array for the new label counts as none,
        // while an empty array for the workflow is answered like an "add" without a rule.
        const char* role;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{{"emailId", "x"}, {"newLabel", 5}}, "member", "请选择要确认的邮件"},
        {{{"emailId", kId}, {"newLabel", 5}}, "member", "新分类的格式不对"},
        {{{"emailId", kId}, {"newLabel", {{"name", " "}, {"description", "d"}}}}, "member", "请填写新分类的名称"},
        {{{"emailId", kId}, {"newLabel", {{"name", long_name}, {"description", "d"}}}}, "member", "分类名称最多 20 个字"},
        {{{"emailId", kId}, {"newLabel", {{"name", "甲，乙"}}}}, "member", "分类名称里不能有逗号"},
        {{{"emailId", kId}, {"newLabel", {{"name", "甲"}}}}, "member", "写一下什么样的邮件该打这个分类"},
        {{{"emailId", kId}, {"newLabel", {{"name", "甲"}, {"description", long_description}}}}, "member", "给 AI 的说明最多 500 字"},
        {{{"emailId", kId}, {"newLabel", json::array()}, {"issueType", "classification"}, {"rule", "归账单"}}, "member", nullptr},
        {{{"emailId", kId}, {"issueType", "classification"}}, "member", "请写一句给以后邮件用的规则"},
        {{{"emailId", kId}, {"issueType", "Mixed"}, {"classificationInstruction", "a"}}, "member", "请写一句给以后邮件用的规则"},
        {{{"emailId", kId}, {"classificationInstruction", "a"}, {"importanceActionInstruction", "a"}, {"workflowInstruction", "b"}},
         "member", "这句规则没法写进草稿"},
        // a member's workflow is never read
        {{{"emailId", kId}, {"issueType", "workflow"}, {"rule", "交给财务"}, {"workflow", {{"mode", 3}}}}, "member", nullptr},
        {{{"emailId", kId}, {"issueType", "workflow"}, {"rule", "交给财务"}, {"workflow", {{"mode", 3}}}}, "team_admin", "规则的选择不对"},
        {{{"emailId", kId}, {"issueType", "workflow"}, {"rule", "交给财务"}, {"workflow", {{"mode", "move"}}}}, "team_admin", "规则的选择不对"},
        {{{"emailId", kId}, {"issueType", "workflow"}, {"rule", "交给财务"}, {"workflow", {{"mode", "add"}, {"ruleId", "r1"}}}}, "team_admin",
         "请选择要加上这些分类的规则"},
        {{{"emailId", kId}, {"issueType", "workflow"}, {"rule", "交给财务"}, {"workflow", {{"mode", "create"}, {"name", " "}}}}, "team_admin",
         "请填写规则名称"},
        {{{"emailId", kId}, {"issueType", "workflow"}, {"rule", "交给财务"}, {"workflow", {{"mode", "create"}, {"name", "财务"}}}}, "team_admin",
         "请选择负责人"},
        {{{"emailId", kId}, {"issueType", "workflow"}, {"rule", "交给财务"}, {"workflow", json::array()}}, "team_admin",
         "请选择要加上这些分类的规则"},
        {{{"emailId", kId}, {"issueType", "workflow"}, {"rule", "交给财务"}, {"workflow", manager_create}}, "team_admin", nullptr},
        // a manager's mixed confirmation may keep the rules
        {{{"emailId", kId}, {"classificationInstruction", "a"}, {"workflowInstruction", "b"}, {"workflow", {{"mode", "keep"}}}},
         "team_admin", nullptr},
    };
    for (const auto& c : cases) {
        auto r = read_confirm_request(c.body, c.role, "zh");
        if (!c.error) {
            EXPECT_TRUE(r) << c.body.dump() << " " << (r ? "" : r.error().message);
        } else {
            ASSERT_FALSE(r) << c.body.dump();
            EXPECT_EQ(r.error().status, 400);
            EXPECT_EQ(r.error().message, c.error) << c.body.dump();
        }
    }
    // the assignee is kept in lower case, the name of 20 characters passes
    std::string upper = kAssignee;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A request that passes while needing clean-up in several places: blanks around the rule name
    // and the description, an upper-case assignee, and a label name of exactly 20 characters.
    auto r = read_confirm_request({{"emailId", kId},
                                   {"issueType", "workflow"},
                                   {"rule", "交给财务"},
                                   {"newLabel", {{"name", std::string(20, 'n')}, {"description", " d "}}},
                                   {"workflow", {{"mode", "create"}, {"name", " 财务 "}, {"assigneeProfileId", upper}}}},
                                  "team_admin", "en");
    ASSERT_TRUE(r);
    // std::get throws if the variant holds another alternative, so this line also checks that the
    // workflow was read as a new rule.
    EXPECT_EQ(std::get<CreateRule>(r->workflow).assignee_profile_id, kAssignee);
    EXPECT_EQ(std::get<CreateRule>(r->workflow).name, "财务");
    EXPECT_EQ(r->new_label->description, "d");
    EXPECT_EQ(read_confirm_request({{"emailId", kId}, {"newLabel", 1}}, "member", "en").error().message, "Invalid new-category data");
}

// Values of the wrong JSON type are not converted: the string "true" does not count as changed,
// and the floating-point 2.0 does not count as an integer, so the evidence count stays 0. The
// labels are the target keys, not the previous ones.
TEST(TeamCorrection, RepliesAreReadStrictly) {
    const auto applied = correction_of_applied(
        {{"ok", true}, {"changed", "true"}, {"previous_label_keys", {"a"}}, {"target_label_keys", {"b"}}, {"evidence_count", 2.0}});
    EXPECT_FALSE(applied.email_changed);
    EXPECT_EQ(applied.evidence_count, 0);
    EXPECT_EQ(applied.labels, std::vector<std::string>{"b"});
    EXPECT_EQ(correction_of_applied({{"ok", true}}).labels, std::vector<std::string>{});
    // A negative integer is still an integer and passes through unchanged. Labels of null give no
    // value here, whereas an applied correction without target keys gives an empty list.
    const auto negative = correction_of_created({{"ok", true}, {"email_changed", true}, {"evidence_count", -3}, {"labels", nullptr}});
    EXPECT_TRUE(negative.email_changed);
    EXPECT_EQ(negative.evidence_count, -3);
    EXPECT_FALSE(negative.labels);
    EXPECT_EQ(correction_of_created({{"ok", true}, {"evidence_count", 5}}).evidence_count, 5);
}

// The new rule goes 10 below the smallest numeric priority but never below 0: 100 and 200 give 90,
// while 5 and 30 give 0 instead of -5. Without a numeric priority the result is 10.
TEST(TeamAssignRule, FrontPriority) {
    const auto flows = [](std::initializer_list<json> priorities) {
        std::vector<Flow> out;
        // The priority is passed on as raw JSON so that the cases can hold nulls and strings,
        // which the calculation has to ignore.
        for (const auto& p : priorities) out.push_back(Flow{"id", "n", true, p, {}, nullptr});
        return out;
    };
    EXPECT_EQ(front_priority({}), 10);
    EXPECT_EQ(front_priority(flows({nullptr, "3"})), 10);
    EXPECT_EQ(front_priority(flows({5, 30, "x"})), 0);
    EXPECT_EQ(front_priority(flows({100, 200})), 90);
    EXPECT_EQ(front_priority(flows({0})), 0);
    EXPECT_EQ(front_priority(flows({-5, 2.5})), 0);
    // The keys are sorted, so two lists can be compared regardless of order, but duplicates are
    // kept: a repeated key makes a list different.
    EXPECT_EQ(same_keys({"b", "a", "b"}), (std::vector<std::string>{"a", "b", "b"}));
}

// The notes are joined with "。" and one more closes the message, so a note must not end in one
// itself; without notes only the closing mark is left. A workflow that was not allowed is enough
// to make the result partial.
TEST(TeamOutcomes, MessageAndPartial) {
    Outcomes o;
    EXPECT_EQ(o.message(), "。");
    EXPECT_FALSE(o.partial());
    o.notes = {"一。二", "三"};
    o.workflow = "not_allowed";
    EXPECT_EQ(o.message(), "一。二。三。");
    EXPECT_TRUE(o.partial());
    // The first text of the pair is the Chinese one, and each occurrence of the placeholder is
    // replaced, not just the first.
    EXPECT_EQ(with_max("zh", {"{max} 和 {max}", "x"}, 5), "5 和 5");
}

}  // namespace readers_test
}  // namespace tidepost::feedback::team_feedback
