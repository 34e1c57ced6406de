// Team assignment rules: the body's fields, duplicate names, the default
// priority, and the four routes with their webhook targets.
#include "integrations/assign_rules.hpp"

#include "integrations/fixture.hpp"

namespace tidepost::integrations::team_assign {
namespace {

using nlohmann::json;

// A well-formed id that no rule has. It equals the id hook(1) makes, which does no harm because
// channels and rules are separate tables.
const std::string kUuid = "cccccccc-0000-4000-8000-000000000001";

// Counts copies of s, not bytes, so a multi-byte character repeated 80 times is 80 characters.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Each row changes a valid body in one respect unless it says otherwise, so the expected text
// belongs to that field.
TEST(Parse, FieldsAndTheirRefusals) {
    const std::string no_conditions = "至少选择 1 类邮件（分类或插件）";
    const json base = {{"name", "n"}, {"labelKeys", {"a"}}, {"assigneeProfileId", kLead}};
    // Builds a variant of the valid body. A key starting with "-" and holding null removes the
    // field, so "-name" tests a missing name, while "name" with null keeps the key and stores JSON
    // null.
    auto with = [&](json extra) {
        json b = base;
        for (auto& [k, v] : extra.items()) v.is_null() && k.starts_with("-") ? (void)b.erase(k.substr(1)) : (void)(b[k] = v);
        return b;
    };
    struct Case {
        // With partial set, as for a change, missing fields are accepted and even {} passes. A
        // field that is sent is still checked, so a null name is refused in both modes.
        json body;
        bool partial;
        std::string error;  // "" when accepted
    };
    // The name limit counts UTF-16 units: 80 of 字 fit, but an emoji takes two, so 40 make 80 and
    // 41 make 82. A priority must be a JSON integer, so 5.0 and "5" fail as -1 does. One bad app
    // id refuses the whole list with the text for missing conditions, and so does a list of 51.
    for (const auto& c : {
             Case{with({{"name", repeat("字", 80)}}), false, ""},
             Case{with({{"name", repeat("字", 81)}}), false, "名称须为 1～80 个字"},
             Case{with({{"name", repeat("😀", 40)}}), false, ""},
             Case{with({{"name", repeat("😀", 41)}}), false, "名称须为 1～80 个字"},
             Case{with({{"name", nullptr}}), false, "名称须为 1～80 个字"},
             Case{{{"name", nullptr}}, true, "名称须为 1～80 个字"},
             Case{with({{"name", "  \u3000 "}}), false, "名称须为 1～80 个字"},
             Case{with({{"-name", nullptr}}), false, "名称须为 1～80 个字"},
             Case{with({{"enabled", "true"}}), false, "enabled 须为布尔值"},
             Case{with({{"priority", 100000}}), false, ""},
             Case{with({{"priority", 100001}}), false, "priority 无效"},
             Case{with({{"priority", -1}}), false, "priority 无效"},
             Case{with({{"priority", 5.0}}), false, "priority 无效"},
             Case{with({{"priority", "5"}}), false, "priority 无效"},
             Case{with({{"appIds", {"a", ""}}}), false, no_conditions},
             Case{with({{"appIds", {"a", 1}}}), false, no_conditions},
             Case{with({{"appIds", std::vector<std::string>(51, "a")}}), false, no_conditions},
             Case{with({{"appIds", json::array()}, {"labelKeys", json::array()}}), false, no_conditions},
             // the missing kinds of mail are told before the bad priority
             Case{with({{"labelKeys", json::array()}, {"priority", -1}}), false, no_conditions},
             Case{with({{"assigneeProfileId", "aaaaaaaa00004000800000000000001a"}}), false, "负责人无效"},
             Case{with({{"assigneeProfileId", 5}}), false, "负责人无效"},
             Case{with({{"-assigneeProfileId", nullptr}}), false, "负责人无效"},
             Case{with({{"webhookChannelIds", std::vector<std::string>(11, kUuid)}}), false, "只能选启用中的外部系统 Webhook，最多 10 个"},
             Case{with({{"webhookChannelIds", {"x"}}}), false, "只能选启用中的外部系统 Webhook，最多 10 个"},
             Case{json::object(), true, ""},
         }) {
        auto f = parse(c.body, c.partial);
        if (c.error.empty())
            EXPECT_TRUE(f) << c.body.dump() << (f ? "" : f.error().message);
        else {
            // Stops here if the body was accepted, because the lines below read an error that
            // would not exist.
            ASSERT_FALSE(f) << c.body.dump();
            EXPECT_EQ(f.error().status, 400);
            EXPECT_EQ(f.error().message, c.error) << c.body.dump();
        }
    }
}

// Ids are trimmed before duplicates are dropped, so "us:1" and " us:1 " become one and the
// first-seen order stays. The channel limit applies to the list as sent: ten copies of one id pass
// and shrink to one, whereas eleven copies are refused in the test above.
TEST(Parse, NormalisedValues) {
    auto f = parse({{"name", "  规则 "}, {"appIds", {"us:1", " us:1 ", "us:2"}}, {"labelKeys", json::array()},
                    {"assigneeProfileId", "AAAAAAAA-0000-4000-8000-00000000000A"},
                    {"webhookChannelIds", std::vector<std::string>(10, kUuid)}},
                   false);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->name, "规则");
    EXPECT_EQ(f->app_ids, (std::vector<std::string>{"us:1", "us:2"}));
    EXPECT_EQ(f->assignee_profile_id, "aaaaaaaa-0000-4000-8000-00000000000a");
    EXPECT_EQ(f->webhook_channel_ids, std::vector<std::string>{kUuid});
    // An empty partial body must leave every field unset, so that a change can tell "not sent"
    // from "sent empty".
    auto empty = parse(json::object(), true);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->name || empty->enabled || empty->app_ids || empty->label_keys || empty->priority ||
                 empty->assignee_profile_id || empty->webhook_channel_ids);
}

