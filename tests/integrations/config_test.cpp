// The alert configuration: every default and rule of the view, the members
// with their Cairn names, the save that may only bind nicknames (compared
// strictly), the automatic binding, the flow list and the directory.
#include "integrations/config.hpp"

#include "integrations/fixture.hpp"

namespace tidepost::integrations {
namespace {

using nlohmann::json;

// Tests the alert configuration in two layers. The helper here calls public_configuration
// directly, turning a null row into a null pointer, and covers defaults, number rules and platform
// switches without a server; same_json is checked the same way. The Config fixture then seeds a
// stored configuration and two Cairn people and sends requests through the router. Saving depends
// on both layers: the body is compared with the configuration the view would show, and name
// bindings are what gets passed on to the workflow.
json configuration(const json& row, std::string type = "general", const json& org = nullptr) {
    return public_configuration(row.is_null() ? nullptr : &row, type, {}, org);
}

TEST(PublicConfiguration, DefaultsWithoutARow) {
    auto c = configuration(nullptr);
    // Some switches are on without a row, so a missing value cannot simply be read as false for
    // all of them.
    const json expected_true = {"leadOverdueNotify", "aiAutoArchiveEffective", "emailFallbackEnabled", "notifyOwnerOnUpdate",
                                "aiAutoArchiveDefault", "publicOriginConfigured"};
    const json expected_false = {"enabled", "mergeAcrossMailboxes", "imEnabled", "feishuDmEnabled", "dingtalkDmEnabled",
                                 "wecomDmEnabled", "taskEnabled", "imReady", "taskReady"};
    for (const auto& k : expected_true) EXPECT_EQ(c[k.get<std::string>()], true) << k;
    for (const auto& k : expected_false) EXPECT_EQ(c[k.get<std::string>()], false) << k;
    // Unset texts are empty strings, whereas effectiveFrom and aiAutoArchive are null; same_json
    // tells the two apart when a view is sent back in a save.
    for (const char* k : {"defaultOwnerProfileId", "imSenderName", "taskGoalLinkId", "taskGoalName", "taskCreatorName"})
        EXPECT_EQ(c[k], "") << k;
    EXPECT_EQ(c["effectiveFrom"], nullptr);
    // Null means that no choice is stored. The effective and default flags above still read true,
    // so the page can tell an inherited setting from a chosen one.
    EXPECT_EQ(c["aiAutoArchive"], nullptr);
    EXPECT_EQ(c["minImportance"], "high");
    EXPECT_EQ(c["dmMinLevel"], "P3");
    EXPECT_EQ(c["recommended"], nullptr);
    EXPECT_EQ(c["slaHours"], json({{"P0", 4}, {"P1", 24}, {"P2", 72}, {"P3", 168}}));
    EXPECT_EQ(c["updateWindowDays"], 14);
    EXPECT_EQ(c["nudgeStartMinute"], 570);
    EXPECT_EQ(c["nudgeEndMinute"], 1140);
    EXPECT_EQ(c["platform"]["imApps"]["wecom"], json({{"configured", false}, {"enabled", false}}));
    // Fails when a key is added or removed without this test being brought up to date.
    EXPECT_EQ(c.size(), 31u);
}

TEST(PublicConfiguration, FinanceTeams) {
    const json applied = {{"min_importance", "low"}, {"dm_min_level", "P2"}, {"lead_overdue_notify", true}};
    EXPECT_EQ(configuration(applied, "finance")["recommended"]["applied"], true);
    EXPECT_EQ(configuration(applied, "finance")["minImportance"], "low");
    // Applied requires all three values at once, so each round starts from the matching row and
    // spoils one. The last one checks that the text "true" does not pass for a true value.
    for (auto [k, v] : std::vector<std::pair<std::string, json>>{{"min_importance", "high"}, {"dm_min_level", "P1"}, {"lead_overdue_notify", "true"}}) {
        json changed = applied;
        changed[k] = v;
        EXPECT_EQ(configuration(changed, "finance")["recommended"]["applied"], false) << k;
    }
    auto none = configuration(nullptr, "finance");
    // A finance team without a row shows the recommended low importance as its default, yet the
    // recommendation does not count as applied, because nothing is stored.
    EXPECT_EQ(none["minImportance"], "low");
    EXPECT_EQ(none["recommendedMinImportance"], "low");
    EXPECT_EQ(none["recommended"]["applied"], false);
    EXPECT_EQ(none["recommended"]["dismissed"], false);
    EXPECT_EQ(configuration({{"recommended_dismissed_at", "2026-01-01T00:00:00Z"}}, "finance")["recommended"]["dismissed"], true);
    // The team type is compared exactly: with a capital F the team gets no recommendation and,
    // without a row, the general default high.
    EXPECT_EQ(configuration(applied, "Finance")["recommended"], nullptr);
    EXPECT_EQ(configuration(nullptr, "Finance")["minImportance"], "high");
}

TEST(PublicConfiguration, NumbersByTheirRules) {
    // Numeric text is accepted, and the range is checked before rounding. 0.5 falls back to 24
    // although it would round to 1, and 8760.4 falls back to 72 although it would round to 8760,
    // while 1.5 is in range and becomes 2.
    EXPECT_EQ(configuration({{"sla_hours", {{"P0", "2"}, {"P1", 0.5}, {"P2", 8760.4}, {"P3", 1.5}}}})["slaHours"],
              json({{"P0", 2}, {"P1", 24}, {"P2", 72}, {"P3", 2}}));
    // Spaces and an exponent are allowed in the text, and halves round up, so 2.5 gives 3.
    // Hexadecimal text is refused and leaves the default, and 8760 itself is still in range.
    EXPECT_EQ(configuration({{"sla_hours", {{"P0", " 2.5e0 "}, {"P1", "abc"}, {"P2", 8760}, {"P3", "0x10"}}}})["slaHours"],
              json({{"P0", 3}, {"P1", 24}, {"P2", 8760}, {"P3", 168}}));
    // An array where an object is expected leaves all four defaults in place.
    EXPECT_EQ(configuration({{"sla_hours", {1, 2}}})["slaHours"], json({{"P0", 4}, {"P1", 24}, {"P2", 72}, {"P3", 168}}));
    struct Case {
        json window;
        int days;
    };
    // Stricter than the hours: whole numbers from 1 to 90 are kept, while a fraction or numeric
    // text such as "30" falls back to 14.
    for (const auto& c : {Case{0, 14}, Case{91, 14}, Case{30.5, 14}, Case{"30", 14}, Case{90, 90}, Case{1, 1}})
        EXPECT_EQ(configuration({{"update_window_days", c.window}})["updateWindowDays"], c.days) << c.window;
    // A number stored as floating point is refused even when it is whole, so 600.0 gives the
    // default 570. The two checks below show that integers pass without a range check, 2000 and -5
    // included.
    EXPECT_EQ(configuration({{"nudge_start_minute", 600.0}})["nudgeStartMinute"], 570);
    EXPECT_EQ(configuration({{"nudge_start_minute", 2000}, {"nudge_end_minute", -5}})["nudgeEndMinute"], -5);
    EXPECT_EQ(configuration({{"nudge_start_minute", 2000}})["nudgeStartMinute"], 2000);
}

TEST(PublicConfiguration, PlatformSwitches) {
    // The Cairn switch holds text and the mail switch a real boolean, so one must read as off and
    // the other as on within the same row.
    const json text_true = {{"platform_cairn_enabled", "true"}, {"platform_mail_enabled", true}};
    auto c = configuration({{"im_enabled", true}}, "general", text_true);
    for (const char* k : {"imConfigured", "directoryConfigured", "cairnAvailable"}) EXPECT_EQ(c["platform"][k], false) << k;
    EXPECT_EQ(c["imReady"], false);
    EXPECT_EQ(c["platform"]["mailAvailable"], true);
    // Being ready takes both the team's own switch and the organisation's; the case above has the
    // first alone.
    EXPECT_EQ(configuration({{"im_enabled", true}}, "general", {{"platform_cairn_enabled", true}})["imReady"], true);
}

TEST(SameJson, KindAndValue) {
    // Parsing stores 570 as an unsigned number and the right side is signed. Those must count as
    // equal, or an unchanged view sent back by the page would look edited.
    EXPECT_TRUE(same_json(json::parse("570"), json(std::int64_t{570})));
    // The library's own comparison treats 570.0 and 570 as equal, so this strictness has to come
    // from same_json.
    EXPECT_FALSE(same_json(json::parse("570.0"), json(570)));
    EXPECT_TRUE(same_json(nullptr, nullptr));
    EXPECT_FALSE(same_json(nullptr, false));
    // Key order inside objects is irrelevant, but the next two checks hold array order and the
    // difference between a missing key and a null one.
    EXPECT_TRUE(same_json(json::parse(R"({"b":[1,{"c":2}],"a":"x"})"), json::parse(R"({"a":"x","b":[1,{"c":2}]})")));
    EXPECT_FALSE(same_json(json::parse(R"({"a":[1,2]})"), json::parse(R"({"a":[2,1]})")));
    EXPECT_FALSE(same_json(json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":null})")));
}

class Config : public Integrations {
protected:
    // The first Cairn person has the e-mail of the plain member and the second matches nobody in
    // the team. That is why automatic binding later reports exactly one profile.
    Config() {
        gw.seed("mail_alert_configurations", {{{"id", "cfg"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"enabled", true}}});
        w.standin.integrations.seed_cairn({{{"userId", "c1"}, {"name", "阿福"}, {"email", "member@example.com"}},
                                           {{"userId", "c2"}, {"name", "小林"}, {"email", "lin@example.com"}}},
                                          {});
    }
    // Reads the configuration through the router, so a save can be tested against precisely what
    // the page was given.
    json shown() { return call("GET", "alerts/config").second["configuration"]; }
};

TEST_F(Config, MembersSeeTheMarkerOnly) {
    sign_in("member");
    gw.clear_log();
    EXPECT_EQ(call("GET", "alerts/config"), std::make_pair(200, json({{"readOnly", true}, {"teamType", "general"}})));
    // The role must be checked before the configuration is read, not after, so the table sees no
    // request at all.
    EXPECT_EQ(requests_to("mail_alert_configurations"), 0u);
}

TEST_F(Config, MembersWithTheirBindings) {
    // This profile has no binding row; its identity_subject alone must make it count as linked.
    gw.seed("profiles", {{{"id", "aaaaaaaa-0000-4000-8000-00000000000f"}, {"identity_subject", "cairn:xyz"}}});
    membership("aaaaaaaa-0000-4000-8000-00000000000f", "member");
    // Two ways to a match label: a manual source shows as manual even with a matched e-mail, while
    // an automatic one with an empty matched_email shows as name.
    gw.seed("mail_alert_member_bindings", {{{"id", "b1"}, {"organization_id", kOrg}, {"profile_id", kMember}, {"source", "manual"},
                                            {"display_name", "阿福"}, {"matched_email", "m@x"}, {"cairn_user_id", "c1"}},
                                           {{"id", "b2"}, {"organization_id", kOrg}, {"profile_id", kLead}, {"source", "auto"}, {"matched_email", ""},
                                            {"is_departed", true}}});
    auto [status, view] = call("GET", "alerts/config");
    ASSERT_EQ(status, 200) << view.dump();
    EXPECT_EQ(view["readOnly"], false);
    EXPECT_EQ(view["health"], nullptr);
    // Indexed by id so that the checks do not depend on the order of the members.
    std::map<std::string, json> by_id;
    for (const auto& m : view["members"]) by_id[m["id"]] = m;
    EXPECT_EQ(by_id[kMember]["matchedBy"], "manual");
    EXPECT_EQ(by_id[kMember]["cairnName"], "阿福");
    EXPECT_EQ(by_id[kMember]["cairnLinked"], true);
    EXPECT_EQ(by_id[kLead]["matchedBy"], "name");
    EXPECT_EQ(by_id[kLead]["isDeparted"], true);
    EXPECT_EQ(by_id[kLead]["role"], "team_admin");
    EXPECT_EQ(by_id[kOwner]["matchedBy"], nullptr);
    EXPECT_EQ(by_id[kOwner]["cairnLinked"], false);
    EXPECT_EQ(by_id[kOwner]["accounts"], json::object());
    const auto& cairn = by_id["aaaaaaaa-0000-4000-8000-00000000000f"];
    EXPECT_EQ(cairn["matchedBy"], "identity");
    EXPECT_EQ(cairn["cairnLinked"], true);
    // An identity link brings no nickname, so linked and an empty name may occur together.
    EXPECT_EQ(cairn["cairnName"], "");
    // The profile exists, but its membership has the status left, and such people are not listed.
    EXPECT_FALSE(by_id.contains(kGone));
}

TEST_F(Config, TheFirstFailingReadIsAnswered) {
    // Both reads fail, with different statuses. The configuration's 401 decides the answer and
    // becomes a 403, and the members' 500 is not reported.
    gw.inject(testsupport::Fault::status(gw.table_path("mail_alert_configurations"), 401, {{"message", "jwt"}}));
    gw.inject(testsupport::Fault::status(gw.table_path("team_members"), 500, {{"message", "boom"}}));
    EXPECT_EQ(call("GET", "alerts/config"), std::make_pair(403, json({{"error", "没有权限访问这些数据，请重新登录后再试"}})));
}

TEST_F(Config, SaveOnlyWhatWasShown) {
    const json current = shown();
    // These three differences do not block the save: two fields outside the comparison and one
    // unknown key. They are not stored either, as the answer must equal the configuration from
    // before.
    json unchanged = current;
    unchanged["effectiveFrom"] = "2030-01-01T00:00:00Z";
    unchanged["taskGoalName"] = "changed";
    unchanged["unknown"] = 1;
    gw.clear_log();
    auto [status, body] = call("PUT", "alerts/config", unchanged);
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["bindingErrors"], json::array());
    EXPECT_EQ(body["configuration"], current);
    EXPECT_TRUE(workflow_calls("desktop-cairn").empty());

