// The three personal feedback routes against the whole stand-in: the chat
// turn, the trial and the confirmation, with the stand-in's request log
// showing what each one reads and writes.
#include "feedback/chat.hpp"
#include "feedback/confirm.hpp"
#include "feedback/trial.hpp"

#include "account/shell.hpp"
#include "screening/world.hpp"
#include "support/gateway_feedback.hpp"
#include "support/gateway_labelling.hpp"

#include <gtest/gtest.h>

namespace tidepost::feedback {
namespace {

using nlohmann::json;
using screening::testing::kOrg;
using screening::testing::kTeam;

// The ids have the full hyphenated form because the chat refuses an e-mail id written without
// hyphens.
constexpr const char* kMail = "0b0b0b0b-0000-4000-8000-00000000000a";
constexpr const char* kOther = "0b0b0b0b-0000-4000-8000-00000000000b";
constexpr const char* kWork = "0c0c0c0c-0000-4000-8000-000000000001";

// Counted back from the clock, so a smaller number means a newer mail and tests can set the order
// in which mails are found.
std::string recent(int minutes_ago) {
    return core::util::iso_millis(std::chrono::system_clock::now() - std::chrono::minutes(minutes_ago));
}

// Tests call the route functions directly on a signed-in world, with no server in between. A usual
// test stores a mail and its work, gets a proposal from a chat turn, clears the request log and
// then checks what the trial or the confirmation did.
class FeedbackRoutes : public ::testing::Test {
protected:
    screening::testing::World world;
    // Refers to an object inside world, so world has to be declared first.
    testsupport::FeedbackChats& chats = world.w.standin.feedback_chats;

    // "bill" is the label the mail starts with, and "ship" is the one the label tests move it to.
    // Both exist before any test body runs.
    FeedbackRoutes() {
        world.label("bill", "账单", {{"description", "账单和发票"}});
        world.label("ship", "物流", {{"description", "物流通知"}});
    }

    // An e-mail the AI made a work of.
    void mail_with_work() {
        world.mail(kMail, {{"handling_state", "open"},
                           {"state_actor_type", "ai"},
                           {"action_type", "action_required"},
                           {"sender_address", "notice@acme.example"},
                           {"subject", "每周报告 2025-11"},
                           {"received_at", recent(5)},
                           {"ai_labels", {"bill"}}});
        // The opening turn quotes this title. The work has to be joined to the mail by the link
        // row below, and its e-mail count of one agrees with that single link.
        world.gw.seed("works", {{{"id", kWork},
                                 {"organization_id", kOrg},
                                 {"team_id", kTeam},
                                 {"title", "跟进每周报告"},
                                 {"status", "todo"},
                                 {"app_id", nullptr},
                                 {"email_count", 1}}});
        world.gw.seed("work_emails",
                      {{{"id", "we-1"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"email_id", kMail}, {"work_id", kWork}}});
    }

    // An active guidance with one "handle" rule for any sender; its id.
    std::string seed_active() {
        // Call this before proposal_for() when a test needs a base version, since the proposal
        // takes the id that is active during its chat turn.
        return testsupport::seed_guidance_version(
            world.gw, kOrg, kTeam,
            json{{"examples",
                  {{{"sender_domain", ""}, {"subject", ""}, {"expected", {{"action_type", "action_required"}, {"note", "都要处理"}}}}}}});
    }

    // A name other than the first two goes to confirm, so a further route needs a branch of its
    // own. The body and language are passed on unchanged, which lets tests send malformed input.
    api::http::Result call(const std::string& route, json body, const std::string& lang = "zh") {
        const auto req = testsupport::SignedInWorld::request("POST", "works/" + route, std::move(body), lang);
        if (route == "feedback-chat") return chat(world.state, req);
        if (route == "feedback-chat/preview") return preview(world.state, req);
        return confirm(world.state, req);
    }

    // For calls that must succeed. ADD_FAILURE is used because the ASSERT macros only work in
    // functions returning void; the test is marked as failed and goes on with a null value.
    json ok(const std::string& route, json body) {
        auto r = call(route, body);
        if (!r) {
            ADD_FAILURE() << route << ": " << r.error().status << " " << r.error().message;
            return json();
        }
        return r->as_json()->value;
    }

