// The organisation's IM apps and the members' IM accounts: the public shape
// of an app, saving with the accounts a key change clears, the test's
// failure answered with the fresh app, and binding, matching and removing
// accounts.
#include "integrations/im_apps.hpp"

#include "core/util.hpp"

#include "integrations/fixture.hpp"

namespace tidepost::integrations {
namespace {

using nlohmann::json;

// Covers the organisation's IM apps and the member accounts that hang on them. public_im_app is
// tested on bare rows first. ImApps then works as the organisation owner and saves, tests and
// deletes apps through the router, while Accounts builds on it: the owner saves an app, an IM
// directory is seeded, and the manager signs in to match, bind and unbind members. The two parts
// meet in the app key, because saving another key clears the accounts bound under the old one.
TEST(PublicImApp, DefaultsAndStoredValues) {
    EXPECT_EQ(public_im_app("feishu", nullptr),
              json({{"provider", "feishu"}, {"configured", false}, {"enabled", false}, {"appKey", ""}, {"agentId", ""},
                    {"secretHint", ""}, {"lastTestedAt", nullptr}, {"lastTestError", nullptr}}));
    // A row of awkward values: a number as the app key, text as the switch and no last test error.
    // They must come out as an empty string, false and null, and the app still counts as
    // configured.
    json row = {{"enabled", "true"}, {"app_key", 5}, {"agent_id", "ag"}, {"secret_hint", "****cret"},
                {"last_tested_at", "2026-01-01T00:00:00Z"}, {"app_secret", "never"}};
    auto shown = public_im_app("wecom", &row);
    EXPECT_EQ(shown["configured"], true);
    EXPECT_EQ(shown["enabled"], false);  // the text "true" is not true
    EXPECT_EQ(shown["appKey"], "");
    EXPECT_EQ(shown["agentId"], "ag");
    EXPECT_EQ(shown["lastTestError"], nullptr);
    // The stored secret must not appear anywhere in the answer; the page gets a hint in its place.
    EXPECT_EQ(shown.dump().find("never"), std::string::npos);
}

class ImApps : public Integrations {
protected:
    // Replaces the base fixture's manager, whose organisation role is plain member, with the
    // owner.
    ImApps() { sign_in("owner"); }
    std::pair<int, json> save(json body) { return call("PUT", "tenant/im-apps", body); }
    // Writes an account row directly, without a binding request, so a test can also give accounts
    // to people whom the route would refuse. A new id each time lets one profile hold accounts
    // with several providers.
    void account(const std::string& profile, const std::string& provider, const std::string& key) {
        gw.seed("mail_alert_member_accounts", {{{"id", core::util::new_id()}, {"organization_id", kOrg}, {"profile_id", profile},
                                                {"provider", provider}, {"app_key", key}, {"matched_by", "email"},
                                                {"matched_value", "v"}, {"source", "auto"}}});
    }
};

TEST_F(ImApps, ListsEveryProviderAndTheFirstRow) {
    // Two rows for the same provider: the first one wins, and the list still has three entries and
    // not four.
    gw.seed("organization_im_apps", {{{"organization_id", kOrg}, {"provider", "wecom"}, {"app_key", "first"}, {"enabled", true}},
                                     {{"organization_id", kOrg}, {"provider", "wecom"}, {"app_key", "second"}}});
    auto [status, body] = call("GET", "tenant/im-apps");
    ASSERT_EQ(status, 200) << body.dump();
    ASSERT_EQ(body["apps"].size(), 3u);
    EXPECT_EQ(body["apps"][0]["provider"], "feishu");
    // Providers without a row are listed too, as not configured.
    EXPECT_EQ(body["apps"][0]["configured"], false);
    EXPECT_EQ(body["apps"][2]["appKey"], "first");
    EXPECT_EQ(body["apps"][2]["enabled"], true);
}

TEST_F(ImApps, SaveReportsClearedAccountsOfAnotherKey) {
    auto [status, body] = save({{"provider", "feishu"}, {"appKey", "A"}, {"appSecret", "s3cret-A"}, {"agentId", "1"}});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["accountsCleared"], 0);
    EXPECT_EQ(body["app"]["appKey"], "A");
    EXPECT_EQ(body["app"]["configured"], true);
    // Two accounts belong to the app whose key is about to change. The third has the same key text
    // but another provider, so it must survive.
    account(kLead, "feishu", "A");
    account(kMember, "feishu", "A");
    account(kMember, "dingtalk", "A");
    // The second save leaves out the secret and is still accepted; only the key changes here, from
    // A to B.
    std::tie(status, body) = save({{"provider", "feishu"}, {"appKey", "B"}});
    ASSERT_EQ(status, 200) << body.dump();
    // Both feishu accounts are cleared and counted, and the dingtalk row is the one left in the
    // table.
    EXPECT_EQ(body["accountsCleared"], 2);
    EXPECT_EQ(body["app"]["appKey"], "B");
    EXPECT_EQ(gw.rows("mail_alert_member_accounts").size(), 1u);
    // Provider names are matched exactly, so a capital letter is enough for a refusal.
    EXPECT_EQ(save({{"provider", "Feishu"}, {"appKey", "B"}}), std::make_pair(400, json({{"error", "请选择飞书、钉钉或企业微信"}})));
}

TEST_F(ImApps, SaveAnswersFromTheWorkflow) {
    struct Case {
        json reply;
        int status;
        json answer;
    };
    // The count is passed on only as a whole number that is not negative: 3 stays, while -1, 1.5
    // and a missing value become 0. For failures, an error that is present is kept even when
    // empty, and the fallback text appears only when the key is missing. The automatic binding of
    // the configuration differs there, as it replaces an empty error too.
    for (const auto& c : {
             Case{{{"success", true}, {"accountsCleared", 3}}, 200, {{"accountsCleared", 3}}},
             Case{{{"success", true}, {"accountsCleared", -1}}, 200, {{"accountsCleared", 0}}},
             Case{{{"success", true}, {"accountsCleared", 1.5}}, 200, {{"accountsCleared", 0}}},
             Case{{{"success", true}}, 200, {{"accountsCleared", 0}}},
             Case{{{"success", false}, {"error", ""}}, 409, {{"error", ""}}},
             Case{{{"success", false}}, 409, {{"error", "保存失败，请稍后重试"}}},
         }) {
        gw.on_workflow("desktop-im-app", testsupport::Answer::json(c.reply, c.status));
        auto [status, body] = save({{"provider", "dingtalk"}});
        EXPECT_EQ(status, c.status) << c.reply.dump();
        if (c.answer.contains("error"))
            EXPECT_EQ(body, c.answer) << c.reply.dump();
        else
            EXPECT_EQ(body["accountsCleared"], c.answer["accountsCleared"]) << c.reply.dump();
    }
}

TEST_F(ImApps, TestFailureComesWithTheFreshApp) {
    // The app must be saved first, because the result of the test is shown as part of it.
    ASSERT_EQ(save({{"provider", "wecom"}, {"appKey", "K"}, {"appSecret", "x"}}).first, 200);
    w.standin.integrations.script_app_test("wecom", "corpid 不对");
    auto [status, body] = call("POST", "tenant/im-apps", {{"action", "test"}, {"provider", "wecom"}});
    // A failed test is an error status whose body also carries the app as it stands after the
    // test, so the page can show the new result without another read.
    EXPECT_EQ(status, 422);
    EXPECT_EQ(body["error"], "corpid 不对");
    EXPECT_EQ(body["app"]["lastTestError"], "corpid 不对");
    EXPECT_TRUE(body["app"]["lastTestedAt"].is_string());
    // With no scripted error the test succeeds, and the message left by the failure must be
    // cleared.
    w.standin.integrations.script_app_test("wecom", std::nullopt);
    std::tie(status, body) = call("POST", "tenant/im-apps", {{"action", "test"}, {"provider", "wecom"}});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["app"]["lastTestError"], nullptr);
    // Saving goes through PUT; as a POST action it is refused even for a valid provider.
    EXPECT_EQ(call("POST", "tenant/im-apps", {{"action", "save"}, {"provider", "wecom"}}),
              std::make_pair(400, json({{"error", "不支持的操作"}})));
}

