// Group channels: the public shape, the uses each channel lists, and which
// workflow and action testing, creating and changing reach.
#include "integrations/channels.hpp"

#include "integrations/fixture.hpp"

namespace tidepost::integrations {
namespace {

using nlohmann::json;

TEST(PublicChannel, EventsFlagsAndNoSecrets) {
    struct Case {
        json row;
        json events;
        bool has_secret, deliverable;
    };
    // This is also the order of the answer: a row storing unassigned before announce comes back as
    // announce, unassigned.
    const json all = {"announce", "escalate", "unassigned"};
    // An events value that is empty, missing, not an array or without a known name falls back to
    // the full list, so a channel never shows as listening to nothing. Deliverable depends on the
    // provider: cairn needs its group id and stays undeliverable with just a webhook, while for
    // generic the stored webhook is enough. An empty encrypted string counts as absent for both
    // flags.
    for (const auto& c : {
             Case{{{"provider", "feishu"}, {"events", json::array()}, {"encrypted_webhook_url", ""}}, all, false, false},
             Case{{{"provider", "feishu"}}, all, false, false},
             Case{{{"provider", "generic"}, {"events", {"nope", 3}}, {"encrypted_webhook_url", "enc"}}, all, false, true},
             Case{{{"provider", "wecom"}, {"events", {"unassigned", "announce"}}, {"encrypted_secret", "s"}},
                  {"announce", "unassigned"}, true, false},
             Case{{{"provider", "cairn"}, {"cairn_group_id", "g1"}}, all, false, true},
             Case{{{"provider", "cairn"}, {"encrypted_webhook_url", "enc"}}, all, false, false},
             Case{{{"provider", "dingtalk"}, {"encrypted_secret", ""}, {"events", "announce"}}, all, false, false},
         }) {
        auto p = public_channel(c.row);
        EXPECT_EQ(p["events"], c.events) << c.row.dump();
        EXPECT_EQ(p["hasSecret"], c.has_secret) << c.row.dump();
        EXPECT_EQ(p["deliverable"], c.deliverable) << c.row.dump();
    }
    json row = {{"id", "c"}, {"provider", "generic"}, {"encrypted_webhook_url", "URL"}, {"encrypted_secret", "SECRET"},
                {"cairn_group_id", "G"}, {"team_id", "t"}, {"webhook_hint", "h"}};
    auto shown = public_channel(row).dump();
    // G is searched with its quotes so that the stored value is matched, not a capital G inside
    // some other text.
    for (const char* hidden : {"URL", "SECRET", "\"G\"", "team_id"}) EXPECT_EQ(shown.find(hidden), std::string::npos) << hidden;
    // The exact key count makes a newly exposed field fail here, even one the list of hidden texts
    // does not mention.
    EXPECT_EQ(public_channel(row).size(), 12u);
}

class Channels : public Integrations {
protected:
    // Seeds one channel row and returns its id. The number n is padded into the id and becomes the
    // seconds of created_at, so keep it below 60 and different for each channel in a test.
    std::string channel(int n, const std::string& provider = "generic", const std::string& team = kTeam) {
        auto id = fmt::format("cccccccc-0000-4000-8000-{:012}", n);
        gw.seed("mail_alert_group_channels", {{{"id", id}, {"organization_id", kOrg}, {"team_id", team}, {"provider", provider},
                                               {"name", fmt::format("群 {}", n)}, {"enabled", true},
                                               {"created_at", fmt::format("2026-01-01T00:00:{:02}.000Z", n)}}});
        return id;
    }
};

TEST_F(Channels, ATeamWithoutChannelsReadsNoUses) {
    gw.clear_log();
    auto [status, body] = call("GET", "alerts/channels");
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body, json({{"channels", json::array()}, {"currentTeam", {{"id", kTeam}, {"name", "销售组"}}}}));
    // With no channels there is nothing to look up, so the tables of uses must not be read.
    EXPECT_EQ(requests_to("mail_alert_rules") + requests_to("mail_workflow_webhook_targets"), 0u);
}

TEST_F(Channels, UsesAreCappedNamedAndListedOnce) {
    const auto hook = channel(1);
    const auto quiet = channel(2);
    // 12 workflows, the first two of one name; then a rule target, a flow target, an alert rule
    for (int i = 0; i < 12; ++i) {
        auto wid = fmt::format("eeeeeeee-0000-4000-8000-{:012}", i);
        gw.seed("mail_workflows", {{{"id", wid}, {"organization_id", kOrg}, {"team_id", kTeam}, {"name", i < 2 ? "同名" : fmt::format("流 {}", i)}}});
        gw.seed("mail_workflow_webhook_targets", {{{"id", "wt-" + wid}, {"workflow_id", wid}, {"channel_id", hook}, {"organization_id", kOrg}, {"team_id", kTeam},
                                                   {"created_at", fmt::format("2026-01-01T00:00:{:02}.000Z", i)}}});
    }
    // No workflow row has this id, so the use must appear under the text for a deleted workflow.
    gw.seed("mail_workflow_webhook_targets", {{{"id", "wt-x"}, {"workflow_id", "eeeeeeee-0000-4000-8000-999999999999"}, {"channel_id", quiet},
                                               {"organization_id", kOrg}, {"team_id", kTeam}}});
    // This target belongs to the other team and its rule does not exist. It is still listed,
    // because uses are gathered beyond the current team.
    gw.seed("team_work_rule_webhook_targets", {{{"id", "rt-1"}, {"rule_id", "gone-rule"}, {"channel_id", quiet}, {"organization_id", kOrg}, {"team_id", kOtherTeam}}});
    // A null rule_id is a case of its own, named 其它重要邮件 and not shown as a deleted rule; the
    // unknown team id gets the placeholder team name.
    gw.seed("mail_alert_flow_webhook_targets", {{{"id", "ft-1"}, {"rule_id", nullptr}, {"channel_id", quiet}, {"organization_id", kOrg}, {"team_id", "no-such-team"}}});
    // Alert rules refer to channels through an array of ids inside the rule, not through a target
    // row, so this covers a separate lookup.
    gw.seed("mail_alert_rules", {{{"id", "ar-1"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"name", "大客户"},
                                  {"group_channel_ids", {quiet, "other"}}}});

    auto [status, body] = call("GET", "alerts/channels");
    ASSERT_EQ(status, 200) << body.dump();
    ASSERT_EQ(body["channels"].size(), 2u);
    const auto& first = body["channels"][0]["usedBy"];
    // Twelve workflows give eleven distinct names, as 0 and 1 share one. Duplicates go before the
    // cap of ten applies: 同名 and 流 2 to 流 10 remain and 流 11 is dropped. Capping first would leave
    // nine.
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first[0], json({{"team", "销售组"}, {"rule", "同名"}}));
    EXPECT_EQ(first[1], json({{"team", "销售组"}, {"rule", "流 2"}}));
    EXPECT_EQ(first[9], json({{"team", "销售组"}, {"rule", "流 10"}}));
    EXPECT_EQ(body["channels"][0]["teamName"], "销售组");
    // The expected order is by kind of use: workflow target, rule target, flow target, then alert
    // rule.
    EXPECT_EQ(body["channels"][1]["usedBy"], json({{{"team", "销售组"}, {"rule", "已删除的工作流"}},
                                                   {{"team", "其它组"}, {"rule", "已删除的规则"}},
                                                   {{"team", "未知团队"}, {"rule", "其它重要邮件"}},
                                                   {{"team", "销售组"}, {"rule", "大客户"}}}));
}

