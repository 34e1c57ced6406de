// The real program, headless, against the gateway stand-in in a team
// space: channels created and tested through the server's guarded delivery,
// a rule that uses one, a member's read-only view, an IM app key change and
// automatic matching.
#include "support/program.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "workflows/sink.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace tidepost::integrations {
namespace {

namespace ts = testsupport;
using nlohmann::json;

constexpr const char* kProgramOrg = "org-i";
constexpr const char* kProgramTeam = "5c5c5c5c-0000-4000-8000-000000000001";
constexpr const char* kBoss = "5c5c5c5c-0000-4000-8000-0000000000b1";
constexpr const char* kAnn = "5c5c5c5c-0000-4000-8000-0000000000b2";

class IntegrationProgram : public ::testing::Test {
protected:
    ts::TempDir dir{"integrations-program"};
    workflows::Sink sink;
    workflows::Silent silent;
    // Must stay above standin, which is constructed from it: members are built in the order they
    // are declared.
    ts::Gateway gw;
    ts::StandIn standin{gw};

    IntegrationProgram() {
        workflows::delivery::Options o;
        o.local_hosts = {"localhost"};
        o.allow_http = true;
        standin.integrations.set_delivery(o);
        // The roles sit in the account's team entry. The same profile and team ids are seeded
        // again as gateway rows below, and the two sets must agree.
        auto user = [](const char* name, const char* profile, const char* chain, const char* tenant) {
            return json{{"email", std::string(name) + "@example.com"}, {"profileId", profile}, {"name", name}, {"code", "123456"},
                        {"teams", {{{"id", kProgramTeam}, {"organizationId", kProgramOrg}, {"name", "客服组"}, {"chainRole", chain}, {"tenantRole", tenant}}}}};
        };
        standin.accounts.add(user("boss", kBoss, "team_admin", "owner"));
        standin.accounts.add(user("ann", kAnn, "member", "member"));
        gw.seed("teams", {{{"id", kProgramTeam}, {"organization_id", kProgramOrg}, {"name", "客服组"}}});
        gw.seed("profiles", {{{"id", kBoss}, {"email", "boss@example.com"}, {"display_name", "Boss"}},
                             {{"id", kAnn}, {"email", "ann@example.com"}, {"display_name", "Ann"}}});
        gw.seed("team_members", {{{"id", "tm1"}, {"organization_id", kProgramOrg}, {"team_id", kProgramTeam}, {"profile_id", kBoss}, {"role", "team_admin"}, {"status", "active"}},
                                 {{"id", "tm2"}, {"organization_id", kProgramOrg}, {"team_id", kProgramTeam}, {"profile_id", kAnn}, {"role", "member"}, {"status", "active"}}});
        gw.seed("email_labels", {{{"id", "l1"}, {"organization_id", kProgramOrg}, {"team_id", kProgramTeam}, {"key", "orders"}, {"name", "订单"}, {"enabled", true}}});
        // Only Ann has a directory entry, with the email of her profile. This is why automatic
        // matching later binds her and skips Boss.
        standin.integrations.seed_im_directory("dingtalk", {{{"userId", "d-ann"}, {"email", "ann@example.com"}}});
    }

    // A null body sends neither content nor a content type, while json::object() is not null and
    // goes out as "{}". A missing answer throws, which fails the test before the empty result is
    // dereferenced. An answer that is not JSON becomes a discarded value instead of a parse
    // exception.
    std::pair<int, json> send(httplib::Client& c, const std::string& method, const std::string& path, const json& body = nullptr) {
        httplib::Request req;
        req.method = method;
        req.path = path;
        if (!body.is_null()) {
            req.body = body.dump();
            req.set_header("Content-Type", "application/json");
        }
        auto r = c.send(req);
        if (!r) throw std::runtime_error("no answer to " + method + " " + path);
        return {r->status, json::parse(r->body, nullptr, false)};
    }
    // Names the channel after the last four characters of the address, so ".../slow" gives "slow";
    // a shorter address would make substr throw. The check is an EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    std::string channel(httplib::Client& c, const std::string& url) {
        auto [status, body] = send(c, "POST", "/api/alerts/channels", {{"provider", "generic"}, {"name", url.substr(url.size() - 4)}, {"webhookUrl", url}});
        EXPECT_EQ(status, 200) << body.dump();
        return body.value("id", "");
    }
};

