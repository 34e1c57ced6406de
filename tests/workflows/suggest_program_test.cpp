// The real program, headless, against the gateway stand-in program in a
// team space: a workflow suggestion for a label, the same answer again from
// the team's shared store, a new AI call once a child label is renamed, and
// the suggested workflow created with the priority it was answered with,
// even behind a rule that already sits at the highest priority.
#include "labels/program_fixture.hpp"

using namespace tidepost;
using nlohmann::json;

namespace {

// These ids appear both in the signed-in accounts and in the seeded table rows. An account, its
// profile and its team membership are matched by them, so an id changed in only one place would
// leave a signed-in user without a membership in the team.
const std::string kSuggestTeam = "33333333-3333-4333-8333-333333333333";
const std::string kSuggestAdmin = "aaaaaaaa-0000-4000-8000-0000000000a1";
const std::string kSuggestMember = "aaaaaaaa-0000-4000-8000-0000000000a2";

// Only the seeded data is set here; signing in and sending requests come from the base fixture.
class SuggestProgram : public labels::LabelProgram {
protected:
    json seed() const override {
        // The profile id is set after program_user has built the account, so that the account
        // points at the profile and membership rows seeded below.
        auto user = [](const std::string& name, const std::string& role, const std::string& profile) {
            json u = labels::program_user(name, role, kSuggestTeam);
            u["profileId"] = profile;
            return u;
        };
        auto member = [](const std::string& profile, const std::string& role) {
            return json{{"id", "tm-" + profile}, {"organization_id", "org-1"}, {"team_id", kSuggestTeam}, {"profile_id", profile},
                        {"role", role}, {"status", "active"}};
        };
        // A label's row id is "id-" plus its key, and parent_id holds the row id and not the key:
        // "orders-cn" therefore names its parent as "id-orders".
        auto label = [](const std::string& key, const std::string& name, json parent) {
            return json{{"id", "id-" + key}, {"organization_id", "org-1"}, {"team_id", kSuggestTeam}, {"key", key},
                        {"name", name}, {"parent_id", parent}, {"enabled", true}};
        };
        // The one rule covers "bills" only. "orders" must stay without an enabled rule, because a
        // covered label is answered with its coverage and no suggestion.
        return {{"accounts", {user("admin", "team_admin", kSuggestAdmin), user("member", "member", kSuggestMember)}},
                {"tables",
                 {{"organization_app_purchases", {{{"id", "app-1"}, {"organization_id", "org-1"}, {"app_id", "workflow"}, {"enabled", true}}}},
                  {"teams", {{{"id", kSuggestTeam}, {"organization_id", "org-1"}, {"name", "Sales"}, {"status", "active"}}}},
                  {"profiles", {{{"id", kSuggestAdmin}, {"email", "admin@example.com"}, {"display_name", "Admin"}},
                                {{"id", kSuggestMember}, {"email", "member@example.com"}, {"display_name", "Mia"}}}},
                  {"team_members", {member(kSuggestAdmin, "team_admin"), member(kSuggestMember, "member")}},
                  {"email_labels", {label("orders", "订单", nullptr), label("orders-cn", "国内", "id-orders"), label("bills", "账单", nullptr)}},
                  // the last rule already sits at the highest priority a workflow may have
                  {"team_work_assign_rules", {{{"id", "rule-top"}, {"organization_id", "org-1"}, {"team_id", kSuggestTeam},
                                               {"name", "账单规则"}, {"enabled", true}, {"priority", 100000}, {"label_keys", {"bills"}},
                                               {"assignee_profile_id", kSuggestMember}}}}}}};
    }
};

// The steps depend on their order: the first request fills the store that the second one reads,
// the rename makes that row stale, and the workflow is created from the third answer.
TEST_F(SuggestProgram, SuggestReuseRegenerateAndCreate) {
    sign_in("admin");
    auto [status, first] = send("POST", "/api/mail-workflows/suggest", {{"labelKey", "orders"}});
    ASSERT_EQ(status, 200) << first.dump();
    EXPECT_EQ(first["ready"], true);
    EXPECT_EQ(first["cached"], false);
    EXPECT_EQ(first["suggestion"]["labelKeys"], json({"orders"}));
    // A workflow placed last gets the highest priority in use plus 10, here 100010, and the cap
    // brings it back to 100000. Placed first it would have been 99990, so the number also shows
    // the position.
    EXPECT_EQ(first["suggestion"]["priority"], 100000);
    EXPECT_EQ(first["suggestion"]["assigneeName"], "Admin");
    EXPECT_EQ(first["matching"]["draft"]["priority"], 100000);

    auto [again_status, again] = send("POST", "/api/mail-workflows/suggest", {{"labelKey", "orders"}});
    ASSERT_EQ(again_status, 200) << again.dump();
    EXPECT_EQ(again["cached"], true);
    EXPECT_EQ(again["suggestion"], first["suggestion"]);

    // The parent "orders" itself is untouched. The names of its children are part of what the AI
    // is told, so renaming a child is enough to make the stored answer stale.
    auto [renamed, label] = send("PATCH", "/api/email-labels", {{"key", "orders-cn"}, {"name", "国内订单"}});
    ASSERT_EQ(renamed, 200) << label.dump();
    auto [fresh_status, fresh] = send("POST", "/api/mail-workflows/suggest", {{"labelKey", "orders"}});
    ASSERT_EQ(fresh_status, 200) << fresh.dump();
    EXPECT_EQ(fresh["cached"], false);

    const auto& s = fresh["suggestion"];
    // The suggestion's camel-case fields are passed on unchanged, which ties the names and ranges
    // of the suggest answer to what the create route accepts.
    auto [created_status, created] = send("POST", "/api/mail-workflows",
                                          {{"name", s["name"]}, {"enabled", true}, {"labelKeys", s["labelKeys"]},
                                           {"assigneeProfileId", s["assigneeProfileId"]}, {"notifyVia", s["notifyVia"]},
                                           {"priority", s["priority"]}});
    ASSERT_EQ(created_status, 201) << created.dump();
    EXPECT_EQ(created["workflow"]["priority"], 100000);

    sign_in("member");
    // The member is active in the same team and asks for the same label, so the role alone decides
    // the refusal.
    auto [refused, answer] = send("POST", "/api/mail-workflows/suggest", {{"labelKey", "orders"}});
    EXPECT_EQ(refused, 403);
    EXPECT_EQ(answer["error"], "只有管理员能修改工作流");
}

}  // namespace
