/*
 * Checks the errors, the canonical JSON text and the request ids that AI calls rely on. An error
 * is made from a code and an optional message, and its text may then be swapped by language. The
 * ids build on the canonical text: a call is reduced to sorted JSON, hashed, and prefixed with the
 * feature's key, so equal calls must give equal ids. The tests share no state and can run in any
 * order.
 */
#include "api/ai.hpp"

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
    // Several codes share a status, such as 409 for two of them and 504 for both timeouts, so the
    // code and the text have to tell them apart.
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
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        auto e = api::ai::error(r.code);
        EXPECT_EQ(e.status, r.status);
        EXPECT_EQ(e.code, std::optional<std::string>(r.code));
        EXPECT_EQ(e.message, r.text);
        EXPECT_FALSE(e.request_id);
        // A blank message is no message.
        EXPECT_EQ(api::ai::error(r.code, " \n\u3000").message, r.text);
    }
}

// The unknown code is replaced in the result as well, not just mapped to 503, while the caller's
// message survives.
TEST(AiError, UnknownCodeIsServiceUnavailableAndKeepsTheMessage) {
    auto e = api::ai::error("SOMETHING_NEW", "模型挂了");
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(e.code, std::optional<std::string>("AI_SERVICE_UNAVAILABLE"));
    EXPECT_EQ(e.message, "模型挂了");
}

TEST(AiError, MessageIsTrimmedAndCutAt300Characters) {
    EXPECT_EQ(api::ai::error("AI_RATE_LIMITED", "  稍等  ").message, "稍等");
    // 400 characters of three bytes each make 1200 bytes. The cut leaves 300 characters, or 900
    // bytes; a limit of 300 bytes would leave 100 characters.
    std::string long_text;
    for (int i = 0; i < 400; ++i) long_text += "字";
    auto e = api::ai::error("AI_RATE_LIMITED", long_text);
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "字";
    EXPECT_EQ(e.message, expected);  // characters, not bytes
}

TEST(AiCopy, ReplacesTheTextByLanguageAndKeepsTheRest) {
    auto timeout = api::ai::error("AI_TIMEOUT").with_request_id("rid");
    auto en = api::ai::api_copy("en", timeout);
    EXPECT_EQ(en.message, "This plan is too large. Shorten the request and try again");
    EXPECT_EQ(en.status, 504);
    EXPECT_EQ(en.request_id, std::optional<std::string>("rid"));
    EXPECT_EQ(api::ai::api_copy("zh", timeout).message, "方案较复杂，请精简要求后重试");
    // Only exactly "en" is English.
    EXPECT_EQ(api::ai::api_copy("EN", timeout).message, "方案较复杂，请精简要求后重试");
    EXPECT_EQ(api::ai::api_copy("en", api::ai::error("AI_TOKEN_EXHAUSTED")).message,
              "AI tokens are used up. Ask an admin to buy a token pack");

    // Neither a code outside the AI set nor a missing code gets a translation, so the Chinese text
    // stands even for "en".
    auto login = api::http::ApiError(401, "请先登录").with_code("login_required");
    EXPECT_EQ(api::ai::api_copy("en", login).message, "请先登录");
    auto plain = api::http::ApiError(500, "坏了");
    EXPECT_EQ(api::ai::api_copy("en", plain).message, "坏了");
}

TEST(StableJson, SortsKeysAndDropsWhiteSpace) {
    json v = json::parse(R"({"b": 1, "a": [true, null, "x"]})");
    EXPECT_EQ(api::ai::stable_json(v), R"({"a":[true,null,"x"],"b":1})");
    // Sorting reaches nested objects, and the empty key comes first. Non-ASCII text is written as
    // it is, not as an escape.
    json nested = json::parse(R"({"z": {"y": "中", "x": {"b": 2.5, "a": -3}}, "": []})");
    EXPECT_EQ(api::ai::stable_json(nested), R"({"":[],"z":{"x":{"a":-3,"b":2.5},"y":"中"}})");
    EXPECT_EQ(api::ai::stable_json(json("a\"b\n")), R"("a\"b\n")");
}

// Keys inserted in two orders into an insertion-ordered document give one text.
TEST(StableJson, MemberOrderOfTheSourceDoesNotMatter) {
    nlohmann::ordered_json a, b;
    a["x"] = 1;
    a["a"] = {{"q", 1}, {"p", 2}};
    b["a"] = {{"p", 2}, {"q", 1}};
    b["x"] = 1;
    // dump keeps the insertion order, so the two texts differ. Parsing them into plain json, whose
    // objects are kept sorted by key, removes the difference.
    EXPECT_EQ(api::ai::stable_json(json::parse(a.dump())), api::ai::stable_json(json::parse(b.dump())));
}