// Adds two team labels to the shared fixture. The "orders" label must exist because create() uses
// it by default and the route refuses labels the team does not have.
class Rules : public Integrations {
protected:
    Rules() {
        for (const char* key : {"orders", "bills"})
            gw.seed("email_labels", {{{"id", std::string("id-") + key}, {"organization_id", kOrg}, {"team_id", kTeam}, {"key", key},
                                      {"name", key}, {"enabled", true}}});
    }
    // Seeds a webhook channel whose id and creation time both come from n, so a larger n is a
    // later channel. Keep n within 1 to 59, since it also serves as the seconds. The stored
    // address contains "secret-path", which a later test looks for in the answers.
    std::string hook(int n, bool enabled = true) {
        auto id = fmt::format("cccccccc-0000-4000-8000-{:012}", n);
        gw.seed("mail_alert_group_channels", {{{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"provider", "generic"},
                                               {"name", fmt::format("hook {}", n)}, {"enabled", enabled}, {"webhook_hint", "https://h/…"},
                                               {"encrypted_webhook_url", "https://h/secret-path"},
                                               {"created_at", fmt::format("2026-01-01T00:00:{:02}.000Z", n)}}});
        return id;
    }
    // Fills in a valid label and assignee only when the body lacks them, so a test names just the
    // fields it is about and can still send a bad value for either.
    std::pair<int, json> create(json body) {
        if (!body.contains("labelKeys")) body["labelKeys"] = {"orders"};
        if (!body.contains("assigneeProfileId")) body["assigneeProfileId"] = kMember;
        return call("POST", "team-assign-rules", body);
    }
    // Lists the channels saved for one rule in the order of the table's rows, so comparisons with
    // it also check the order of saving.
    std::vector<std::string> targets_of(const std::string& rule) const {
        std::vector<std::string> out;
        for (const auto& t : gw.rows("team_work_rule_webhook_targets"))
            if (t.value("rule_id", "") == rule) out.push_back(t.value("channel_id", ""));
        return out;
    }
};

