/*
 * Checks the AI call layer from the inside out. The first tests take its pure parts alone: the
 * error table, the wording by language, the canonical JSON text and the request id built on it.
 * The later ones run whole calls against a local gateway that records what it receives, so they
 * can tell a call refused before sending from one that failed after it. The request id marks that
 * border: refusals before the call carry none, failures after it do. The fixture holds the credit
 * answer and the list of sent bodies that those tests share.
 */
#include "account/ai.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

using namespace tidepost;
using nlohmann::json;

namespace {

struct ErrorRow {
    const char* code;
    int status;
    const char* text;
};

TEST(AiError, EveryCodeHasItsStatusAndDefaultText) {
    const ErrorRow rows[] = {
        {"AI_SERVICE_UNAVAILABLE", 503, "AI 服务暂时不可用，请稍后再试"},
        {"AI_TOKEN_EXHAUSTED", 402, "AI 积分已用完，请联系管理员购买或升级套餐"},
        {"AI_REQUEST_IN_PROGRESS", 409, "AI 请求正在处理中，请稍后再试"},
        {"AI_REQUEST_CONFLICT", 409, "AI 请求状态冲突，请刷新后重试"},
        {"AI_REQUEST_INVALID", 400, "AI 请求参数不正确，请刷新后重试"},
        {"AI_RESULT_INVALID", 502, "AI 服务返回结果无效，请稍后再试"},
        {"AI_TIMEOUT_UNCERTAIN", 504, "AI 服务响应超时，请稍后查询处理结果"},
        {"AI_TIMEOUT", 504, "AI 服务响应超时，请稍后再试"},
        {"AI_RATE_LIMITED", 429, "AI 服务繁忙，请稍后再试"},
        {"AI_FORBIDDEN", 403, "你不能使用这个账户的 AI 功能"},
    };
    // Each row is asked twice: without a message, and with one made of a space, a line break and
    // the wide space U+3000. Trimming therefore has to know Unicode white space, or the second
    // call would return an invisible message.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        auto e = account::ai::error(r.code);
        EXPECT_EQ(e.status, r.status);
        EXPECT_EQ(e.code, std::optional<std::string>(r.code));
        EXPECT_EQ(e.message, r.text);
        // error() knows no call, so the id stays empty here; with_request_id attaches it later.
        EXPECT_FALSE(e.request_id);
        // A blank message is no message.
        EXPECT_EQ(account::ai::error(r.code, " \n\u3000").message, r.text);
    }
}

// The code and the message are treated apart. A code outside the table is replaced, and the status
// follows the replacement, while the text given by the caller stays.
TEST(AiError, UnknownCodeIsServiceUnavailableAndKeepsTheMessage) {
    auto e = account::ai::error("SOMETHING_NEW", "模型挂了");
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(e.code, std::optional<std::string>("AI_SERVICE_UNAVAILABLE"));
    EXPECT_EQ(e.message, "模型挂了");
}

TEST(AiError, MessageIsTrimmedAndCutAt300Characters) {
    EXPECT_EQ(account::ai::error("AI_RATE_LIMITED", "  稍等  ").message, "稍等");
    // "字" takes three bytes in UTF-8, so the input is 1200 bytes and the expected text 900. A cut
    // at 300 bytes would leave just 100 characters.
    std::string long_text;
    for (int i = 0; i < 400; ++i) long_text += "字";
    auto e = account::ai::error("AI_RATE_LIMITED", long_text);
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "字";
    EXPECT_EQ(e.message, expected);  // characters, not bytes
}