TEST_F(ImApps, DeleteOnlyAKnownProvider) {
    // No app has been saved in this test, so deleting a known provider that is not set up still
    // counts as success.
    EXPECT_EQ(call("DELETE", "tenant/im-apps?provider=wecom"), std::make_pair(200, json({{"success", true}})));
    EXPECT_EQ(call("DELETE", "tenant/im-apps?provider=WeCom"), std::make_pair(400, json({{"error", "请选择飞书、钉钉或企业微信"}})));
}

class Accounts : public ImApps {
protected:
    Accounts() {
        save({{"provider", "feishu"}, {"appKey", "A"}, {"appSecret", "x"}});
        w.standin.integrations.seed_im_directory("feishu", {{{"userId", "ou_1"}, {"email", "LEAD@example.com"}}, {{"userId", "ou_9"}, {"email", "x@y"}, {"mobile", "13800000009"}}});
        sign_in("lead");
    }
};

TEST_F(Accounts, AutoMatchingReportsBoundAndSkipped) {
    auto [status, body] = call("POST", "alerts/accounts", {{"action", "autoMatch"}, {"provider", "feishu"}});
    ASSERT_EQ(status, 200) << body.dump();
    // The manager is found by e-mail despite the capitals in the directory.
    EXPECT_EQ(body["bound"], json({kLead}));
    // each skipped member with the reason the page lists
    ASSERT_EQ(body["skipped"].size(), 2u) << body.dump();
    EXPECT_EQ(body["skipped"][0]["profileId"], kMember);
    EXPECT_EQ(body["skipped"][1]["profileId"], kOwner);
    EXPECT_TRUE(body["skipped"][0]["reason"].is_string() && !body["skipped"][0]["reason"].get<std::string>().empty());
    EXPECT_EQ(call("POST", "alerts/accounts", {{"action", "bind"}}), std::make_pair(400, json({{"error", "不支持的操作"}})));
    // Binding by a known user id records the source as manual, and the table then holds this
    // account beside the one matched automatically.
    std::tie(status, body) = call("PUT", "alerts/accounts", {{"provider", "feishu"}, {"profileId", kMember}, {"userId", "ou_9"}});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["account"]["source"], "manual");
    EXPECT_EQ(gw.rows("mail_alert_member_accounts").size(), 2u);

    // the page's form of a lookup: by e-mail or mobile number, and a value
    std::tie(status, body) = call("PUT", "alerts/accounts", {{"provider", "feishu"}, {"profileId", kOwner}, {"by", "mobile"}, {"value", " 13800000009 "}});
    ASSERT_EQ(status, 200) << body.dump();
    // Compared as a whole, so the answer must not gain further fields, such as the IM user id.
    EXPECT_EQ(body["account"], json({{"matchedBy", "mobile"}, {"matchedValue", "13800000009"}, {"source", "manual"}}));
    std::tie(status, body) = call("PUT", "alerts/accounts", {{"provider", "feishu"}, {"profileId", kOwner}, {"by", "email"}, {"value", "nobody@example.com"}});
    EXPECT_EQ(status, 404) << body.dump();
}