// The fields are filled by position, so the order here must follow Invocation's declaration. The
// two parameters are the fields that must have no effect on an id.
api::ai::Invocation invocation(std::string team, std::optional<std::string> actor) {
    return {"mail-1", std::move(team), "execute", "email", std::move(actor)};
}

TEST(RequestId, EqualCallsGiveEqualIdsWhoeverAsks) {
    json input1 = json::parse(R"({"subject": "报价", "body": "请回复", "meta": {"n": 3, "tags": ["a", "b"]}})");
    json input2 = json::parse(R"({"meta": {"tags": ["a", "b"], "n": 3}, "body": "请回复", "subject": "报价"})");
    auto id1 = api::ai::request_id(api::ai::REPLY_DRAFT, "org-1", invocation("team-1", "alice"), input1, std::nullopt);
    auto id2 = api::ai::request_id(api::ai::REPLY_DRAFT, "org-1", invocation("team-2", "bob"), input2, std::nullopt);
    EXPECT_EQ(id1, id2);
    // The 64 characters after the prefix are the SHA-256 digest in hex.
    ASSERT_EQ(id1.size(), std::string("reply_draft:").size() + 64);
    EXPECT_EQ(id1.rfind("reply_draft:", 0), 0u);

    // The calls below each alter one hashed part: a character of the body, the tenant, then the
    // mode.
    json changed = input1;
    changed["body"] = "请回覆";
    EXPECT_NE(api::ai::request_id(api::ai::REPLY_DRAFT, "org-1", invocation("team-1", "alice"), changed, std::nullopt),
              id1);
    EXPECT_NE(api::ai::request_id(api::ai::REPLY_DRAFT, "org-2", invocation("team-1", "alice"), input1, std::nullopt),
              id1);
    auto preview = invocation("team-1", "alice");
    preview.mode = "preview";
    EXPECT_NE(api::ai::request_id(api::ai::REPLY_DRAFT, "org-1", preview, input1, std::nullopt), id1);
    // The two feedback chats share their key and so their ids.
    EXPECT_EQ(api::ai::request_id(api::ai::FEEDBACK_CHAT, "o", invocation("t", {}), input1, std::nullopt),
              api::ai::request_id(api::ai::PERSONAL_FEEDBACK_CHAT, "o", invocation("t", {}), input1, std::nullopt));
}

TEST(RequestId, DigestIsOverTheCanonicalCall) {
    // Computed outside the program: sha256 of the canonical call text.
    //   {"feature":"label_classify","input":{"a":1},"mode":"execute","resource":{"id":"mail-1","type":"email"},"tenant_id":"org"}
    auto id = api::ai::request_id(api::ai::LABEL_CLASSIFY, "org", invocation("t", {}), json{{"a", 1}}, std::nullopt);
    // The text above holds neither the team nor the actor, which is why a change of either leaves
    // an id alone.
    EXPECT_EQ(id, "label_classify:318e46facfb13abd62bd549d1d28c3f9981dc79ce085f281464d36e2f9e1ffc8");
}

TEST(RequestId, CallerIdIsTrimmedAndCutAt200Characters) {
    auto inv = invocation("t", {});
    json input = json::object();
    // A caller's own id is used without hashing it and without adding a prefix.
    EXPECT_EQ(api::ai::request_id(api::ai::REPLY_DRAFT, "o", inv, input, std::string("  reply_draft:abc \n")),
              "reply_draft:abc");
    std::string long_id(250, 'k');
    EXPECT_EQ(api::ai::request_id(api::ai::REPLY_DRAFT, "o", inv, input, long_id), std::string(200, 'k'));
    std::string wide;
    // 210 characters of three bytes are 630 bytes; the cut to 200 characters leaves 600.
    for (int i = 0; i < 210; ++i) wide += "号";
    auto cut = api::ai::request_id(api::ai::REPLY_DRAFT, "o", inv, input, wide);
    EXPECT_EQ(cut.size(), 200u * 3);
    // Blanks only: the computed id takes its place.
    auto computed = api::ai::request_id(api::ai::REPLY_DRAFT, "o", inv, input, std::nullopt);
    EXPECT_EQ(api::ai::request_id(api::ai::REPLY_DRAFT, "o", inv, input, std::string(" \t ")), computed);
}

}  // namespace