TEST(AiCopy, ReplacesTheTextByLanguageAndKeepsTheRest) {
    // The copy is chosen by the error's code, and just the message is swapped. Status and request
    // id have to survive, since the answer is still about the same failed call.
    auto timeout = account::ai::error("AI_TIMEOUT").with_request_id("rid");
    auto en = account::ai::api_copy("en", timeout);
    EXPECT_EQ(en.message, "This plan is too large. Shorten the request and try again");
    EXPECT_EQ(en.status, 504);
    EXPECT_EQ(en.request_id, std::optional<std::string>("rid"));
    EXPECT_EQ(account::ai::api_copy("zh", timeout).message, "方案较复杂，请精简要求后重试");
    // Only exactly "en" is English.
    EXPECT_EQ(account::ai::api_copy("EN", timeout).message, "方案较复杂，请精简要求后重试");
    EXPECT_EQ(account::ai::api_copy("en", account::ai::error("AI_TOKEN_EXHAUSTED")).message,
              "AI tokens are used up. Ask an admin to buy a token pack");

    // Errors without AI copy pass through with their text as it is, even when English is asked
    // for: one has a code that is not an AI code, the other has no code at all.
    auto login = api::http::ApiError(401, "请先登录").with_code("login_required");
    EXPECT_EQ(account::ai::api_copy("en", login).message, "请先登录");
    auto plain = api::http::ApiError(500, "坏了");
    EXPECT_EQ(account::ai::api_copy("en", plain).message, "坏了");
}

TEST(StableJson, SortsKeysAndDropsWhiteSpace) {
    json v = json::parse(R"({"b": 1, "a": [true, null, "x"]})");
    EXPECT_EQ(account::ai::stable_json(v), R"({"a":[true,null,"x"],"b":1})");
    json nested = json::parse(R"({"z": {"y": "中", "x": {"b": 2.5, "a": -3}}, "": []})");
    EXPECT_EQ(account::ai::stable_json(nested), R"({"":[],"z":{"x":{"a":-3,"b":2.5},"y":"中"}})");
    // A bare string is a valid document too. The expected value is a raw literal, so its \" and \n
    // are two characters each: the escapes as they appear in the JSON text.
    EXPECT_EQ(account::ai::stable_json(json("a\"b\n")), R"("a\"b\n")");
}

// Keys inserted in two orders into an insertion-ordered document give one text.
TEST(StableJson, MemberOrderOfTheSourceDoesNotMatter) {
    // ordered_json keeps insertion order, so the two dumps really differ: one starts with "x", the
    // other with "a", and the inner objects are swapped as well. With plain json both would be
    // sorted before the test began.
    nlohmann::ordered_json a, b;
    a["x"] = 1;
    a["a"] = {{"q", 1}, {"p", 2}};
    b["a"] = {{"p", 2}, {"q", 1}};
    b["x"] = 1;
    EXPECT_EQ(account::ai::stable_json(json::parse(a.dump())), account::ai::stable_json(json::parse(b.dump())));
}

// Fills the aggregate by position: resource id, team, mode, resource type, actor. Team and actor
// are the parameters because the id tests vary them.
account::ai::Invocation invocation(std::string team, std::optional<std::string> actor) {
    return {"mail-1", std::move(team), "execute", "email", std::move(actor)};
}