TEST_F(Accounts, UnbindIsOrganisationWideForAnActiveMember) {
    // Three rows so that the one successful removal can be seen to touch neither another provider
    // nor another person.
    account(kMember, "feishu", "A");
    account(kMember, "wecom", "A");
    account(kGone, "feishu", "A");
    struct Case {
        std::string query;
        int status;
        json body;
    };
    const json not_in_team = {{"error", "成员不在当前团队"}};
    // The provider must match exactly, but the profile id is forgiving: the last case has encoded
    // spaces around it and capital letters, and still finds the member. Someone who has left and
    // an unknown id get the same refusal.
    for (const auto& c : {
             Case{"provider=Feishu&profileId=" + kMember, 400, {{"error", "请选择飞书、钉钉或企业微信"}}},
             Case{"provider=feishu&profileId=" + kGone, 400, not_in_team},
             Case{"provider=feishu&profileId=nope", 400, not_in_team},
             Case{"provider=feishu&profileId=%20AAAAAAAA-0000-4000-8000-000000000002%20", 200, {{"success", true}}},
         })
        EXPECT_EQ(call("DELETE", "alerts/accounts?" + c.query), std::make_pair(c.status, c.body)) << c.query;
    const auto left = gw.rows("mail_alert_member_accounts");
    // Of the three accounts only the member's feishu one is gone. The wecom row and the row of the
    // person who left remain, so the refused requests removed nothing.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]["provider"], "wecom");
    EXPECT_EQ(left[1]["profile_id"], kGone);
}

}  // namespace
}  // namespace tidepost::integrations