    // The writes the stand-in saw: table writes and the calls of the writing functions.
    std::vector<std::string> writes() const {
        // A function that changes data must be listed here to be noticed. Other calls under /rpc/
        // are not counted, since a POST alone does not show that something was written.
        static const std::vector<std::string> writers = {"publish_personal_guidance_rule", "apply_personal_label_rule",
                                                         "apply_email_label_correction_with_evidence"};
        std::vector<std::string> out;
        for (const auto& l : world.gw.log()) {
            const bool rpc = l.path.find("/rpc/") != std::string::npos;
            const bool writer = std::any_of(writers.begin(), writers.end(), [&](const auto& w) { return l.path.ends_with("/rpc/" + w); });
            // Besides the listed functions, a request counts when it is not a GET and lies outside
            // both /rpc/ and /workflow/. A chat turn or a screening thus leaves the list empty.
            if (writer || (l.method != "GET" && !rpc && l.path.find("/workflow/") == std::string::npos))
                out.push_back(l.method + " " + l.path);
        }
        return out;
    }

    // Counts from the last clear_log(), so a test clears the log just before the step it wants to
    // measure.
    std::size_t calls_to(const std::string& function) const {
        std::size_t n = 0;
        for (const auto& l : world.gw.log())
            if (l.path.ends_with("/rpc/" + function)) ++n;
        return n;
    }

    // A chat that ends in the stand-in's proposal.
    json proposal_for(const std::string& issue = "handling") {
        // The last message is the user's, so this turn does reach the AI. It also adds to the
        // request log and to the recorded chat calls, which is why tests clear the log after it.
        const json body = {{"emailId", kMail},
                           {"issue", issue},
                           {"messages",
                            {{{"role", "user"}, {"content", "不对"}},
                             {{"role", "assistant"}, {"content", "怎么不对？"}},
                             {{"role", "user"}, {"content", "这类不用处理"}}}}};
        return ok("feedback-chat", body)["proposal"];
    }
};

TEST_F(FeedbackRoutes, BodyChecksComeBeforeAnyServerAccess) {
    const json user = {{"role", "user"}, {"content", "x"}};
    // Nine user messages break the limit of eight. The nineteen are all the assistant's, so they
    // can only break the limit of eighteen messages in total.
    json nine_users = json::array(), nineteen = json::array();
    for (int i = 0; i < 9; ++i) nine_users.push_back(user);
    for (int i = 0; i < 19; ++i) nineteen.push_back({{"role", "assistant"}, {"content", "y"}});
    // A missing id is reported first, then a wrong issue, then bad messages. A messages member
    // that is null counts as malformed although leaving it out is allowed, and a message of blanks
    // only is refused too.
    struct Case {
        json body;
        const char* message;
    } cases[] = {
        {json(), "缺少邮件"},
        {json{{"emailId", "0b0b0b0b00004000800000000000000a"}}, "缺少邮件"},
        {json{{"emailId", kMail}, {"issue", "labels"}}, "问题类型只能是「要不要处理」或「分类不对」"},
        {json{{"emailId", kMail}, {"issue", 1}}, "问题类型只能是「要不要处理」或「分类不对」"},
        {json{{"emailId", kMail}, {"messages", nullptr}}, "对话内容不对，请重新打开聊天"},
        {json{{"emailId", kMail}, {"messages", {{{"role", "system"}, {"content", "x"}}}}}, "对话内容不对，请重新打开聊天"},
        {json{{"emailId", kMail}, {"messages", {{{"role", "user"}, {"content", " \n"}}}}}, "对话内容不对，请重新打开聊天"},
        {json{{"emailId", kMail}, {"messages", nine_users}}, "这轮对话已经够长了，请确认方案或重新开始"},
        {json{{"emailId", kMail}, {"messages", nineteen}}, "这轮对话已经够长了，请确认方案或重新开始"},
    };
    // Cleared so that the zero below covers just the refused calls and not the requests of the
    // set-up.
    world.gw.clear_log();
    for (const auto& k : cases) {
        auto r = call("feedback-chat", k.body);
        ASSERT_FALSE(r) << k.body.dump();
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().message, k.message) << k.body.dump();
    }
    EXPECT_EQ(world.gw.request_count(), 0u);

