// AI drafting of plug-ins: what of a model's answer is taken and what the
// rule draft supplies (`draft_from_model`), the draft-only endpoint with
// the model answering, failing or answering no object, and the prompt
// drafting endpoint's refusals in order, its request ids and its check of
// the model's prompt.
#include "scenes/drafting.hpp"

#include "scenes/definition/validate.hpp"
#include "support/logs.hpp"

#include "scene_world.hpp"

namespace tidepost::scenes {
namespace {

using nlohmann::json;

// Most members are usable as they stand. The padded name and the number among the keywords need
// cleaning, and `domains`, `senderAddresses` and `suggestClose` look valid but must not reach the
// draft.
json good_answer() {
    return {{"name", "  物业缴费提醒  "},
            {"description", "每月物业费"},
            {"icon", "ReceiptText"},
            {"keywords", {"物业费", 3}},
            {"doneLabel", "交了"},
            {"fields", {{{"name", "house"}, {"type", "text"}, {"hint", "哪套房"}, {"label", "房子"}}}},
            {"matterKey", {"house"}},
            {"titleTemplate", "{house} 物业费"},
            {"nextStepTemplate", ""},
            {"dueDateField", nullptr},
            {"highlight", json::array()},
            {"reminders", nullptr},
            {"domains", {"evil.example"}},
            {"senderAddresses", {"x@evil.example"}},
            {"suggestClose", {{"field", "house"}, {"equals", "a"}}}};
}

TEST(DraftFromModel, TakesOnlyWhatTheAnswerMayGive) {
    // Kept in a named variable because the prepared input refers to this string without copying it
    // and is used until the end of the test.
    const std::string prompt = "物业缴费提醒";
    const std::vector<json> rows = {{{"sender_address", "bills@acme.example"}, {"subject", "三月 物业费"}}};
    auto prepared = draft::prepare_draft(prompt, rows, {}, {});
    const json rule = draft::fallback_draft(prepared.input);
    // merge_patch removes a member whose patch value is null, so {"fields", nullptr} stands for an
    // answer without that member, not one that holds null. Arrays are replaced whole.
    auto with = [](json patch) {
        json a = good_answer();
        a.merge_patch(patch);
        return a;
    };
    const std::string fifty(50, 'n');

    auto kept = drafting::draft_from_model(good_answer(), prepared.input, rule);
    EXPECT_EQ(kept["name"], "物业缴费提醒");
    EXPECT_EQ(kept["icon"], "ReceiptText");
    EXPECT_EQ(kept["definition"]["domains"], json({"acme.example"}));  // never the answer's
    EXPECT_EQ(kept["definition"]["senderAddresses"], json({"bills@acme.example"}));
    // The answer's closing rule names a field that exists, so the null here shows that the member
    // is not taken from the model even when it fits.
    EXPECT_EQ(kept["definition"]["suggestClose"], nullptr);
    // An unusable entry is dropped alone; the number 3 does not cost the answer its other keyword.
    EXPECT_EQ(kept["definition"]["keywords"], json({"物业费"}));
    EXPECT_EQ(kept["definition"]["doneLabel"], "交了");
    EXPECT_EQ(kept["definition"]["titleTemplate"], "{house} 物业费");

    // The checks capture `rule` by reference, which is valid because they run inside this test.
    // Note the pair on keywords: an empty list is an answer and stays empty, while a missing one
    // is filled from the rule draft.
    struct Case {
        const char* what;
        json answer;
        std::function<void(const json&)> check;
    } cases[] = {
        {"a lower-case icon is guessed from the prompt", with({{"icon", "tags"}}),
         [](const json& d) { EXPECT_EQ(d["icon"], "CircleDollarSign"); }},
        {"a one-character name", with({{"name", " x "}}), [&](const json& d) { EXPECT_EQ(d["name"], rule["name"]); }},
        {"a long name is cut to 40", with({{"name", fifty}}),
         [&](const json& d) { EXPECT_EQ(d["name"], std::string(40, 'n')); }},
        {"empty keywords stay empty", with({{"keywords", json::array()}}),
         [](const json& d) { EXPECT_EQ(d["definition"]["keywords"], json::array()); }},
        {"no keywords: the rule draft's", with({{"keywords", nullptr}}),
         [&](const json& d) { EXPECT_EQ(d["definition"]["keywords"], rule["definition"]["keywords"]); }},
        {"no done label: guessed from the prompt", with({{"doneLabel", nullptr}}),
         [](const json& d) { EXPECT_EQ(d["definition"]["doneLabel"], "已缴费"); }},
        {"no fields: the rule draft's whole definition, the model's name", with({{"fields", nullptr}}),
         [&](const json& d) {
             // The answer's matter key and title template still name `house`, a field the rule
             // draft does not have. Taking the definition whole avoids references to a missing
             // field, while name and description do not depend on the fields and stay the model's.
             EXPECT_EQ(d["definition"], rule["definition"]);
             EXPECT_EQ(d["name"], "物业缴费提醒");
             EXPECT_EQ(d["description"], "每月物业费");
         }},
        {"a description of blanks", with({{"description", "   "}}),
         [](const json& d) { EXPECT_EQ(d["description"], ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(drafting::draft_from_model(c.answer, prepared.input, rule));
    }
}

// Seeds one mail from a company domain and one from a webmail address, so a default request has a
// domain to keep and another to report as dropped.
class Drafting : public fixture::SceneWorld {
protected:
    void SetUp() override {
        enter_as("member");
        world.gw.seed("email_messages",
                      {email(1, "bills@acme.example", "三月 物业费 2026-03-20"), email(2, "me@gmail.com", "私人")});
    }
    testsupport::SceneDrafts& drafts() { return world.standin.scene_drafts; }
    // The default prompt has blanks around it, so the tests also cover trimming. Changes go in
    // through merge_patch: a null in `more` removes the member and an array replaces the old one
    // whole.
    json body(json more = json::object()) {
        json b = {{"prompt", " 物业缴费提醒 "}, {"emailIds", {fixture::mail_id(1), fixture::mail_id(2)}}};
        b.merge_patch(more);
        return b;
    }
    // Recomputes the expected draft from the seeded rows and the trimmed prompt, so tests can
    // compare a whole draft with what the rules alone would give.
    json rule_draft() {
        auto prepared = draft::prepare_draft("物业缴费提醒", {world.gw.rows("email_messages")}, {}, {});
        return draft::fallback_draft(prepared.input);
    }
};

TEST_F(Drafting, DraftOnlyWithTheModel) {
    auto answer = ok("POST", "user-scenes/draft", body());
    EXPECT_EQ(answer["draft"]["name"], "AI 整理：物业缴费提醒");
    EXPECT_EQ(answer["droppedPublic"], json({"gmail.com"}));
    EXPECT_FALSE(answer["draft"]["definition"].contains("senders"));
    // Asserted before the first call is read below. The copy taken there is named `call` and hides
    // the fixture's call() for the rest of this test.
    ASSERT_EQ(drafts().draft_calls().size(), 1u);
    const json call = drafts().draft_calls()[0];
    EXPECT_EQ(call["input"]["prompt"], "物业缴费提醒");
    // The resource id is the fixed word "draft", since nothing has been stored that could have an
    // id; the last line checks that no row was written.
    EXPECT_EQ(call["resource"], json({{"type", "user_scene"}, {"id", "draft"}}));
    EXPECT_EQ(call["mode"], "execute");
    EXPECT_EQ(call["actor_id"], fixture::kProfile);
    EXPECT_TRUE(world.gw.rows("user_scenes").empty());
}

// The first two answers report success but carry no object, and they lead to the rule draft
// without a log line. A failed call gives the same draft and does leave a line, which `logged`
// records.
TEST_F(Drafting, ModelThatCannotBeUsedGivesTheRuleDraft) {
    struct Case {
        const char* what;
        testsupport::Answer answer;
        bool logged;
    } cases[] = {
        {"an array", testsupport::Answer::json({{"success", true}, {"data", json::array({1})}}), false},
        {"a text", testsupport::Answer::json({{"success", true}, {"data", "草稿"}}), false},
        {"a timeout", testsupport::Answer::json({{"success", false}, {"code", "AI_TIMEOUT"}}, 504), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        drafts().push_draft(c.answer);
        // Created just before the request, so that lines logged by an earlier case are not counted
        // for this one.
        testsupport::LogSince log;
        auto answer = ok("POST", "user-scenes/draft", body());
        EXPECT_EQ(answer["draft"], rule_draft());
        EXPECT_EQ(log.text().find("[USER_SCENES] 起草没用上模型：") != std::string::npos, c.logged) << log.text();
    }
    // without a gateway client nothing is asked and nothing logged
    testsupport::LogSince log;
    auto r = remote();
    auto rows = world.gw.rows("email_messages");
    // The null first argument takes the place of the gateway client. The draft must equal the one
    // the endpoint gives when the model fails.
    auto drafted = drafting::draft_with(nullptr, r, "物业缴费提醒", rows, {}, {}, "draft");
    EXPECT_EQ(drafted.draft, rule_draft());
    EXPECT_EQ(log.text().find("[USER_SCENES]"), std::string::npos);
}

TEST_F(Drafting, PromptChecksAndKeptDomains) {
    // The bounds apply to the trimmed text, so " x " counts as one character, and 201 is one above
    // the limit. The null case sends no prompt at all, because body() drops members patched with
    // null.
    for (const json& prompt : {json(" x "), json(std::string(201, 'p')), json(5), json(nullptr)}) {
        auto refused = call("POST", "user-scenes/draft", body({{"prompt", prompt}}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, 400);
        EXPECT_EQ(refused.error().message, "说明要 2 到 200 个字");
    }
    // The refusals come before the model is asked. This has to be checked here, since the requests
    // below do reach it.
    EXPECT_TRUE(drafts().draft_calls().empty());
    // kept domains only when the senders give no company domain
    auto webmail = ok("POST", "user-scenes/draft",
                      body({{"emailIds", {fixture::mail_id(2)}}, {"keepDomains", {"kept.example", 3}}}));
    // Mail 2 comes from a webmail address and yields no company domain, so the kept list is used,
    // without its number. In the next request mail 1 yields acme.example and the kept domain is
    // ignored.
    EXPECT_EQ(webmail["draft"]["definition"]["domains"], json({"kept.example"}));
    auto company = ok("POST", "user-scenes/draft", body({{"keepDomains", {"kept.example"}}}));
    EXPECT_EQ(company["draft"]["definition"]["domains"], json({"acme.example"}));
}

// The three labels cover the outcomes: c_bill is visible and has a mail, c_hr is visible to
// another profile only, and c_empty is visible but has no mail.
class PromptDraft : public fixture::SceneWorld {
protected:
    void SetUp() override {
        enter_as("member");
        world.gw.seed("email_labels",
                      {{{"id", "l1"}, {"organization_id", fixture::kOrg}, {"team_id", fixture::kTeam}, {"key", "c_bill"}, {"name", "账单"},
                        {"description", "各种账单"}, {"examples", "水费"}, {"visibility", "everyone"}},
                       {{"id", "l2"}, {"organization_id", fixture::kOrg}, {"team_id", fixture::kTeam}, {"key", "c_hr"}, {"name", "人事"},
                        {"visibility", "members"}, {"visible_profile_ids", {"profile-bob"}}},
                       {{"id", "l3"}, {"organization_id", fixture::kOrg}, {"team_id", fixture::kTeam}, {"key", "c_empty"}, {"name", "空"},
                        {"visibility", "everyone"}}});
        auto e = email(1, "bills@acme.example", "水费账单");
        e["ai_labels"] = {"c_bill"};
        // The hidden label has a mail of its own, so its refusal comes from visibility and cannot
        // be mistaken for the refusal of an empty label.
        auto h = email(2, "hr@acme.example", "人事");
        h["ai_labels"] = {"c_hr"};
        world.gw.seed("email_messages", {e, h});
    }
    testsupport::SceneDrafts& drafts() { return world.standin.scene_drafts; }
    // The ASSERT returns from this helper only, so after an unexpected success the calling test
    // goes on with its next request. The body is printed to tell the requests apart.
    void expect_refused(json body, int status, std::string message) {
        auto r = call("POST", "user-scenes/prompt-draft", body);
        ASSERT_FALSE(r) << body.dump();
        EXPECT_EQ(r.error().status, status) << body.dump();
        EXPECT_EQ(r.error().message, message) << body.dump();
    }
};

TEST_F(PromptDraft, RefusalsInOrder) {
    // One character above the limit of 200. The requests below combine several faults, and the
    // message that comes back shows which check runs first.
    const std::string long_text(201, 'r');
    // Clears what setting up the world has logged, so that the check for an untouched label table
    // covers just the next two requests.
    world.gw.clear_log();
    expect_refused({{"labelKey", "   "}, {"requirement", long_text}}, 400, "请选择一个分类");
    expect_refused(nullptr, 400, "请选择一个分类");
    EXPECT_TRUE(world.gw.log_for(world.gw.table_path("email_labels")).empty());  // before the catalogue
    expect_refused({{"labelKey", "c_nope"}, {"requirement", long_text}, {"currentPrompt", long_text}}, 400,
                   "要求最多 200 个字");
    expect_refused({{"labelKey", "c_nope"}, {"currentPrompt", long_text}}, 400, "现有提示词最多 200 个字");
    expect_refused({{"labelKey", "c_nope"}}, 404, "这个分类不存在或你看不到");
    // A hidden label gets the same status and message as an unknown one, so the answer does not
    // tell the caller that the label exists.
    expect_refused({{"labelKey", "c_hr"}}, 404, "这个分类不存在或你看不到");
    expect_refused({{"labelKey", "c_empty"}}, 400, "这个分类下还没有邮件，先给几封邮件归类后再生成");
    EXPECT_TRUE(drafts().prompt_calls().empty());
}

TEST_F(PromptDraft, AnswersAndRequestIds) {
    // The blanks around the key must be trimmed before the lookup; the answer below returns it as
    // "c_bill".
    const json ask = {{"labelKey", " c_bill "}, {"requirement", "提醒我缴费"}};
    auto first = ok("POST", "user-scenes/prompt-draft", ask);
    EXPECT_EQ(first["prompt"], "把「账单」下的邮件整理成待办，标出金额和截止日期");
    EXPECT_EQ(first["label"], json({{"key", "c_bill"}, {"name", "账单"}}));
    EXPECT_EQ(first["emailCount"], 1);
    // The same request is sent twice on purpose. The ids must differ, so that a user who asks
    // again is not taken for a retry of the first call.
    ok("POST", "user-scenes/prompt-draft", ask);
    auto calls = drafts().prompt_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0]["request_id"], calls[1]["request_id"]);
    EXPECT_TRUE(calls[0]["request_id"].get<std::string>().starts_with("custom_scene_prompt:"));
    // The model gets the label's name, description and examples, but not its key. The comparison
    // is exact, so a further member passed on would fail here.
    EXPECT_EQ(calls[0]["input"]["label"], json({{"name", "账单"}, {"description", "各种账单"}, {"examples", "水费"}}));
    EXPECT_EQ(calls[0]["input"]["emails"][0]["sender"], "Sender 1 <bills@acme.example>");
    EXPECT_EQ(calls[0]["input"]["lang"], "zh");

    // the model's prompt must have 2 to 200 characters once trimmed
    const std::string two_hundred(200, 'p');
    // The text is 204 characters as sent and 200 once trimmed, so a length check before trimming
    // would refuse it.
    drafts().push_prompt_data({{"prompt", "  " + two_hundred + "  "}});
    EXPECT_EQ(ok("POST", "user-scenes/prompt-draft", ask)["prompt"], two_hundred);
    for (const json& bad : {json("x"), json(std::string(201, 'p')), json(42)}) {
        drafts().push_prompt_data({{"prompt", bad}});
        auto r = call("POST", "user-scenes/prompt-draft", ask);
        ASSERT_FALSE(r);
        // An unusable prompt from the model is a 502, while the user's own bad input is a 400. The
        // number 42 is refused like a wrong length and is not turned into text.
        EXPECT_EQ(r.error().status, 502);
        EXPECT_EQ(r.error().code, "AI_RESULT_INVALID");
        EXPECT_EQ(r.error().message, "AI 没有返回 2 到 200 字的提示词");
    }
    // a failed call in the user's language
    drafts().push_prompt(testsupport::Answer::json({{"success", false}, {"code", "AI_TIMEOUT"}}, 504));
    // The trailing "en" sets the language of the request. The message follows it, while the code
    // stays as the model call gave it.
    auto timeout = call("POST", "user-scenes/prompt-draft", ask, "en");
    ASSERT_FALSE(timeout);
    EXPECT_EQ(timeout.error().code, "AI_TIMEOUT");
    EXPECT_EQ(timeout.error().message, "This plan is too large. Shorten the request and try again");
}

}  // namespace
}  // namespace tidepost::scenes