    const json refusal = {{"error", "桌面版这里只能绑定 Cairn 花名，工作流设置请到网页版修改；如果别人刚改过设置，请刷新后再试"}};
    const json binding = {{{"profileId", kMember}, {"cairnName", "阿福"}}};
    // Each body differs from the view in one way: another value, 570.0 for 570, a missing P3, and
    // null for a stored true. They are sent as raw text so that the number reaches the server
    // exactly as written.
    for (const auto& raw : {std::string(R"({"nudgeStartMinute":600,"bindings":[]})"),
                            std::string(R"({"nudgeStartMinute":570.0,"bindings":[]})"),
                            std::string(R"({"slaHours":{"P0":4,"P1":24,"P2":72},"bindings":[]})"),
                            std::string(R"({"enabled":null})")}) {
        EXPECT_EQ(call_raw("PUT", "alerts/config", raw), std::make_pair(400, refusal)) << raw;
    }
    // A null equal to the shown null is no change, and bindings that are not an array count as
    // none.
    EXPECT_EQ(call_raw("PUT", "alerts/config", R"({"aiAutoArchive":null,"nudgeStartMinute":570,"bindings":"x"})").first, 200);
    EXPECT_EQ(call("PUT", "alerts/config", {{"bindings", {{"profileId", kMember}}}}).first, 200);  // an object: no binding
    EXPECT_TRUE(workflow_calls("desktop-cairn").empty());