// Names are compared whole, after trimming and lower-casing, without full case folding. Capital ẞ
// lower-cases to ß and clashes; "SS" stays "ss" and does not. The no-break space is trimmed like
// any blank, and "Straße" alone is a different name.
TEST_F(Rules, NamesClashIgnoringCaseAndBlanks) {
    ASSERT_EQ(create({{"name", "Straße Σ"}}).first, 200);
    struct Case {
        std::string name;
        bool taken;
    };
    {
        auto remote = account::remote::connect(w.state);
        ASSERT_TRUE(remote);
        for (const auto& c : {Case{"straße σ", true}, Case{" STRASSE Σ\u3000", false}, Case{"STRAẞE Σ", true},
                              Case{"\u00a0Straße Σ ", true}, Case{"Straße", false}})
            EXPECT_EQ(name_taken(*remote, c.name).value(), c.taken) << c.name;
        const auto id = gw.rows("team_work_assign_rules")[0]["id"].get<std::string>();
        EXPECT_FALSE(name_taken(*remote, "STRASSE σ", id).value());
        // Passing the rule's own id leaves it out of the comparison. Without that, a rule could
        // not be saved again under its own name or a respelling of it, which the PATCH at the end
        // does.
        EXPECT_FALSE(name_taken(*remote, "straße σ", id).value());
    }
    EXPECT_EQ(create({{"name", "STRAẞE Σ"}}), std::make_pair(409, json({{"error", "同名规则已存在"}})));
    const auto id = gw.rows("team_work_assign_rules")[0]["id"].get<std::string>();
    EXPECT_EQ(call("PATCH", "team-assign-rules/" + id, {{"name", "straße σ"}}).first, 200);
}

// The default is the highest existing priority plus 10, starting at 10 and capped at 100000. After
// 99995 the sum would be 100005, so "d" gets 100000, and "e" gets the same: priorities need not be
// unique.
TEST_F(Rules, DefaultPriority) {
    EXPECT_EQ(create({{"name", "a"}}).second["rule"]["priority"], 10);
    EXPECT_EQ(create({{"name", "b"}}).second["rule"]["priority"], 20);
    EXPECT_EQ(create({{"name", "c"}, {"priority", 99995}}).second["rule"]["priority"], 99995);
    EXPECT_EQ(create({{"name", "d"}}).second["rule"]["priority"], 100000);
    EXPECT_EQ(create({{"name", "e"}}).second["rule"]["priority"], 100000);
}

TEST_F(Rules, CreateChecksInOrderAndSavesTargets) {
    // The fourth channel is disabled from the start, so a new rule may not choose it.
    const auto a = hook(1), b = hook(2), c = hook(3), off = hook(4, false);
    EXPECT_EQ(create({{"name", "x"}, {"labelKeys", {"nope"}}}), std::make_pair(400, json({{"error", "分类只能选本团队的"}})));
    EXPECT_EQ(create({{"name", "x"}, {"appIds", {"us:nope"}}}), std::make_pair(400, json({{"error", "插件只能选团队自建、启用着的"}})));
    EXPECT_EQ(create({{"name", "x"}, {"webhookChannelIds", {off}}}),
              std::make_pair(400, json({{"error", "只能选启用中的外部系统 Webhook，最多 10 个"}})));
    EXPECT_EQ(create({{"name", "x"}, {"assigneeProfileId", kGone}}), std::make_pair(400, json({{"error", "负责人必须是在职成员"}})));
    // A body that is not JSON is treated as one without fields, so the first refusal is the one
    // about the name.
    EXPECT_EQ(call_raw("POST", "team-assign-rules", "{nope"), std::make_pair(400, json({{"error", "名称须为 1～80 个字"}})));
    // None of the refusals above may have stored a rule before its check failed.
    EXPECT_TRUE(gw.rows("team_work_assign_rules").empty());

    auto [status, body] = create({{"name", "三个"}, {"webhookChannelIds", {a, b, c}}});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["rule"]["webhookChannelIds"], json({a, b, c}));
    EXPECT_EQ(body["rule"]["appIds"], json::array());
    EXPECT_EQ(body["rule"]["enabled"], true);
    const auto row = gw.rows("team_work_assign_rules")[0];
    EXPECT_EQ(row["created_by"], kLead);
    EXPECT_EQ(row["updated_by"], kLead);
    EXPECT_EQ(targets_of(body["rule"]["id"]), (std::vector<std::string>{a, b, c}));
    // a rule's target carries the rule, the channel and the space, nothing more
    json sent;
    // Keeps the body of the last POST. It must be an array holding the targets, and the exact
    // comparison below also fails if an extra field is sent.
    for (const auto& l : gw.log_for(gw.table_path("team_work_rule_webhook_targets")))
        if (l.method == "POST") sent = json::parse(l.body);
    ASSERT_TRUE(sent.is_array());
    EXPECT_EQ(sent[0], (json{{"rule_id", body["rule"]["id"]}, {"channel_id", a}, {"organization_id", kOrg}, {"team_id", kTeam}}));
}