    // eight user messages among eighteen pass the checks; a 600-character message reaches the AI as 500
    json fine = json::array();
    // Eight user and ten assistant messages reach both limits exactly. Each user text has two
    // leading blanks before 600 letters: trimming comes before the cut, or only 498 letters would
    // remain.
    for (int i = 0; i < 8; ++i) fine.push_back({{"role", "user"}, {"content", "  " + std::string(600, 'm')}});
    for (int i = 0; i < 10; ++i) fine.push_back({{"role", "assistant"}, {"content", "y"}});
    auto long_chat = read_chat_request(json{{"emailId", std::string(" ") + kMail + " "}, {"issue", ""}, {"messages", fine}}, "zh");
    ASSERT_TRUE(long_chat);
    EXPECT_EQ(long_chat->email_id, kMail);
    // An empty issue is accepted and reads as not chosen, unlike an unknown word or a number.
    EXPECT_FALSE(long_chat->issue);
    EXPECT_EQ(long_chat->messages[0]["content"].get<std::string>(), std::string(500, 'm'));
}

TEST_F(FeedbackRoutes, OpeningTurnsNeedNoAi) {
    mail_with_work();
    // The only message is the assistant's. Without one from the user this still counts as the
    // opening, so the reply is built from the mail and its work.
    auto work_turn = ok("feedback-chat", {{"emailId", kMail}, {"messages", {{{"role", "assistant"}, {"content", "你好"}}}}});
    EXPECT_EQ(work_turn["reply"], "这封判成了需要处理，所以建了一项工作『跟进每周报告』。以后这类邮件怎么处理？");
    EXPECT_EQ(work_turn["replies"], (json{"这类都不用处理", "只有 acme.example 发来的不用", "我来说明"}));
    EXPECT_EQ(work_turn["proposal"], json());
    EXPECT_EQ(work_turn["senderDomain"], "acme.example");
    EXPECT_EQ(work_turn["labelKeys"], json{"bill"});
    // The list offers both of the space's labels, not just the mail's own, which stand in
    // labelKeys.
    EXPECT_EQ(work_turn["labels"], (json{{{"key", "bill"}, {"name", "账单"}}, {{"key", "ship"}, {"name", "物流"}}}));

    auto label_turn = call("feedback-chat", {{"emailId", kMail}, {"issue", "label"}}, "en");
    ASSERT_TRUE(label_turn);
    // The sentence follows the requested language, while the label names are stored data and stay
    // as they are. The mail's present label is not offered among the replies.
    EXPECT_EQ(label_turn->as_json()->value["reply"], "This email is filed under \"账单\". Which category should it be in?");
    EXPECT_EQ(label_turn->as_json()->value["replies"], (json{"物流", "Let me explain"}));
    EXPECT_TRUE(chats.calls().empty());

    // This mail has no work, so the reply speaks of its labels instead. "gone" matches no label
    // and is shown by its key, and a sender address without a domain gives an empty one.
    world.mail(kOther, {{"handling_state", "done"}, {"action_type", "reply_required"}, {"sender_address", "nobody"},
                        {"ai_labels", {"bill", "gone"}}});
    auto done = ok("feedback-chat", {{"emailId", kOther}});
    EXPECT_EQ(done["reply"], "这封现在分在『账单、gone』，不用处理。你觉得哪里不对？");
    EXPECT_EQ(done["senderDomain"], "");
    EXPECT_TRUE(chats.calls().empty());

    auto missing = call("feedback-chat", {{"emailId", "0b0b0b0b-0000-4000-8000-0000000000ff"}}, "en");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 404);
    EXPECT_EQ(missing.error().message, "Email not found");
}

TEST_F(FeedbackRoutes, AnAiTurnReadsTheProposalAgainAndWritesNothing) {
    mail_with_work();
    world.gw.clear_log();
    const json p = proposal_for();
    EXPECT_EQ(p["issue"], "handling");
    EXPECT_EQ(p["handling"], "skip");
    EXPECT_EQ(p["scope"], "domain");
    EXPECT_EQ(p["senderDomain"], "acme.example");
    // No guidance is active in this test, so the proposal is based on no version and the member is
    // null.
    EXPECT_EQ(p["baseVersionId"], json());
    const auto calls = chats.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The AI is told the title of the mail's work and its present handling in the chat's own
    // words: the stored "action_required" appears as "handle".
    EXPECT_EQ(calls[0]["input"]["chat"]["workTitle"], "跟进每周报告");
    EXPECT_EQ(calls[0]["input"]["chat"]["handling"], "handle");
    EXPECT_EQ(calls[0]["input"]["issue"], "handling");
    EXPECT_EQ(calls[0]["mode"], "execute");
    EXPECT_TRUE(writes().empty()) << writes().front();

    // quick replies: bounded, blanks and non-texts skipped, none beside a proposal
    chats.push_data({{"reply", "  好的  "}, {"replies", {" ", "a", 3, "一二三四五六七八九十一二三四五六七八九十", "b", "c", "d"}}});
    // The queued answer takes the place of the usual proposal for this one turn, and its reply
    // comes back trimmed.
    auto turn = ok("feedback-chat", {{"emailId", kMail}, {"messages", {{{"role", "user"}, {"content", "x"}}}}});
    EXPECT_EQ(turn["reply"], "好的");
    // The blank and the number are skipped without using up a place. The text of twenty characters
    // is cut to sixteen, and with four replies kept, "d" falls away.
    EXPECT_EQ(turn["replies"], (json{"a", "一二三四五六七八九十一二三四五六", "b", "c"}));
    chats.push_data({{"reply", ""}, {"replies", {"a"}}});
    turn = ok("feedback-chat", {{"emailId", kMail}, {"messages", {{{"role", "user"}, {"content", "x"}}}}});
    // When the AI's reply is empty its quick reply "a" is dropped as well, and the user is offered
    // only the choice to explain.
    EXPECT_EQ(turn["replies"], json{"我来说明"});
}