TEST_F(IntegrationProgram, ChannelsRulesMembersAndApps) {
    ts::HeadlessProgram program(dir.path() / "home", gw.origin());
    ASSERT_EQ(ts::sign_in(program, "boss@example.com"), 200);
    auto c = program.client();
    // The client has to outwait the server's own limit on the silent receiver, or send would throw
    // instead of returning the 400.
    c.set_read_timeout(60, 0);

    const auto good = channel(c, fmt::format("http://localhost:{}/ok", sink.port()));
    auto [status, body] = send(c, "POST", "/api/alerts/channels", {{"action", "test"}, {"id", good}});
    ASSERT_EQ(status, 200) << body.dump();
    ASSERT_EQ(sink.bodies().size(), 1u);
    EXPECT_EQ(json::parse(sink.bodies()[0])["event"], "test");

    // refusals and time-outs within the delivery's limits, each its own answer
    for (const auto& url : {fmt::format("http://127.0.0.1:{}/ok", sink.port()), fmt::format("http://localhost:{}/big", sink.port()),
                            fmt::format("http://localhost:{}/slow", silent.port())}) {
        // Each address is accepted when the channel is created; it is the test post that fails.
        const auto id = channel(c, url);
        std::tie(status, body) = send(c, "POST", "/api/alerts/channels", {{"action", "test"}, {"id", id}});
        EXPECT_EQ(status, 400) << url << " " << body.dump();
        // Only the opening words are compared, because the reason that follows them differs with
        // the cause.
        EXPECT_TRUE(body["error"].get<std::string>().starts_with("测试消息没送到")) << body.dump();
    }
    EXPECT_EQ(sink.bodies().size(), 1u);
    const auto outcomes = standin.integrations.deliveries();
    // Failed attempts are recorded too: one delivered post and three failed ones make four, in the
    // order they were sent.
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_TRUE(outcomes[0].delivered);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(outcomes[i].delivered) << outcomes[i].error;

    std::tie(status, body) = send(c, "POST", "/api/team-assign-rules",
                                  {{"name", "订单规则"}, {"labelKeys", {"orders"}}, {"assigneeProfileId", kAnn}, {"webhookChannelIds", {good}}});
    ASSERT_EQ(status, 200) << body.dump();
    std::tie(status, body) = send(c, "GET", "/api/alerts/channels");
    ASSERT_EQ(status, 200) << body.dump();
    ASSERT_EQ(body["channels"].size(), 4u);
    // The channel stores no such list itself in this test; it comes from the rule created above,
    // which names this channel's id.
    EXPECT_EQ(body["channels"][0]["usedBy"], json({{{"team", "客服组"}, {"rule", "订单规则"}}}));
    EXPECT_EQ(body["channels"][0]["deliverable"], true);

    // an IM app, its key changed after a member's account was matched
    ASSERT_EQ(send(c, "PUT", "/api/tenant/im-apps", {{"provider", "dingtalk"}, {"appKey", "k1"}, {"appSecret", "s1"}}).first, 200);
    std::tie(status, body) = send(c, "POST", "/api/alerts/accounts", {{"action", "autoMatch"}, {"provider", "dingtalk"}});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["bound"], json({kAnn}));
    ASSERT_EQ(body["skipped"].size(), 1u) << body.dump();
    EXPECT_EQ(body["skipped"][0]["profileId"], kBoss);
    // Sends no appSecret, which is accepted for an app that already has one. The new key clears
    // the one account bound above.
    std::tie(status, body) = send(c, "PUT", "/api/tenant/im-apps", {{"provider", "dingtalk"}, {"appKey", "k2"}});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["accountsCleared"], 1);
    EXPECT_EQ(body["app"]["appKey"], "k2");

    send(c, "POST", "/api/cairn-sso/logout", json::object());
    ASSERT_EQ(ts::sign_in(program, "ann@example.com"), 200);
    // Ann's requests go through a client taken after her sign-in.
    auto m = program.client();
    std::tie(status, body) = send(m, "GET", "/api/team-assign-rules");
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["canManage"], false);
    EXPECT_EQ(body["rules"].size(), 1u);
    // Comparing the whole body also proves that a member is given no further fields.
    EXPECT_EQ(send(m, "GET", "/api/alerts/config"), std::make_pair(200, json({{"readOnly", true}, {"teamType", "general"}})));
    EXPECT_EQ(send(m, "POST", "/api/team-assign-rules", {{"name", "x"}}),
              std::make_pair(403, json({{"error", "只有团队管理者可以执行这个操作"}})));
    EXPECT_EQ(send(m, "GET", "/api/alerts/channels"), std::make_pair(403, json({{"error", "只有团队管理者可以查看 Webhook 地址"}})));
    // The two refusals differ in text because channels ask for a team manager and IM apps for an
    // account administrator.
    EXPECT_EQ(send(m, "GET", "/api/tenant/im-apps"), std::make_pair(403, json({{"error", "只有账户管理员可以接入 IM 应用"}})));
}

}  // namespace
}  // namespace tidepost::integrations