TEST_F(Rules, AFailedTargetSaveLeavesNoRuleBehind) {
    const auto a = hook(1);
    // Fails the insert of the targets, which carry the rule's id. The rule created for them must
    // then be removed again.
    gw.inject({"POST", gw.table_path("team_work_rule_webhook_targets"), 1, {}, false,
               testsupport::Answer::json({{"message", "boom"}}, 500)});
    auto [status, body] = create({{"name", "再试"}, {"webhookChannelIds", {a}}});
    EXPECT_EQ(status, 502) << body.dump();
    EXPECT_TRUE(gw.rows("team_work_assign_rules").empty());
    // a retry is not refused by its own half-made rule
    EXPECT_EQ(create({{"name", "再试"}, {"webhookChannelIds", {a}}}).first, 200);
}

TEST_F(Rules, ChangeKeepsAndReplacesTargets) {
    // All three channels start enabled, so the rule can take "off" before it is disabled below.
    const auto a = hook(1), b = hook(2), off = hook(3);
    auto id = create({{"name", "r"}, {"webhookChannelIds", {a, off}}}).second["rule"]["id"].get<std::string>();
    gw.update("mail_alert_group_channels", [&](auto& rows) {
        for (auto& r : rows) if (r["id"] == off) r["enabled"] = false;
    });
    // an upper-case path id still finds the disabled channel the rule has
    std::string upper = id;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The new list drops a, keeps the disabled channel the rule already had, and adds b. Without
    // the exception for channels already held, disabling one would block every later change of the
    // list that keeps it.
    auto [status, body] = call("PATCH", "team-assign-rules/" + upper, {{"webhookChannelIds", {off, b}}});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(targets_of(id), (std::vector<std::string>{off, b}));
    // Only the targets changed, yet the rule's own update time must move too.
    EXPECT_NE(body["rule"]["updatedAt"], body["rule"]["createdAt"]);

    // a failed insert keeps the earlier targets
    gw.inject({"POST", gw.table_path("team_work_rule_webhook_targets"), 1, {}, false,
               testsupport::Answer::json({{"message", "boom"}}, 500)});
    // The new targets have to be stored before the old ones are removed; the other order would
    // leave the rule with none after this failure.
    EXPECT_EQ(call("PATCH", "team-assign-rules/" + id, {{"webhookChannelIds", {a}}}).first, 502);
    EXPECT_EQ(targets_of(id), (std::vector<std::string>{off, b}));

    // An empty list is a real value here and clears the targets, unlike leaving the field out.
    EXPECT_EQ(call("PATCH", "team-assign-rules/" + id, {{"webhookChannelIds", json::array()}}).first, 200);
    EXPECT_TRUE(targets_of(id).empty());
    // another rule may not take the disabled channel
    EXPECT_EQ(create({{"name", "s"}, {"webhookChannelIds", {off}}}).first, 400);
}

