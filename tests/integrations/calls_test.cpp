// The workflow call layer: the body a workflow receives, the reply shapes
// told apart, and the role guard of every alert and IM app route.
#include "integrations/calls.hpp"

#include "integrations/accounts.hpp"
#include "integrations/channels.hpp"
#include "integrations/config.hpp"

#include "integrations/fixture.hpp"

namespace tidepost::integrations {
namespace {

using nlohmann::json;

// The action comes from the argument, so the page's own "x" is replaced by "create". A body that
// is no JSON object, whether an array, a number, broken or empty, adds nothing and still gives a
// usable input.
TEST(WorkflowInput, KeepsThePageMembersButNeverItsTokenSpaceOrAction) {
    struct Case {
        std::string body;
        json expected;
    };
    for (const auto& c : {
             Case{R"({"action":"x","access_token":"stolen","space_id":"other","name":"n","n":[1]})",
                  {{"action", "create"}, {"name", "n"}, {"n", {1}}}},
             Case{"[1,2]", {{"action", "create"}}},
             Case{"42", {{"action", "create"}}},
             Case{"{not json", {{"action", "create"}}},
             Case{"", {{"action", "create"}}},
         })
        EXPECT_EQ(workflow_input(c.body, "create"), c.expected) << c.body;
}

// Sends requests through the layer to a made-up workflow whose reply the test sets.
class Calls : public Integrations {
protected:
    // The reply must be registered before the call is forwarded. The input carries a token and a
    // space of its own, so the tests can see that neither gets through. answer() turns a result or
    // an error into a status and a body.
    std::pair<int, json> through_forward(int status, json reply) {
        gw.on_workflow("desktop-probe", testsupport::Answer::json(reply, status));
        return answer(forward(w.state, "desktop-probe", workflow_input(R"({"access_token":"x","space_id":"y","k":1})", "go")));
    }
};

TEST_F(Calls, TheWorkflowGetsTheCallersTokenAndActiveSpace) {
    ASSERT_TRUE(manager(w.state, "x"));  // as every handler does first
    through_forward(200, {{"success", true}});
    auto sent = workflow_calls("desktop-probe");
    // One request must lead to exactly one workflow call; a second could repeat a write.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "go");
    EXPECT_EQ(sent[0]["k"], 1);
    // The page asked for space "y", but the workflow receives the active team. The token is
    // checked only for being text other than the page's "x", as its value is up to the sign-in.
    EXPECT_EQ(sent[0]["space_id"], kTeam);
    EXPECT_NE(sent[0]["access_token"], "x");
    EXPECT_TRUE(sent[0]["access_token"].is_string());
}

// The success flag is stripped from what the page gets, and an error text is passed on with its
// status, even when that is 200. An empty error text is replaced by a general one with the status
// kept at 409. The two replies with status 500 and no error text become 502 with the service
// message. A code in the reply is not handed on.
TEST_F(Calls, ReplyShapes) {
    struct Case {
        int status;
        json reply;
        int answered;
        json body;  // the answer, or the error envelope
    };
    for (const auto& c : {
             Case{200, {{"success", true}, {"n", 1}}, 200, {{"n", 1}}},
             Case{409, {{"success", false}, {"error", "重名了"}}, 409, {{"error", "重名了"}}},
             Case{409, {{"success", false}, {"error", ""}}, 409, {{"error", "操作失败，请稍后重试"}}},
             Case{200, {{"success", false}, {"error", "算是答复"}}, 200, {{"error", "算是答复"}}},
             Case{400, {{"error", "没有 success"}}, 400, {{"error", "没有 success"}}},
             Case{400, {{"success", false}, {"code", "X"}, {"error", "带 code"}}, 400, {{"error", "带 code"}}},
             Case{500, {{"success", false}, {"code", "X"}}, 502, {{"error", "tidepost 服务暂时不可用，请稍后再试"}}},
             Case{500, {{"oops", 1}}, 502, {{"error", "tidepost 服务暂时不可用，请稍后再试"}}},
         }) {
        auto [status, body] = through_forward(c.status, c.reply);
        EXPECT_EQ(status, c.answered) << c.reply.dump();
        EXPECT_EQ(body, c.body) << c.reply.dump();
    }
}

// Unlike forward(), run() hands back a refusal as a normal result: status 422 and the extra field
// x survive, so a caller can read more than the error text.
TEST_F(Calls, RunKeepsTheStatusAndDropsOnlySuccess) {
    gw.on_workflow("desktop-probe", testsupport::Answer::json({{"success", false}, {"error", "e"}, {"x", 2}}, 422));
    auto a = run(w.state, "desktop-probe", workflow_input("", "go"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 422);
    EXPECT_EQ(a->body, json({{"error", "e"}, {"x", 2}}));
}

// Most writes share one text, while the reads and the IM app routes have their own. For the IM
// apps, managing a team is not enough, so the lead is refused as the plain member is.
TEST_F(Calls, EveryGuardWithItsText) {
    struct Case {
        std::string user, method, path, error;
    };
    const std::string router = "只有团队管理者可以执行这个操作";
    for (const auto& c : {
             Case{"member", "GET", "alerts/channels", "只有团队管理者可以查看 Webhook 地址"},
             Case{"member", "POST", "alerts/channels", router},
             Case{"member", "GET", "alerts/rules", "工作流设置只有团队管理者能看；成员请看“谁负责哪类邮件”"},
             Case{"member", "GET", "alerts/directory", "只有团队管理者可以查询 Cairn 目录"},
             Case{"member", "PUT", "alerts/config", router},
             Case{"member", "DELETE", "alerts/accounts?provider=feishu&profileId=" + kMember, router},
             Case{"member", "GET", "tenant/im-apps", "只有账户管理员可以接入 IM 应用"},
             // a team administrator who is no organisation owner or admin
             Case{"lead", "GET", "tenant/im-apps", "只有账户管理员可以接入 IM 应用"},
             Case{"lead", "PUT", "tenant/im-apps", "只有账户管理员可以接入 IM 应用"},
             Case{"lead", "POST", "tenant/im-apps", "只有账户管理员可以接入 IM 应用"},
             Case{"lead", "DELETE", "tenant/im-apps?provider=wecom", "只有账户管理员可以接入 IM 应用"},
         }) {
        sign_in(c.user);
        gw.clear_log();
        // GET and DELETE go out with a null body, the other methods with an empty object. A 403
        // for those empty objects shows that the role is judged before missing fields.
        auto [status, body] = call(c.method, c.path, c.method == "GET" || c.method == "DELETE" ? json() : json::object());
        EXPECT_EQ(status, 403) << c.user << " " << c.method << " " << c.path;
        EXPECT_EQ(body, json({{"error", c.error}})) << c.method << " " << c.path;
        // The log was cleared after signing in, so this shows that the refused request did not
        // reach the IM app workflow.
        EXPECT_TRUE(gw.log_for(gw.workflow_path("desktop-im-app")).empty());
    }
}

TEST_F(Calls, HandlersBehindTheRouterRefuseWithTheirOwnTexts) {
    // the router refuses these first; called directly, each says its own text
    sign_in("member");
    // One request serves all the handlers, since the role is refused before the path or the empty
    // body matters.
    auto req = testsupport::SignedInWorld::request("POST", "alerts/x", json::object());
    struct Case {
        api::http::Result result;
        std::string error;
    };
    // The six handlers run while this list is built, before the first check in the loop.
    for (const auto& [result, error] : {
             Case{channel_post(w.state, req), "只有团队管理者可以配置 Webhook 地址"},
             Case{channel_delete(w.state, req), "只有团队管理者可以配置 Webhook 地址"},
             Case{account_bind(w.state, req), "只有团队管理者可以绑定成员账号"},
             Case{account_unbind(w.state, req), "只有团队管理者可以解绑成员账号"},
             Case{config_save(w.state, req), "只有团队管理者可以修改工作流配置"},
             Case{config_action(w.state, req), "只有团队管理者可以执行该操作"},
         }) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, 403);
        EXPECT_EQ(result.error().message, error);
        // The refusal carries only a status and a text, with no error code for the page to act on.
        EXPECT_FALSE(result.error().code);
    }
    // Both channel handlers must refuse before calling their workflow.
    EXPECT_TRUE(gw.log_for(gw.workflow_path("desktop-alert-channel")).empty());
}

}  // namespace
}  // namespace tidepost::integrations