TEST(RequestId, EqualCallsGiveEqualIdsWhoeverAsks) {
    // Both inputs hold the same values with the members in another order, also inside "meta".
    // Together with the different team and actor below, this shows that neither member order nor
    // the asker enters the id, so a repeat by a colleague gets the same one.
    json input1 = json::parse(R"({"subject": "报价", "body": "请回复", "meta": {"n": 3, "tags": ["a", "b"]}})");
    json input2 = json::parse(R"({"meta": {"tags": ["a", "b"], "n": 3}, "body": "请回复", "subject": "报价"})");
    auto id1 = account::ai::request_id(account::ai::REPLY_DRAFT, "org-1", invocation("team-1", "alice"), input1, std::nullopt);
    auto id2 = account::ai::request_id(account::ai::REPLY_DRAFT, "org-1", invocation("team-2", "bob"), input2, std::nullopt);
    EXPECT_EQ(id1, id2);
    // The prefix is the feature's key with a colon, 12 characters, followed by a SHA-256 digest as
    // 64 hex digits, 76 in all.
    ASSERT_EQ(id1.size(), std::string("reply_draft:").size() + 64);
    EXPECT_EQ(id1.rfind("reply_draft:", 0), 0u);

    // The counterpart to the equality above: one changed character in the input, another
    // organisation or another mode must each give a new id. Each variant changes one thing and
    // leaves the rest as it was for id1.
    json changed = input1;
    changed["body"] = "请回覆";
    EXPECT_NE(account::ai::request_id(account::ai::REPLY_DRAFT, "org-1", invocation("team-1", "alice"), changed, std::nullopt),
              id1);
    EXPECT_NE(account::ai::request_id(account::ai::REPLY_DRAFT, "org-2", invocation("team-1", "alice"), input1, std::nullopt),
              id1);
    auto preview = invocation("team-1", "alice");
    preview.mode = "preview";
    EXPECT_NE(account::ai::request_id(account::ai::REPLY_DRAFT, "org-1", preview, input1, std::nullopt), id1);
    // The two feedback chats share their key and so their ids.
    EXPECT_EQ(account::ai::request_id(account::ai::FEEDBACK_CHAT, "o", invocation("t", {}), input1, std::nullopt),
              account::ai::request_id(account::ai::PERSONAL_FEEDBACK_CHAT, "o", invocation("t", {}), input1, std::nullopt));
}

TEST(RequestId, DigestIsOverTheCanonicalCall) {
    // Computed outside the program: sha256 of the canonical call text.
    //   {"feature":"label_classify","input":{"a":1},"mode":"execute","resource":{"id":"mail-1","type":"email"},"tenant_id":"org"}
    auto id = account::ai::request_id(account::ai::LABEL_CLASSIFY, "org", invocation("t", {}), json{{"a", 1}}, std::nullopt);
    // The other id tests compare two results of the same code and would still pass if the
    // canonical text changed its shape. This fixed digest would not, so it guards the format
    // itself.
    EXPECT_EQ(id, "label_classify:318e46facfb13abd62bd549d1d28c3f9981dc79ce085f281464d36e2f9e1ffc8");
}

// An id from the caller is used as it stands after trimming and cutting: it is not hashed, and no
// feature prefix is added, as the plain run of 200 letters shows.
TEST(RequestId, CallerIdIsTrimmedAndCutAt200Characters) {
    auto inv = invocation("t", {});
    json input = json::object();
    EXPECT_EQ(account::ai::request_id(account::ai::REPLY_DRAFT, "o", inv, input, std::string("  reply_draft:abc \n")),
              "reply_draft:abc");
    std::string long_id(250, 'k');
    EXPECT_EQ(account::ai::request_id(account::ai::REPLY_DRAFT, "o", inv, input, long_id), std::string(200, 'k'));
    std::string wide;
    for (int i = 0; i < 210; ++i) wide += "号";
    auto cut = account::ai::request_id(account::ai::REPLY_DRAFT, "o", inv, input, wide);
    // 210 characters are cut to 200, and each takes three bytes, which makes 600. A cut by bytes
    // could split a character.
    EXPECT_EQ(cut.size(), 200u * 3);
    // Blanks only: the computed id takes its place.
    auto computed = account::ai::request_id(account::ai::REPLY_DRAFT, "o", inv, input, std::nullopt);
    EXPECT_EQ(account::ai::request_id(account::ai::REPLY_DRAFT, "o", inv, input, std::string(" \t ")), computed);
}

}  // namespace

// ---- calls through the gateway stand-in ----

#include "account/remote.hpp"
#include "server/serverdb.hpp"
#include "server/zentrel.hpp"
#include "support/api_state.hpp"
#include "support/gateway.hpp"