TEST_F(FeedbackRoutes, HostileAnswersStayWithinBounds) {
    mail_with_work();
    // each answer is either a bounded turn or an AI error with its code and
    // the chat's copy of it, never the raw answer
    struct Case {
        const char* kind;
        int status;        // 200: a turn
        const char* code;  // of the error
    } cases[] = {
        {"prose", 502, "AI_RESULT_INVALID"},        // not an object
        {"error", 504, "AI_TIMEOUT"},               // the gateway's own error
        {"huge", 200, nullptr},                     // a 5 MB reply, cut
        {"labels", 200, nullptr},                   // 10 000 unknown labels
        {"deep", 503, "AI_SERVICE_UNAVAILABLE"},    // nesting past the reader's depth
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Each queued answer serves the next AI turn only. The body must contain a user message,
        // or the turn would be an opening and leave the answer waiting.
        chats.push(testsupport::FeedbackChats::hostile(c.kind));
        auto r = call("feedback-chat", {{"emailId", kMail}, {"issue", "label"}, {"messages", {{{"role", "user"}, {"content", "x"}}}}});
        if (c.status == 200) {
            ASSERT_TRUE(r) << r.error().status << " " << r.error().message;
            const auto& turn = r->as_json()->value;
            if (std::string(c.kind) == "huge") {
                // The limit counts characters, not bytes, which matters for Chinese text: there a
                // byte count would be about three times as large.
                EXPECT_EQ(core::util::char_length(turn["reply"].get<std::string>()), kReplyChars);
                EXPECT_EQ(turn["proposal"], json());
            } else {
                EXPECT_EQ(turn["reply"], "好的");
                // The unknown labels all fall out, so the lists are empty. The proposal survives
                // because noFit is true, which is a usable answer without any label.
                EXPECT_EQ(turn["proposal"], (json{{"issue", "label"}, {"labels", json::array()}, {"noFit", true}, {"rewrites", json::array()}}));
            }
        } else {
            ASSERT_FALSE(r) << r->as_json()->value.dump().substr(0, 200);
            EXPECT_EQ(r.error().status, c.status);
            EXPECT_EQ(r.error().code, c.code);
            // The short message shows that the AI's raw answer was not copied into the error.
            EXPECT_LT(r.error().message.size(), 200u);
        }
        // the program keeps answering
        auto again = call("feedback-chat", {{"emailId", kMail}});
        EXPECT_TRUE(again);
    }
}

TEST_F(FeedbackRoutes, ViewersAreRefusedWithNothingWritten) {
    mail_with_work();
    // The viewer belongs to the same team and organization, so the refusals below come from the
    // role and not from a missing membership.
    world.w.accounts.add(json{{"email", "vic@example.com"},
                              {"profileId", "p-vic"},
                              {"name", "Vic"},
                              {"code", "123456"},
                              {"teams",
                               {{{"id", kTeam}, {"organizationId", kOrg}, {"name", "组"}, {"chainRole", "viewer"},
                                 {"tenantRole", "member"}}}}});
    world.w.signed_in_as("vic@example.com");
    world.gw.clear_log();
    // The proposal and the consent are complete, so none of the three routes has another reason to
    // refuse.
    const json proposal = {{"issue", "handling"}, {"handling", "skip"}, {"rule", "不用处理"}};
    for (const char* route : {"feedback-chat", "feedback-chat/preview", "feedback-chat/confirm"}) {
        auto r = call(route, {{"emailId", kMail}, {"proposal", proposal}, {"confirmLooser", true}}, "en");
        ASSERT_FALSE(r) << route;
        EXPECT_EQ(r.error().status, 403) << route;
        EXPECT_EQ(r.error().message, std::string(route).ends_with("confirm")
                                         ? "Read-only members cannot confirm this email's categories"
                                         : "Read-only members cannot discuss this email with AI");
    }
    EXPECT_TRUE(writes().empty());
    // The role is checked before the mail is looked up: no request touches the e-mail table.
    for (const auto& l : world.gw.log()) EXPECT_EQ(l.path.find("email_messages"), std::string::npos) << l.path;
}