TEST_F(Rules, ChangeRefusals) {
    auto id = create({{"name", "r"}, {"assigneeProfileId", kMember}}).second["rule"]["id"].get<std::string>();
    EXPECT_EQ(call("PATCH", "team-assign-rules/" + id, json::object()), std::make_pair(400, json({{"error", "没有可更新的字段"}})));
    // The rule has no apps, so emptying its labels would leave it matching no kind of mail.
    EXPECT_EQ(call("PATCH", "team-assign-rules/" + id, {{"labelKeys", json::array()}}),
              std::make_pair(400, json({{"error", "至少选择 1 类邮件（分类或插件）"}})));
    // A malformed id and a well-formed unknown one get the same 404, so the caller sees no
    // difference between them.
    EXPECT_EQ(call("PATCH", "team-assign-rules/not-a-uuid", {{"enabled", false}}), std::make_pair(404, json({{"error", "规则不存在"}})));
    EXPECT_EQ(call("PATCH", "team-assign-rules/" + kUuid, {{"enabled", false}}), std::make_pair(404, json({{"error", "规则不存在"}})));
    // repeating the stored assignee passes even when that member has left
    gw.update("team_members", [](auto& rows) {
        for (auto& r : rows) if (r["profile_id"] == kMember) r["status"] = "left";
    });
    // Only a changed assignee has to be an active member. Otherwise, a form that sends back the
    // stored value could not save anything once that person had left.
    EXPECT_EQ(call("PATCH", "team-assign-rules/" + id, {{"assigneeProfileId", kMember}}).first, 200);
    EXPECT_EQ(call("PATCH", "team-assign-rules/" + id, {{"assigneeProfileId", kGone}}),
              std::make_pair(400, json({{"error", "负责人必须是在职成员"}})));
}

// Members may load the editor's data, with canManage false, but the three writes are refused with
// one shared text.
TEST_F(Rules, MembersReadAndManagersWrite) {
    const auto a = hook(1);
    auto id = create({{"name", "r"}, {"webhookChannelIds", {a}}}).second["rule"]["id"].get<std::string>();
    sign_in("member");
    auto [status, editor] = call("GET", "team-assign-rules");
    ASSERT_EQ(status, 200) << editor.dump();
    EXPECT_EQ(editor["canManage"], false);
    ASSERT_EQ(editor["rules"].size(), 1u);
    EXPECT_EQ(editor["webhookOptions"], json({{{"id", a}, {"name", "hook 1"}, {"hint", "https://h/…"}, {"enabled", true}}}));
    EXPECT_EQ(editor["labels"].size(), 2u);
    // Searches the whole answer, so the stored webhook address cannot slip out under any key; only
    // the hint is shown.
    EXPECT_EQ(editor.dump().find("secret-path"), std::string::npos);
    const json refusal = {{"error", "只有团队管理者可以执行这个操作"}};
    EXPECT_EQ(call("POST", "team-assign-rules", {{"name", "m"}}), std::make_pair(403, refusal));
    EXPECT_EQ(call("PATCH", "team-assign-rules/" + id, {{"enabled", false}}), std::make_pair(403, refusal));
    EXPECT_EQ(call("DELETE", "team-assign-rules/" + id), std::make_pair(403, refusal));

    sign_in("lead");
    // With the log emptied after signing in, the zero below shows that a malformed id is turned
    // down without asking the gateway anything.
    gw.clear_log();
    EXPECT_EQ(call("DELETE", "team-assign-rules/nope"), std::make_pair(404, json({{"error", "规则不存在"}})));
    EXPECT_EQ(gw.request_count(), 0u);
    // Deleting an unknown but well-formed id succeeds, so a repeated delete does no harm. A PATCH
    // with the same id answers 404.
    EXPECT_EQ(call("DELETE", "team-assign-rules/" + kUuid), std::make_pair(200, json({{"success", true}})));
    EXPECT_EQ(call("DELETE", "team-assign-rules/" + id), std::make_pair(200, json({{"success", true}})));
    EXPECT_TRUE(gw.rows("team_work_assign_rules").empty());
}

// In a personal space reading is not an error: it gives the usual keys with empty lists, so the
// page can be drawn. Creating a rule is refused with 400.
TEST_F(Rules, ThePersonalSpaceHasNone) {
    sign_in("solo");
    EXPECT_EQ(call("GET", "team-assign-rules"),
              std::make_pair(200, json({{"apps", json::array()}, {"canManage", false}, {"labels", json::array()},
                                        {"members", json::array()}, {"rules", json::array()}, {"webhookOptions", json::array()}})));
    EXPECT_EQ(call("POST", "team-assign-rules", {{"name", "x"}}), std::make_pair(400, json({{"error", "个人空间没有自动指派规则"}})));
}

}  // namespace
}  // namespace tidepost::integrations::team_assign