namespace {

using testsupport::Answer;
using testsupport::Gateway;

// Runs invoke_with against the local gateway. The member order matters: gateway and db take their
// addresses from gw in their initialisers, so gw has to be declared before them.
class AiInvoke : public testing::Test {
protected:
    Gateway gw;
    server::zentrel::Zentrel gateway{gw.origin(), gw.project()};
    std::shared_ptr<server::serverdb::ServerDb> db = std::make_shared<server::serverdb::ServerDb>(gw.table_base());
    account::remote::Remote remote;
    // The handler set in SetUp reads this member when a request arrives, so a test changes the
    // credit answer by assigning to it.
    json credit = {{"available", true}};
    std::vector<json> sent;

    void SetUp() override {
        testsupport::log_text();  // the day log exists before anything is logged
        remote.token = gw.issue_token();
        remote.scope.profile_id = "p-1";
        remote.scope.organization_id = "org-1";
        remote.scope.team_id = "team-1";
        remote.db = db;
        // Three teams for three outcomes: team-1 fits the organisation in the scope, team-x
        // belongs to another one, and team-old fits but is archived.
        gw.seed("teams", {{{"id", "team-1"}, {"organization_id", "org-1"}, {"status", "active"}},
                          {{"id", "team-x"}, {"organization_id", "org-2"}, {"status", "active"}},
                          {{"id", "team-old"}, {"organization_id", "org-1"}, {"status", "archived"}}});
        gw.on_rpc("check_ai_token_balance", [this](const json&) { return json::array({credit}); });
        answer(Answer::json({{"success", true}, {"data", {{"draft", "好的"}}}}));
    }

    // Sets the workflow's next answers and may be called again within a test. The answer is
    // captured by value because the parameter is gone once this returns. The body is recorded
    // before answering, so failed calls count in sent too.
    void answer(Answer a) {
        gw.on_workflow("morvane-reply-draft", [this, a](const testsupport::Call& c) {
            sent.push_back(c.body);
            return a;
        });
    }

    std::expected<json, api::http::ApiError> call(std::string team = "team-1",
                                                  std::optional<std::string> rid = std::nullopt) {
        // The "mode" inside the input is the feature's own data and has nothing to do with the
        // invocation's mode "execute"; the envelope test checks that both arrive separately.
        account::ai::Invocation inv{"mail-1", std::move(team), "execute", "email", std::string("p-1")};
        return account::ai::invoke_with(gateway, remote, account::ai::REPLY_DRAFT, inv, json{{"mode", "reply"}}, rid);
    }
};

TEST_F(AiInvoke, SendsTheEnvelopeWithTheTokenAndGivesTheData) {
    auto r = call();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, json({{"draft", "好的"}}));
    ASSERT_EQ(sent.size(), 1u);
    const auto& env = sent[0];
    // The exact count catches additions: the seven members checked below are the whole body. The
    // access token is not among them and travels in the header instead.
    EXPECT_EQ(env.size(), 7u);
    // The invocation names no organisation; the tenant comes from the scope of the remote.
    EXPECT_EQ(env["tenant_id"], "org-1");
    EXPECT_EQ(env["team_id"], "team-1");
    EXPECT_EQ(env["actor_id"], "p-1");
    EXPECT_EQ(env["mode"], "execute");
    EXPECT_EQ(env["resource"], json({{"type", "email"}, {"id", "mail-1"}}));
    EXPECT_EQ(env["input"], json({{"mode", "reply"}}));
    EXPECT_EQ(env["request_id"],
              account::ai::request_id(account::ai::REPLY_DRAFT, "org-1",
                                  {"mail-1", "team-1", "execute", "email", std::string("p-1")}, json{{"mode", "reply"}},
                                  std::nullopt));
    auto logged = gw.log_for(gw.workflow_path("morvane-reply-draft"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].header("Authorization"), std::optional<std::string>("Bearer " + remote.token));
}

