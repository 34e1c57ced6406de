// The member list (both stages, role precedence, names, Cairn binding, IM
// accounts) and the active member check; the grouping of IM accounts.
#include "workflows/members.hpp"

#include "integrations/readers/readers.hpp"
#include "workflows/fixture.hpp"

namespace tidepost::workflows {
namespace {

using nlohmann::json;

// Seeds rows into the test gateway's tables, asks load_members or is_active_member for the outcome
// through remote, and compares the JSON, the error or the number of reads it caused. What a test
// seeds adds to the rows WorkflowServer already holds, which is why some members appear without
// being seeded here. The PublicAccounts and ImAppStatuses tests use no gateway: they pass rows
// straight to the reader functions that group accounts and summarise apps.
class Members : public WorkflowServer {
protected:
    // Leaving out the subject stores a null identity_subject, so the owner below owes cairnBound
    // to its binding row alone.
    void profile(const std::string& id, json display, json email, json subject = nullptr) {
        gw.seed("profiles", {{{"id", id}, {"display_name", display}, {"email", email}, {"identity_subject", subject}}});
    }
    // Keyed by id, so the checks do not depend on the list's order. A member listed twice would
    // collapse into one entry: the size counts distinct ids.
    std::map<std::string, json> by_id() {
        auto list = load_members(remote, {});
        EXPECT_TRUE(list);
        std::map<std::string, json> out;
        for (auto& m : *list) out[m["id"].get<std::string>()] = m;
        return out;
    }
};

TEST_F(Members, RolesNamesAndBindings) {
    const std::string owner = "aaaaaaaa-0000-4000-8000-000000000010";
    const std::string admin_member = kBob;
    const std::string no_role = "aaaaaaaa-0000-4000-8000-000000000011";
    const std::string no_profile = "aaaaaaaa-0000-4000-8000-000000000012";
    // The row for no_role has no role field, which must read as "member". Neither kMe nor kBob
    // gets a team row here, yet both are expected in the list.
    gw.seed("team_members", {{{"team_id", kTeam}, {"profile_id", no_role}, {"status", "active"}},
                             {{"team_id", kTeam}, {"profile_id", no_profile}, {"status", "active"}},
                             {{"team_id", kTeam}, {"profile_id", kCarol}, {"status", "left"}, {"role", "member"}}});
    // An organization owner is listed even without a team row, while Carol's plain organization
    // role does not bring her back. For kBob the organization's admin role is the one reported.
    gw.seed("organization_members", {{{"organization_id", kOrg}, {"profile_id", owner}, {"role", "owner"}, {"status", "active"}},
                                     {{"organization_id", kOrg}, {"profile_id", admin_member}, {"role", "admin"}, {"status", "active"}},
                                     {{"organization_id", kOrg}, {"profile_id", kCarol}, {"role", "member"}, {"status", "active"}}});
    profile(kMe, "Me", "me@x.test", "cairn:42");
    // An empty display name falls back to the e-mail address; the owner below, with null for both,
    // gets the generic 成员.
    profile(kBob, "", "bob@x.test");
    profile(owner, nullptr, nullptr);
    profile(no_role, "Nora", "n@x.test");
    profile(kCarol, "Carol", "c@x.test");
    // A binding needs a non-empty cairn_user_id: "u1" binds the owner, the empty string leaves
    // no_role unbound. kMe is bound through its "cairn:42" subject instead.
    gw.seed("mail_alert_member_bindings", {{{"organization_id", kOrg}, {"profile_id", owner}, {"cairn_user_id", "u1"}},
                                           {{"organization_id", kOrg}, {"profile_id", no_role}, {"cairn_user_id", ""}}});
    gw.seed("mail_alert_member_accounts", {{{"organization_id", kOrg}, {"profile_id", kBob}, {"provider", "feishu"},
                                            {"app_key", "k"}, {"matched_by", "email"}, {"matched_value", "bob@x.test"}, {"source", "auto"}}});
    auto m = by_id();
    ASSERT_EQ(m.size(), 4u);  // Carol left the team and is no owner; no_profile has no profile row
    EXPECT_EQ(m[kMe]["role"], "team_admin");
    EXPECT_EQ(m[kMe]["cairnBound"], true);
    EXPECT_EQ(m[kBob]["role"], "admin");
    EXPECT_EQ(m[kBob]["name"], "bob@x.test");
    // The provider becomes the key, the field names turn to camel case and app_key is left out.
    EXPECT_EQ(m[kBob]["accounts"], json({{"feishu", {{"matchedBy", "email"}, {"matchedValue", "bob@x.test"}, {"source", "auto"}}}}));
    EXPECT_EQ(m[owner]["role"], "owner");
    EXPECT_EQ(m[owner]["name"], "成员");
    EXPECT_EQ(m[owner]["email"], nullptr);
    EXPECT_EQ(m[owner]["cairnBound"], true);
    EXPECT_EQ(m[no_role]["role"], "member");
    EXPECT_EQ(m[no_role]["cairnBound"], false);
    EXPECT_EQ(m[no_role]["accounts"], json::object());

    // listed, yet no active member of the team
    EXPECT_EQ(*is_active_member(remote, owner), false);
    EXPECT_EQ(*is_active_member(remote, kBob), true);
    EXPECT_EQ(*is_active_member(remote, kCarol), false);
}

TEST_F(Members, AnEmptyTeamMakesNoSecondStage) {
    gw.update("team_members", [](auto& rows) { rows.clear(); });
    // Cleared right before the call, so the counts below cover this one load.
    gw.clear_log();
    EXPECT_TRUE(load_members(remote, {})->empty());
    EXPECT_EQ(reads_of("team_members"), 1u);
    // The organization is still read, since an owner needs no team row. With no ids from either
    // table there is nothing to look up, hence no reads of the other three.
    EXPECT_EQ(reads_of("organization_members"), 1u);
    EXPECT_EQ(reads_of("profiles") + reads_of("mail_alert_member_accounts") + reads_of("mail_alert_member_bindings"), 0u);
}

TEST_F(Members, AFailedReadFailsTheWholeList) {
    // The bindings belong to the second stage, so the member ids are already known when this read
    // fails. The result is still an error, not a list with cairnBound false, and the gateway's 500
    // reaches the caller as 502.
    gw.inject(testsupport::Fault::status(gw.table_path("mail_alert_member_bindings"), 500, {{"message", "boom"}}));
    auto r = load_members(remote, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 502);
}

TEST(PublicAccounts, AppKeysDecideWhatIsShown) {
    auto row = [](std::string profile, json provider, json key, json source = "manual") {
        return json{{"profile_id", profile}, {"provider", provider}, {"app_key", key}, {"matched_by", "mobile"},
                    {"matched_value", "1"}, {"source", source}};
    };
    // With feishu app A configured, key B hides p1 and key A keeps p2. The dingtalk key C differs
    // from app Z, yet p3 stays. p4 drops out because its provider is a number.
    const std::vector<json> accounts = {row("p1", "feishu", "B"), row("p2", "feishu", "A", "auto"), row("p3", "dingtalk", "C"),
                                        row("p4", 7, "A"), row("p5", "wecom", "W1"), row("p5", "wecom", "W2", "AUTO")};
    const std::vector<json> apps = {{{"provider", "feishu"}, {"app_key", "A"}}, {{"provider", "dingtalk"}, {"app_key", "Z"}}};
    auto shown = integrations::readers::public_accounts(accounts, apps);
    EXPECT_FALSE(shown.contains("p1"));
    EXPECT_EQ(shown["p2"]["feishu"]["source"], "auto");
    EXPECT_TRUE(shown.contains("p3"));
    EXPECT_FALSE(shown.contains("p4"));
    EXPECT_EQ(shown["p5"]["wecom"]["source"], "manual");  // the later row, "AUTO" is not "auto"
    // Without any app there is no key to compare with, so p1 is shown again.
    auto all = integrations::readers::public_accounts(accounts, {});
    EXPECT_TRUE(all.contains("p1"));
    EXPECT_TRUE(all.contains("p3"));
}

// A row's presence makes a provider configured, and a provider without one is still reported, with
// both flags false. The string "true" does not count as enabled, and the second feishu row does
// not override the first.
TEST(ImAppStatuses, FirstRowOfEachProvider) {
    auto s = integrations::readers::im_app_statuses({{{"provider", "wecom"}, {"enabled", "true"}},
                                                     {{"provider", "feishu"}, {"enabled", true}},
                                                     {{"provider", "feishu"}, {"enabled", false}}});
    EXPECT_EQ(s, json({{"feishu", {{"configured", true}, {"enabled", true}}},
                       {"dingtalk", {{"configured", false}, {"enabled", false}}},
                       {"wecom", {{"configured", true}, {"enabled", false}}}}));
}

}  // namespace
}  // namespace tidepost::workflows