    std::tie(status, body) = call("PUT", "alerts/config", {{"nudgeStartMinute", 570}, {"bindings", binding}});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["bindingErrors"], json::array());
    // The earlier saves, refused or without bindings, must not have reached the workflow, so this
    // is the first and only call.
    ASSERT_EQ(workflow_calls("desktop-cairn").size(), 1u);
    EXPECT_EQ(workflow_calls("desktop-cairn")[0]["bindings"], binding);
    auto view = call("GET", "alerts/config").second;
    for (const auto& m : view["members"]) {
        if (m["id"] == kMember) {
            EXPECT_EQ(m["cairnName"], "阿福");
        }
    }
}

TEST_F(Config, AutoBindAndItsFailures) {
    // The action is case sensitive: autobind is refused, autoBind is accepted further down.
    EXPECT_EQ(call("POST", "alerts/config", {{"action", "autobind"}}),
              std::make_pair(400, json({{"error", "桌面版暂不支持这个操作，请到网页版的工作流设置里操作"}})));
    EXPECT_EQ(call("POST", "alerts/config").first, 400);
    auto [status, body] = call("POST", "alerts/config", {{"action", "autoBind"}, {"extra", "not passed"}});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(body["bound"], json({kMember}));
    // The token is copied from the call itself, so its value is left open while the rest must
    // match exactly. A passed-on extra key would break the equality.
    EXPECT_EQ(workflow_calls("desktop-cairn").back(), json({{"action", "autoBind"}, {"access_token", workflow_calls("desktop-cairn").back()["access_token"]}, {"space_id", kTeam}}));
    // An empty error text is replaced by the fallback message, while the workflow's status 409 is
    // kept.
    gw.on_workflow("desktop-cairn", testsupport::Answer::json({{"success", false}, {"error", ""}}, 409));
    EXPECT_EQ(call("POST", "alerts/config", {{"action", "autoBind"}}), std::make_pair(409, json({{"error", "自动匹配失败，请稍后重试"}})));
}