TEST_F(FeedbackRoutes, ConfirmingASkipRulePublishesOnceAndSettlesTheMail) {
    mail_with_work();
    // The active version becomes the base of the proposal below, which is why it is seeded before
    // the chat turn.
    const auto old = seed_active();
    const json p = proposal_for();
    EXPECT_EQ(p["baseVersionId"], old);

    world.gw.clear_log();
    // Consent must be the boolean true; the text "true" is treated as no consent.
    auto refused = call("feedback-chat/confirm", {{"emailId", kMail}, {"proposal", p}, {"confirmLooser", "true"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "looser_unconfirmed");
    // This request has two things wrong, an outdated base and no consent. The code in the answer
    // therefore shows which check runs first.
    json stale = p;
    stale["baseVersionId"] = "another";
    refused = call("feedback-chat/confirm", {{"emailId", kMail}, {"proposal", stale}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "rules_changed") << "the version check answers before the consent check";
    EXPECT_TRUE(writes().empty());

    const auto done = ok("feedback-chat/confirm", {{"emailId", kMail}, {"proposal", p}, {"confirmLooser", true}});
    EXPECT_EQ(done["success"], true);
    EXPECT_EQ(done["published"], true);
    // The seeded version was the first, so the published one is number 2, and the notice to the
    // user names the same number.
    EXPECT_EQ(done["versionNo"], 2);
    EXPECT_EQ(done["email"]["outcome"], "changed");
    EXPECT_EQ(done["email"]["state"], "no_action");
    EXPECT_EQ(done["notices"][0], "已生效（第 2 版），以后同类的新邮件按这条判断");
    // The handling road publishes through its own function, once, and leaves the one for label
    // rules alone.
    EXPECT_EQ(calls_to("publish_personal_guidance_rule"), 1u);
    EXPECT_EQ(calls_to("apply_personal_label_rule"), 0u);

    const auto active = world.gw.select("ai_guidance_versions", {{"team_id.eq", kTeam}, {"status.eq", "active"}});
    ASSERT_EQ(active.size(), 1u);
    const auto& examples = active[0]["content"]["examples"];
    // The new version keeps the seeded example and adds the new one behind it. Publishing only the
    // new rule would lose what the team had before.
    ASSERT_EQ(examples.size(), 2u);
    EXPECT_EQ(examples[1]["sender_domain"], "acme.example");
    EXPECT_EQ(examples[1]["expected"]["action_type"], "fyi");
    EXPECT_EQ(world.email(kMail)["handling_state"], "no_action");
    const auto audits = world.gw.select("audit_logs", {{"action.eq", "ai_guidance.publish"}});
    ASSERT_EQ(audits.size(), 1u);
    ASSERT_EQ(chats.seeds().size(), 1u);
    EXPECT_EQ(chats.seeds()[0]["current_email_id"], kMail);

    // the same rule again: already in use, nothing published
    const json again = proposal_for();
    // The proposal had to be fetched anew, since the first one names the replaced version and
    // would be refused as stale. The log is cleared after that turn and before the confirmation.
    world.gw.clear_log();
    const auto second = ok("feedback-chat/confirm", {{"emailId", kMail}, {"proposal", again}, {"confirmLooser", true}});
    // Confirming a rule that is in use already still succeeds. It reports that nothing was
    // published, and the publishing function is not called.
    EXPECT_EQ(second["published"], false);
    EXPECT_EQ(second["notices"][0], "这条规则已经在用了");
    EXPECT_EQ(calls_to("publish_personal_guidance_rule"), 0u);
}

TEST_F(FeedbackRoutes, TheAttemptLoopRetriesOnceWhenOnlyTheDraftMoved) {
    mail_with_work();
    const json p = proposal_for();
    int calls = 0;
    // This reply says that only the draft moved, which is worth one more attempt. It comes each
    // time here, so the second attempt fails too and the user sees rules_changed after two calls.
    world.gw.on_rpc("publish_personal_guidance_rule", [&calls](const json&) {
        ++calls;
        return json{{"ok", false}, {"code", "draft_changed"}};
    });
    auto r = call("feedback-chat/confirm", {{"emailId", kMail}, {"proposal", p}, {"confirmLooser", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "rules_changed");
    EXPECT_EQ(calls, 2);

    calls = 0;
    // The first call fails and the second succeeds. The success comes as an array with one row
    // keyed by the function's name, so that wrapped form must be read as well as a plain object;
    // version 7 is taken from it.
    world.gw.on_rpc("publish_personal_guidance_rule", [&calls](const json&) {
        return ++calls == 1 ? json{{"ok", false}, {"code", "draft_changed"}}
                            : json::array({{{"publish_personal_guidance_rule", {{"ok", true}, {"version_no", 7}}}}});
    });
    const auto done = ok("feedback-chat/confirm", {{"emailId", kMail}, {"proposal", p}, {"confirmLooser", true}});
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(done["versionNo"], 7);

    // A changed base is a known conflict and gives 409, while a code the program does not know
    // gives 502. Each on_rpc call replaces the previous answer.
    for (const char* code : {"base_changed", "weird"}) {
        world.gw.on_rpc("publish_personal_guidance_rule",
                        [code](const json&) { return json{{"ok", false}, {"code", code}}; });
        auto failed_call = call("feedback-chat/confirm", {{"emailId", kMail}, {"proposal", p}, {"confirmLooser", true}});
        ASSERT_FALSE(failed_call);
        EXPECT_EQ(failed_call.error().status, std::string(code) == "weird" ? 502 : 409) << code;
    }
}

TEST_F(FeedbackRoutes, AStaleTrialIsRefusedBeforeAnyScreening) {
    mail_with_work();
    seed_active();
    json p = proposal_for();
    // Changed after the chat turn, as if another version had been published before the trial. The
    // refusal has to come before the AI is called for any mail.
    p["baseVersionId"] = "an older version";
    world.gw.clear_log();
    auto r = call("feedback-chat/preview", {{"emailId", kMail}, {"proposal", p}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 409);
    EXPECT_EQ(r.error().code, "rules_changed");
    EXPECT_TRUE(world.ai.calls().empty());
    EXPECT_TRUE(writes().empty());
}

TEST_F(FeedbackRoutes, AHandlingTrialScreensTheMailAndOthersWithoutSaving) {
    mail_with_work();
    // The other mail comes from the same domain, so the proposed rule covers it and it can serve
    // as the second sample.
    world.mail(kOther, {{"handling_state", "open"},
                        {"state_actor_type", "ai"},
                        {"sender_address", "x@acme.example"},
                        {"received_at", recent(60)}});
    const json p = proposal_for();
    // Two mails are each screened twice, with and without the rule, so four answers are queued.
    // The types alternate by index: action_required, fyi, action_required, fyi.
    for (int i = 0; i < 4; ++i) world.ai.push_data({{"action_type", i % 2 ? "fyi" : "action_required"}, {"summary", "s"}});
    world.gw.clear_log();
    const auto trial = ok("feedback-chat/preview", {{"emailId", kMail}, {"proposal", p}});
    EXPECT_EQ(trial["issue"], "handling");
    // The trial returns the proposal as it was read again; an unchanged one comes out equal and
    // can be sent on to the confirmation.
    EXPECT_EQ(trial["proposal"], p);
    ASSERT_EQ(trial["samples"].size(), 2u);
    EXPECT_EQ(trial["samples"][0]["current"], true);
    EXPECT_EQ(trial["samples"][1]["emailId"], kOther);
    // The mail under discussion is left out of this count but included in the number tried, hence
    // 1 here and 2 below.
    EXPECT_EQ(trial["sameKind"]["count"], 1);
    EXPECT_EQ(trial["conclusion"]["tried"], 2);
    EXPECT_EQ(world.ai.calls().size(), 4u);
    EXPECT_TRUE(writes().empty()) << writes().front();
}

TEST_F(FeedbackRoutes, ConfirmingLabelRulesRewritesAndRelabels) {
    mail_with_work();
    const json p = proposal_for("label");
    ASSERT_EQ(p["issue"], "label");
    EXPECT_EQ(p["labels"], json{"ship"});
    json changed = p;
    // Acts as if the label's description had been edited since the proposal was made. The stored
    // text is "物流通知", so the originals differ and the confirmation is refused.
    changed["rewrites"][0]["original"] = "有人改过";
    auto stale = call("feedback-chat/confirm", {{"emailId", kMail}, {"proposal", changed}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "rules_changed");

    const auto done = ok("feedback-chat/confirm", {{"emailId", kMail}, {"proposal", p}});
    EXPECT_EQ(done["email"]["outcome"], "changed");
    EXPECT_EQ(done["email"]["labels"], json{"ship"});
    EXPECT_EQ(done["notices"].back(), "这一封的分类已改为『物流』");
    // The description and the mail's labels are written by separate steps, so both are checked,
    // along with the notice about this mail.
    EXPECT_EQ(world.gw.select("email_labels", {{"key.eq", "ship"}})[0]["description"], p["rewrites"][0]["description"]);
    EXPECT_EQ(world.email(kMail)["ai_labels"], json{"ship"});
    std::size_t ours = 0;
    // Only entries carrying the chat's source are counted, so an update of a label from elsewhere
    // would not disturb the result.
    for (const auto& a : world.gw.select("audit_logs", {{"action.eq", "email_label.update"}}))
        if (a["changes"].value("source", "") == "works_feedback_chat") ++ours;
    EXPECT_EQ(ours, 1u);

    // the same proposal again: its text is now the label's own, so nothing is left to confirm
    world.gw.clear_log();
    auto again = call("feedback-chat/confirm", {{"emailId", kMail}, {"proposal", p}});
    ASSERT_FALSE(again);
    // The rewrite now equals the description and is dropped, and "ship" is already the mail's only
    // label. The proposal thus says nothing new and is refused as unusable with 400, not as stale
    // with 409.
    EXPECT_EQ(again.error().status, 400);
    EXPECT_TRUE(writes().empty());
}

// An e-mail under a label that only another member may see is, for this
// member, as if it did not exist: no route opens it, nothing reaches the AI.
TEST_F(FeedbackRoutes, AnotherMembersPrivateMailCannotBeOpened) {
    mail_with_work();
    // Only p-sam, the member signed in at this point, may see this label. The mail below also
    // carries the shared "bill": one hidden label is enough to hide it from others.
    world.label("mine", "私人", {{"visibility", "members"}, {"visible_profile_ids", {"p-sam"}}});
    world.mail(kOther, {{"handling_state", "open"},
                        {"state_actor_type", "ai"},
                        {"sender_address", "x@acme.example"},
                        {"received_at", recent(60)},
                        {"ai_labels", {"bill", "mine"}}});
    EXPECT_TRUE(call("feedback-chat", {{"emailId", kOther}})) << "its owner opens it";

    world.w.accounts.add(json{{"email", "mia@example.com"},
                              {"profileId", "p-mia"},
                              {"name", "Mia"},
                              {"code", "123456"},
                              {"teams",
                               {{{"id", kTeam}, {"organizationId", kOrg}, {"name", "组"}, {"chainRole", "member"},
                                 {"tenantRole", "member"}}}}});
    world.w.signed_in_as("mia@example.com");
    account::shell::clear_cache(world.state);  // as signing out and in again does
    // Proves that the new member can use the chat at all, so the refusals below are due to the
    // private label.
    EXPECT_TRUE(call("feedback-chat", {{"emailId", kMail}})) << "the same member opens mail under shared labels";
    world.gw.clear_log();
    const json proposal = {{"issue", "handling"}, {"handling", "skip"}, {"rule", "不用处理"}};
    for (const char* route : {"feedback-chat", "feedback-chat/preview", "feedback-chat/confirm"}) {
        auto r = call(route, {{"emailId", kOther}, {"proposal", proposal}, {"confirmLooser", true}}, "en");
        ASSERT_FALSE(r) << route << ": " << r->as_json()->value.dump();
        // The answer is the same 404 and text as for an id that does not exist, so it does not
        // reveal that the mail is there.
        EXPECT_EQ(r.error().status, 404) << route;
        EXPECT_EQ(r.error().message, "Email not found") << route;
    }
    EXPECT_TRUE(chats.calls().empty());
    EXPECT_TRUE(world.ai.calls().empty());
    EXPECT_TRUE(writes().empty()) << writes().front();
}

// Only a reply that says "ok": true counts as the label rules written; any
// other is a failure, and the e-mail is left as it was.
TEST_F(FeedbackRoutes, ALabelRuleReplyWithoutOkIsAFailure) {
    mail_with_work();
    const json p = proposal_for("label");
    ASSERT_EQ(p["labels"], json{"ship"});
    // The replies have no ok at all, the text "true", the number 1, and false inside the wrapped
    // form. None may pass as the boolean true.
    for (const json& reply : {json{{"labels", json::array()}, {"run_id", "r"}}, json{{"ok", "true"}}, json{{"ok", 1}},
                              json::array({json{{"apply_personal_label_rule", {{"ok", false}}}}})}) {
        // The reply is copied into the handler because the handler stays registered after this
        // turn of the loop, when a reference would no longer be valid.
        world.gw.on_rpc("apply_personal_label_rule", [reply](const json&) { return reply; });
        world.gw.clear_log();
        auto r = call("feedback-chat/confirm", {{"emailId", kMail}, {"proposal", p}});
        ASSERT_FALSE(r) << reply.dump() << " " << r->as_json()->value.dump();
        EXPECT_EQ(r.error().status, 502) << reply.dump();
        EXPECT_EQ(r.error().message, "没有改成，请稍后重试") << reply.dump();
        // The label rules are written first and the mail is corrected only after they succeed, so
        // a failure must stop before this call.
        EXPECT_EQ(calls_to("apply_email_label_correction_with_evidence"), 0u) << reply.dump();
    }
    EXPECT_EQ(world.email(kMail)["ai_labels"], json{"bill"});
    EXPECT_TRUE(world.gw.select("audit_logs", {{"action.eq", "email_label.update"}}).empty());
}

TEST_F(FeedbackRoutes, ATrialTriesTheMailAndAtMostFourOthers) {
    mail_with_work();
    // Six mails from the same domain, 10 to 15 minutes old, are more than a trial takes. The mail
    // under discussion is newer, at five minutes.
    for (int i = 0; i < 6; ++i)
        world.mail(fmt::format("0b0b0b0b-0000-4000-8000-0000000001{:02}", i), {{"handling_state", "open"},
                                                                           {"state_actor_type", "ai"},
                                                                           {"sender_address", "x@acme.example"},
                                                                           {"received_at", recent(10 + i)}});
    const json p = proposal_for();
    world.gw.clear_log();
    const auto trial = ok("feedback-chat/preview", {{"emailId", kMail}, {"proposal", p}});
    ASSERT_EQ(trial["samples"].size(), 5u) << trial.dump();
    EXPECT_EQ(trial["samples"][0]["current"], true);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(trial["samples"][i]["current"], false) << i;
    // All six are counted although four were tried. Five samples screened twice make the ten AI
    // calls checked below.
    EXPECT_EQ(trial["sameKind"]["count"], 6);
    EXPECT_EQ(world.ai.calls().size(), 10u);
    EXPECT_TRUE(writes().empty()) << writes().front();
}

TEST_F(FeedbackRoutes, ALabelTrialTriesTheMailAndAtMostFourOthers) {
    mail_with_work();
    testsupport::LabelAiService relabelling(world.gw);  // the trial's previews of the labels
    // These mails carry "ship", the label whose description the proposal rewrites, which makes
    // them candidates for the label trial.
    for (int i = 0; i < 6; ++i)
        world.mail(fmt::format("0b0b0b0b-0000-4000-8000-0000000002{:02}", i), {{"handling_state", "open"},
                                                                           {"state_actor_type", "ai"},
                                                                           {"sender_address", "x@acme.example"},
                                                                           {"received_at", recent(10 + i)},
                                                                           {"ai_labels", {"ship"}}});
    const json p = proposal_for("label");
    ASSERT_EQ(p["rewrites"][0]["labelKey"], "ship") << p.dump();
    world.gw.clear_log();
    const auto trial = ok("feedback-chat/preview", {{"emailId", kMail}, {"proposal", p}});
    ASSERT_EQ(trial["samples"].size(), 5u) << trial.dump();
    EXPECT_EQ(trial["samples"][0]["current"], true);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(trial["samples"][i]["current"], false) << i;
    EXPECT_TRUE(writes().empty()) << writes().front();
}

TEST_F(FeedbackRoutes, ATrialNeedsSmartClassificationSwitchedOn) {
    mail_with_work();
    const json p = proposal_for();
    // Switched off only after the chat turn, so the proposal is sound and the refusal comes from
    // the trial's own check, before the AI is called.
    world.gw.update("organization_app_purchases", [](std::vector<json>& rows) {
        for (auto& r : rows) r["enabled"] = false;
    });
    world.gw.clear_log();
    auto r = call("feedback-chat/preview", {{"emailId", kMail}, {"proposal", p}});
    ASSERT_FALSE(r) << r->as_json()->value.dump();
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().message, "「智能分类」还没启用。请账户管理员在「应用中心」启用后再使用。");
    EXPECT_TRUE(world.ai.calls().empty());
}

// A retry after the draft moved reads the active version again: when
// someone published meanwhile, the proposal is stale and nothing more is
// sent.
TEST_F(FeedbackRoutes, TheRetryChecksTheActiveVersionAgain) {
    mail_with_work();
    seed_active();
    const json p = proposal_for();
    int calls = 0;
    // The first call puts another active version in place and then reports a moved draft. A second
    // call would succeed with version 9, so a retry that skipped the check would show up as a
    // published rule.
    world.gw.on_rpc("publish_personal_guidance_rule", [this, &calls](const json&) {
        if (++calls > 1) return json{{"ok", true}, {"version_no", 9}};
        world.gw.update("ai_guidance_versions", [](std::vector<json>& rows) {
            for (auto& v : rows)
                if (v.value("status", "") == "active") v["id"] = "published-elsewhere";
        });
        return json{{"ok", false}, {"code", "draft_changed"}};
    });
    auto r = call("feedback-chat/confirm", {{"emailId", kMail}, {"proposal", p}, {"confirmLooser", true}});
    ASSERT_FALSE(r) << r->as_json()->value.dump();
    EXPECT_EQ(r.error().code, "rules_changed");
    // One call means the retry stopped at the version check. The mail must stay open, because it
    // is settled only after its rule has been published.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(world.email(kMail)["handling_state"], "open");
}

}  // namespace
}  // namespace tidepost::feedback
