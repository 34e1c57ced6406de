// The onboarding label routes in the real program, headless, against the
// stand-in program: a manager reads the overview and runs one relabel
// step; a plain member of the team is refused.
#include "labels/program_fixture.hpp"

namespace tidepost::labels {
namespace {

using nlohmann::json;

// Signs in to the running program as two users of one team and calls the onboarding label routes
// over HTTP. The manager reads the overview, runs one relabel step and reads the overview again,
// so the second reading depends on what the step stored. The plain member then tries both routes
// and is refused. This team id ties the accounts, the team row, the label and the mails together;
// rows under another id would not belong to the team being counted.
const std::string kTeam = "7e57a11a-0000-4000-8000-000000000001";

class LabelAiProgram : public LabelProgram {
protected:
    // Everything belongs to org-1, which also has an enabled purchase row; the overview is
    // expected to report sortingEnabled as true.
    json seed() const override {
        // n sets both the id and the day of receipt, so a higher n is newer mail. The day is built
        // from "0" plus n, which gives a valid date for 1 to 9 only.
        auto email = [](int n, std::string subject) {
            return json{{"id", "e-" + std::to_string(n)}, {"organization_id", "org-1"}, {"team_id", kTeam},
                        {"subject", subject}, {"ai_labels", json::array()}, {"processing_status", "completed"},
                        {"received_at", "2026-01-0" + std::to_string(n) + "T00:00:00Z"}};
        };
        return {{"accounts", {program_user("mia", "team_admin", kTeam), program_user("max", "member", kTeam)}},
                {"tables",
                 {{"teams", {{{"id", kTeam}, {"organization_id", "org-1"}, {"name", "Sales"}, {"status", "active"}}}},
                  {"organization_app_purchases",
                   {{{"id", "p1"}, {"organization_id", "org-1"}, {"app_id", "smart-inbox"}, {"enabled", true}}}},
                  {"email_labels",
                   {{{"id", "l1"}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"key", "c_bills"}, {"name", "Bills"},
                     {"color", "rose"}, {"enabled", true}, {"sort_order", 1}}}},
                  {"email_messages", {email(1, "Bills of May"), email(2, "bills of June"), email(3, "Hello")}}}}};
    }
};

TEST_F(LabelAiProgram, ManagerSeesTheOverviewAndRelabelsMemberIsRefused) {
    sign_in("mia");
    auto [status, overview] = get("/api/onboarding/labels");
    ASSERT_EQ(status, 200) << overview.dump();
    EXPECT_EQ(overview["synced"], 3);
    EXPECT_EQ(overview["relabelTotal"], 3);
    EXPECT_EQ(overview["untaggedTotal"], 3);
    EXPECT_EQ(overview["sortingEnabled"], true);
    // Newest first: mail 3 leads and mail 1 comes last.
    EXPECT_EQ(overview["sampleSubjects"], json({"Hello", "bills of June", "Bills of May"}));
    EXPECT_EQ(overview["labels"], json({{{"key", "c_bills"}, {"name", "Bills"}, {"color", "rose"}}}));

    auto [relabel_status, step] = send("POST", "/api/onboarding/labels/relabel", {{"offset", 0}});
    ASSERT_EQ(relabel_status, 200) << step.dump();
    // One step covers the three mails. The two bill subjects match whatever their letter case, and
    // "Hello" is processed without being updated.
    EXPECT_EQ(step, (json{{"total", 3}, {"processed", 3}, {"updated", 2}, {"counts", {{"c_bills", 2}}}}));
    // 3 untagged mails minus the 2 just labelled leaves 1, which shows that the step was stored.
    EXPECT_EQ(get("/api/onboarding/labels").second["untaggedTotal"], 1);

    sign_in("max");
    for (auto [method, path] : {std::pair{"GET", "/api/onboarding/labels"}, std::pair{"POST", "/api/onboarding/labels/relabel"}}) {
        // The member sends the same valid body as the manager did, so the 403 comes from the role
        // and not from bad input. Reading the overview is refused as well.
        auto [code, refused] = send(method, path, method == std::string("POST") ? json{{"offset", 0}} : json(nullptr));
        EXPECT_EQ(code, 403) << path;
        EXPECT_EQ(refused["error"], "只读成员不能执行这项 AI 分类操作") << path;
    }
}

}  // namespace
}  // namespace tidepost::labels