TEST_F(Config, FlowRulesFallBackWithoutAssignMode) {
    // The row carries a webhookTargets value of its own, which must not leak into the answer; with
    // no target rows seeded the list comes back empty.
    gw.seed("mail_alert_rules", {{{"id", "r1"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"name", "大客户"}, {"priority", 1},
                                  {"webhookTargets", {"x"}}}});
    auto [status, body] = call("GET", "alerts/rules");
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["canManageTeam"], true);
    EXPECT_EQ(body["rules"][0]["webhookTargets"], json::array());
    EXPECT_EQ(body["rules"][0]["privateWebhooks"], json::array());
    // From here the column is missing, so the read has to be repeated without it, and the rule is
    // returned without an assign_mode key.
    w.standin.integrations.drop_assign_mode();
    std::tie(status, body) = call("GET", "alerts/rules");
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["rules"][0]["name"], "大客户");
    EXPECT_FALSE(body["rules"][0].contains("assign_mode"));
    gw.inject({"GET", gw.table_path("mail_alert_rules"), 2, {}, false, testsupport::Answer::json({{"message", "down"}}, 503)});
    EXPECT_EQ(call("GET", "alerts/rules"), std::make_pair(502, json({{"error", "tidepost 服务出错了，请稍后再试"}})));
    // One read for the first request, then two each for the other requests, which both try with
    // the column and again without it: 1 + 2 + 2.
    EXPECT_EQ(requests_to("mail_alert_rules", "GET"), 5u);
}

TEST_F(Config, DirectorySendsTrimmedOrEmptyParameters) {
    auto [status, body] = call("GET", "alerts/directory");
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["items"].size(), 2u);
    auto sent = workflow_calls("desktop-cairn").back();
    // Absent parameters are sent as empty strings, not left out.
    EXPECT_EQ(sent["type"], "");
    EXPECT_EQ(sent["q"], "");
    // The encoded value is the name with a space on either side; it is decoded and trimmed before
    // it goes to the workflow.
    std::tie(status, body) = call("GET", "alerts/directory?type=user&q=%20%E5%B0%8F%E6%9E%97%20");
    EXPECT_EQ(workflow_calls("desktop-cairn").back()["q"], "小林");
    ASSERT_EQ(body["items"].size(), 1u);
    EXPECT_EQ(body["items"][0]["userId"], "c2");
}

}  // namespace
}  // namespace tidepost::integrations