// A failed read of the alert rules costs only the uses they would have added. The seeded rule does
// name the channel, so its absence from the answer comes from the injected 500, and the rule
// target next to it must survive.
TEST_F(Channels, UnreadableAlertRulesStillList) {
    const auto quiet = channel(1);
    gw.seed("mail_alert_rules", {{{"id", "ar-1"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"name", "大客户"}, {"group_channel_ids", {quiet}}}});
    gw.seed("team_work_rule_webhook_targets", {{{"id", "rt-1"}, {"rule_id", "r"}, {"channel_id", quiet}, {"organization_id", kOrg}, {"team_id", kTeam}}});
    gw.inject(testsupport::Fault::status(gw.table_path("mail_alert_rules"), 500, {{"message", "boom"}}));
    auto [status, body] = call("GET", "alerts/channels");
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["channels"][0]["usedBy"], json({{{"team", "销售组"}, {"rule", "已删除的规则"}}}));
}

TEST_F(Channels, TestCreateAndChangeReachTheirWorkflow) {
    const auto cairn = channel(1, "cairn");
    const auto generic = channel(2);
    struct Case {
        std::string method;
        json body;
        std::string workflow, action;
    };
    // The pair of workflow and action follows from the stored provider for a known id, and from
    // the body's provider on creation. An id that is no UUID goes to the general workflow, and an
    // unknown POST action such as make means create. A PATCH reaches desktop-cairn when the
    // channel is cairn and groupCode is not blank after trimming; either condition alone is not
    // enough.
    for (const auto& c : {
             Case{"POST", {{"action", "test"}, {"id", cairn}}, "desktop-cairn", "channelTest"},
             Case{"POST", {{"action", "test"}, {"id", generic}}, "desktop-alert-channel", "test"},
             Case{"POST", {{"action", "test"}, {"id", "not-a-uuid"}}, "desktop-alert-channel", "test"},
             Case{"POST", {{"provider", "cairn"}}, "desktop-cairn", "channelCreate"},
             Case{"POST", {{"provider", "feishu"}, {"action", "make"}}, "desktop-alert-channel", "create"},
             Case{"PATCH", {{"id", cairn}, {"groupCode", " G1 "}}, "desktop-cairn", "channelUpdate"},
             Case{"PATCH", {{"id", cairn}, {"groupCode", "   "}}, "desktop-alert-channel", "update"},
             Case{"PATCH", {{"id", generic}, {"groupCode", "G1"}}, "desktop-alert-channel", "update"},
         }) {
        // A fixed success answer keeps the workflow's own behaviour out of the test, which is
        // about where the call goes.
        gw.on_workflow(c.workflow, testsupport::Answer::json({{"success", true}}));
        gw.clear_log();
        auto [status, body] = call(c.method, "alerts/channels", c.body);
        EXPECT_EQ(status, 200) << c.body.dump() << body.dump();
        auto sent = workflow_calls(c.workflow);
        // Asserted before sent[0] is read, because a call routed to the other workflow leaves this
        // list empty.
        ASSERT_EQ(sent.size(), 1u) << c.body.dump();
        EXPECT_EQ(sent[0]["action"], c.action) << c.body.dump();
    }
}

TEST_F(Channels, DeleteOnlyThisTeamsChannel) {
    const auto mine = channel(1);
    const auto theirs = channel(2, "generic", kOtherTeam);
    // Another team's channel gets the same 404 and text as an id that does not exist, so the
    // answer does not reveal that the row is there.
    EXPECT_EQ(call("DELETE", "alerts/channels?id=" + theirs), std::make_pair(404, json({{"error", "地址不存在或已删除"}})));
    EXPECT_EQ(call("DELETE", "alerts/channels?id=nope"), std::make_pair(404, json({{"error", "地址不存在或已删除"}})));
    // Both refused deletes must have left the table alone, which the status by itself would not
    // show.
    EXPECT_EQ(gw.rows("mail_alert_group_channels").size(), 2u);
    EXPECT_EQ(call("DELETE", "alerts/channels?id=" + mine), std::make_pair(200, json({{"success", true}})));
    ASSERT_EQ(gw.rows("mail_alert_group_channels").size(), 1u);
    EXPECT_EQ(gw.rows("mail_alert_group_channels")[0]["id"], theirs);
}

}  // namespace
}  // namespace tidepost::integrations
