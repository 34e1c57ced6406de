// The real program, headless, against the gateway stand-in program: the
// mail workflow routes as the page calls them, for a team admin and for a
// member of a team space.
#include "labels/program_fixture.hpp"

using namespace tidepost;
using nlohmann::json;

namespace {

// Starts the program with two accounts in one team and walks a single workflow through its HTTP
// routes: create, list, preview, switch off, runs, repair and delete. FlowProgram supplies the
// seed, and the test signs in as one account or the other before it sends requests. The id
// returned by the create call is used by most later steps, so their order matters.
const std::string kFlowTeam = "33333333-3333-4333-8333-333333333333";
const std::string kAdmin = "aaaaaaaa-0000-4000-8000-0000000000a1";
const std::string kMember = "aaaaaaaa-0000-4000-8000-0000000000a2";

// The profileId must equal the profile_id of a team_members row in the seed; that is what ties the
// signed-in account to its membership.
json user(const std::string& name, const std::string& role, const std::string& profile) {
    json u = labels::program_user(name, role, kFlowTeam);
    u["profileId"] = profile;
    return u;
}

class FlowProgram : public labels::LabelProgram {
protected:
    // The seed has the workflow app enabled, both memberships active and a label "orders" for the
    // workflow to refer to. The assignment rule "rule-1" sits in a table of its own and carries
    // the same label key.
    json seed() const override {
        auto member = [](const std::string& profile, const std::string& role) {
            return json{{"id", "tm-" + profile}, {"organization_id", "org-1"}, {"team_id", kFlowTeam}, {"profile_id", profile},
                        {"role", role}, {"status", "active"}};
        };
        return {{"accounts", {user("admin", "team_admin", kAdmin), user("member", "member", kMember)}},
                {"tables",
                 {{"organization_app_purchases", {{{"id", "app-1"}, {"organization_id", "org-1"}, {"app_id", "workflow"}, {"enabled", true}}}},
                  {"team_members", {member(kAdmin, "team_admin"), member(kMember, "member")}},
                  {"email_labels", {{{"id", "id-orders"}, {"organization_id", "org-1"}, {"team_id", kFlowTeam}, {"key", "orders"}, {"name", "订单"}}}},
                  {"team_work_assign_rules", {{{"id", "rule-1"}, {"organization_id", "org-1"}, {"team_id", kFlowTeam}, {"enabled", true},
                                               {"label_keys", {"orders"}}}}}}}};
    }
};

TEST_F(FlowProgram, TheRoutesForAnAdminAndAMember) {
    sign_in("admin");
    // The assignee is the plain member, whose team row is active in the seed.
    auto [created_status, created] = send("POST", "/api/mail-workflows",
                                          {{"name", "订单流"}, {"labelKeys", {"orders"}}, {"assigneeProfileId", kMember}});
    ASSERT_EQ(created_status, 201) << created.dump();
    const std::string id = created["workflow"]["id"];

    auto [list_status, list] = get("/api/mail-workflows?days=60");
    ASSERT_EQ(list_status, 200) << list.dump();
    // One entry, the workflow just created: rule-1 is not mixed into this list and turns up in the
    // labels view below.
    EXPECT_EQ(list["workflows"].size(), 1u);
    EXPECT_EQ(list["days"], 60);
    EXPECT_EQ(list["canManage"], true);
    // a team space counts its assignment rules for the labels screen
    EXPECT_EQ(get("/api/mail-workflows?view=labels").second, json({{"workflows", {{{"id", "rule-1"}, {"labelKeys", {"orders"}}}}}}));

    // With workflowId set, the draft is reported under the saved workflow's id, although its name
    // is a different one.
    auto [preview_status, preview] = send("POST", "/api/mail-workflows/preview",
                                          {{"name", "草稿"}, {"labelKeys", {"orders"}}, {"assigneeProfileId", kMember}, {"workflowId", id}});
    ASSERT_EQ(preview_status, 200) << preview.dump();
    EXPECT_EQ(preview["matching"]["draft"]["id"], id);

    // Just the flag is sent; the workflow stays in place for the steps that follow.
    EXPECT_EQ(send("PATCH", "/api/mail-workflows/" + id, {{"enabled", false}}).second["workflow"]["enabled"], false);
    EXPECT_EQ(get("/api/mail-workflows/" + id + "/runs"), std::make_pair(200, json({{"runs", json::array()}})));
    // The label "orders" still exists, so the workflow holds no stale key and nothing is
    // rewritten.
    EXPECT_EQ(send("POST", "/api/mail-workflows/repair-label-references").second, json({{"success", true}, {"repaired", 0}}));

    sign_in("member");
    // The member's attempt comes before the admin's delete, so the id still names a workflow when
    // the role is refused. Reading the list remains allowed, with canManage false.
    auto [refused_status, refused] = send("DELETE", "/api/mail-workflows/" + id);
    EXPECT_EQ(refused_status, 403);
    EXPECT_EQ(refused["error"], "只有管理员能修改工作流");
    EXPECT_EQ(get("/api/mail-workflows").second["canManage"], false);

    sign_in("admin");
    EXPECT_EQ(send("DELETE", "/api/mail-workflows/" + id), std::make_pair(200, json({{"ok", true}})));
}

}  // namespace