TEST_F(AiInvoke, RefusalsBeforeTheCallSendNothingAndCarryNoRequestId) {
    struct Case {
        const char* name;
        std::string team;
        json credit;
        int status;
        const char* code;
        const char* message;
    };
    // Each row breaks one condition. The team rows have good credit, so credit cannot be what
    // stops them, and the credit rows use the valid team. Credit counts as present for the boolean
    // true; the text "true" or a missing member is taken as used up.
    const Case cases[] = {
        {"empty team", "", {{"available", true}}, 400, "AI_REQUEST_INVALID", "AI 业务调用缺少团队编号"},
        {"other organisation", "team-x", {{"available", true}}, 400, "AI_REQUEST_INVALID", "团队与付款账号不匹配"},
        {"archived team", "team-old", {{"available", true}}, 400, "AI_REQUEST_INVALID", "团队与付款账号不匹配"},
        {"unknown team", "team-404", {{"available", true}}, 400, "AI_REQUEST_INVALID", "团队与付款账号不匹配"},
        {"credit as text", "team-1", {{"available", "true"}}, 402, "AI_TOKEN_EXHAUSTED",
         "AI 积分已用完，请联系管理员购买或升级套餐"},
        {"no credit member", "team-1", json::object(), 402, "AI_TOKEN_EXHAUSTED",
         "AI 积分已用完，请联系管理员购买或升级套餐"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        credit = c.credit;
        auto r = call(c.team);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_EQ(r.error().code, std::optional<std::string>(c.code));
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_FALSE(r.error().request_id);
    }
    // Checked once after the loop, so it covers all the rows: none of them reached the workflow.
    EXPECT_TRUE(sent.empty());
}

TEST_F(AiInvoke, WorkflowAnswersMapOntoTheErrorTable) {
    std::string long_message(400, 'm');
    struct Case {
        const char* name;
        Answer answer;
        int status;
        const char* code;
        std::string message;
    };
    // The status given to the caller follows the error table, not the HTTP status of the reply: an
    // unknown code on a 500 becomes 503, and so does a gateway fault that arrives with 200. Fault
    // codes count both as number and as text. A 200 without an object in "data" is a bad result,
    // 502, whereas "success" on a 400 does not help.
    const Case cases[] = {
        {"data array", Answer::json({{"success", true}, {"data", json::array()}}), 502, "AI_RESULT_INVALID",
         "AI 服务没有返回有效业务结果"},
        {"no data", Answer::json({{"success", "true"}}), 502, "AI_RESULT_INVALID", "AI 服务没有返回有效业务结果"},
        {"success on a 4xx", Answer::json({{"success", true}, {"data", json::object()}}, 400), 503,
         "AI_SERVICE_UNAVAILABLE", "AI 服务暂时不可用，请稍后再试"},
        {"rate limited",
         Answer::json({{"success", false}, {"code", "AI_RATE_LIMITED"}}, 429), 429, "AI_RATE_LIMITED",
         "AI 服务繁忙，请稍后再试"},
        {"message trimmed",
         Answer::json({{"success", false}, {"code", "AI_FORBIDDEN"}, {"message", "  不行  "}}, 403), 403,
         "AI_FORBIDDEN", "不行"},
        {"message cut", Answer::json({{"success", false}, {"code", "AI_TIMEOUT"}, {"message", long_message}}, 504), 504,
         "AI_TIMEOUT", std::string(300, 'm')},
        {"500 without code", Answer::json({{"success", false}}, 500), 503, "AI_SERVICE_UNAVAILABLE",
         "AI 服务暂时不可用，请稍后再试"},
        {"code outside the table", Answer::json({{"code", "MODEL_DOWN"}, {"message", "模型挂了"}}, 500), 503,
         "AI_SERVICE_UNAVAILABLE", "模型挂了"},
        {"session fault", Answer::json({{"code", 40110}}, 200), 503, "AI_SERVICE_UNAVAILABLE",
         "AI 服务暂时不可用，请稍后再试"},
        {"unavailable fault", Answer::json({{"code", "50300"}}, 200), 503, "AI_SERVICE_UNAVAILABLE",
         "AI 服务暂时不可用，请稍后再试"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.answer);
        // Without ids of their own, the cases would share one computed id, since their input is
        // equal. A separate id ties each log line below to its case.
        auto r = call("team-1", std::string("rid-") + c.name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_EQ(r.error().code, std::optional<std::string>(c.code));
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().request_id, std::optional<std::string>(std::string("rid-") + c.name));
    }
    auto log = testsupport::log_text();
    EXPECT_NE(log.find("[AI] morvane-reply-draft rid-session fault 被网关拦下：SessionInvalid"), std::string::npos);
    // The log keeps what the workflow really said, MODEL_DOWN, though the caller is told
    // AI_SERVICE_UNAVAILABLE. The message is written as JSON, so text stands in quotes and a
    // missing one, as in the next check, reads null.
    EXPECT_NE(log.find("[AI] morvane-reply-draft rid-code outside the table 返回 HTTP 500：MODEL_DOWN \"模型挂了\""),
              std::string::npos);
    EXPECT_NE(log.find("[AI] morvane-reply-draft rid-500 without code 返回 HTTP 500：AI_SERVICE_UNAVAILABLE null"),
              std::string::npos);
}

// An answer nested 200,000 deep is the gateway's fault: the call fails
// alone with the request id, and nothing copies the value on the way.
TEST_F(AiInvoke, AnswerNestedTooDeepIsTheGatewaysFault) {
    // The brackets are balanced and the status is 200, so depth alone can be the reason for
    // refusing it. Copying a json value recurses once per level, and 200,000 levels could exhaust
    // the stack.
    const std::string deep = R"({"success":true,"data":{"draft":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}}";
    answer(Answer::text(deep, 200));
    auto r = call("team-1", std::string("rid-deep"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 503);
    EXPECT_EQ(r.error().code, std::optional<std::string>("AI_SERVICE_UNAVAILABLE"));
    EXPECT_EQ(r.error().request_id, std::optional<std::string>("rid-deep"));
    EXPECT_NE(testsupport::log_text().find("[AI] morvane-reply-draft rid-deep：Zentrel 工作流 morvane-reply-draft 返回 HTTP 200，内容嵌套太深"),
              std::string::npos);
    // the next call is answered as usual
    answer(Answer::json({{"success", true}, {"data", {{"draft", "好的"}}}}));
    EXPECT_TRUE(call());
}

TEST_F(AiInvoke, UsedUpCreditAnsweredByTheWorkflowIsNotLogged) {
    answer(Answer::json({{"success", false}, {"code", "AI_TOKEN_EXHAUSTED"}}, 402));
    // The id occurs in no other test, so the search in the log can match this call alone. Used-up
    // credit is an ordinary outcome, not a fault of the service.
    auto r = call("team-1", std::string("rid-exhausted-quiet"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 402);
    EXPECT_EQ(testsupport::log_text().find("rid-exhausted-quiet"), std::string::npos);
}

TEST_F(AiInvoke, UnreachableGatewayIsServiceUnavailableWithTheRequestId) {
    server::zentrel::Zentrel closed{"http://127.0.0.1:1", gw.project()};
    account::ai::Invocation inv{"mail-1", "team-1", "execute", "email", std::nullopt};
    auto r = account::ai::invoke_with(closed, remote, account::ai::REPLY_DRAFT, inv, json::object(), std::string("rid-closed"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 503);
    EXPECT_EQ(r.error().code, std::optional<std::string>("AI_SERVICE_UNAVAILABLE"));
    EXPECT_EQ(r.error().request_id, std::optional<std::string>("rid-closed"));
    EXPECT_NE(testsupport::log_text().find("[AI] morvane-reply-draft rid-closed："), std::string::npos);
}

}  // namespace
