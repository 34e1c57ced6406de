// The real program, headless, against the gateway stand-in program: the
// catalogue page for each team role, and the e-mail guard answering for an
// e-mail another member's label hides before any handler runs.
#include "labels/program_fixture.hpp"

using namespace tidepost;
using nlohmann::json;

namespace {

// Seeds three labels, two e-mails and one account per role, then signs in and compares what the
// HTTP API returns. The fixture's base supplies the sign-in and the GET helper, and the seed
// defined here provides the data. Visibility hangs on one label that only the admin's profile may
// see: it decides which labels a role is offered and whether an e-mail carrying it can be found.
const std::string kPageTeam = "33333333-3333-4333-8333-333333333333";
const std::string kPageHidden = "4c5d6e7f-0000-4000-8000-0123456789ab";
const std::string kPageOpen = "5c5d6e7f-0000-4000-8000-0123456789ab";

class PageProgram : public labels::LabelProgram {
protected:
    // The child label sorts before its parent (1 against 2), so a tree and a flat list give
    // different orders. Label ids are built from the key, which lets the child name its parent as
    // id-c_open.
    json seed() const override {
        auto label = [](std::string key, std::string name, json extra) {
            json r = {{"id", "id-" + key}, {"key", key}, {"name", name}, {"organization_id", "org-1"}, {"team_id", kPageTeam}};
            r.update(extra);
            return r;
        };
        auto email = [](std::string id, json labels) {
            return json{{"id", id}, {"organization_id", "org-1"}, {"team_id", kPageTeam}, {"ai_labels", labels}, {"subject", "s"}};
        };
        using labels::program_user;
        return {{"accounts", {program_user("admin", "team_admin", kPageTeam), program_user("member", "member", kPageTeam),
                              program_user("viewer", "viewer", kPageTeam)}},
                {"tables",
                 {{"email_labels",
                   {label("c_open", "Open", {{"sort_order", 2}}), label("c_kid", "Kid", {{"sort_order", 1}, {"parent_id", "id-c_open"}}),
                    label("c_secret", "Secret", {{"sort_order", 3}, {"visibility", "members"}, {"visible_profile_ids", {"p-admin"}}})}},
                  {"email_messages", {email(kPageHidden, {"c_open", "c_secret"}), email(kPageOpen, {"c_open"})}}}}};
    }
};

// Keeps the order of the answer, so comparing the result checks sorting as well as content.
std::vector<std::string> keys_of(const json& labels) {
    std::vector<std::string> out;
    for (const auto& l : labels) out.push_back(l["key"]);
    return out;
}

TEST_F(PageProgram, TheCatalogueForEachRole) {
    struct Role {
        std::string name;
        bool can_manage, can_act;
        std::vector<std::string> options;
        bool secret_visible;
    };
    // The options column is in tree order: c_open comes before its child c_kid despite the higher
    // sort_order.
    const Role roles[] = {
        {"admin", true, true, {"c_open", "c_kid", "c_secret"}, true},
        {"member", false, true, {"c_open", "c_kid"}, false},
        {"viewer", false, false, {"c_open", "c_kid"}, false},
    };
    for (const auto& role : roles) {
        SCOPED_TRACE(role.name);
        sign_in(role.name);
        auto [status, plain] = get("/api/email-labels");
        ASSERT_EQ(status, 200) << plain.dump();
        EXPECT_EQ(plain.size(), 1u);
        EXPECT_EQ(keys_of(plain["labels"]), role.options);

        // The value decodes to a 1 between two spaces and still selects the management view, so it
        // is trimmed first.
        auto [mstatus, manage] = get("/api/email-labels?manage=%201%20");
        ASSERT_EQ(mstatus, 200) << manage.dump();
        EXPECT_EQ(keys_of(manage["labels"]), (std::vector<std::string>{"c_kid", "c_open", "c_secret"})) << "one flat list";
        // Index 2 is the restricted label. The management list contains it for all three roles,
        // and selfVisible says whether the caller may see it.
        EXPECT_EQ(manage["labels"][2]["selfVisible"], role.secret_visible);
        EXPECT_EQ(manage["canManage"], role.can_manage);
        EXPECT_EQ(manage["canAct"], role.can_act);
        EXPECT_EQ(manage["canManageTenant"], false);
        EXPECT_EQ(manage["currentProfileId"], "p-" + role.name);
        // The list holds just the signed-in user, as owner, whatever the team role is.
        EXPECT_EQ(manage["members"], json::array({{{"id", "p-" + role.name}, {"name", role.name},
                                                   {"email", role.name + "@example.com"}, {"role", "owner"}}}));
        EXPECT_EQ(manage["limits"], json({{"name", 20}, {"description", 500}, {"examples", 2000}, {"total", 100}}));
        EXPECT_EQ(manage["ready"], true);
        EXPECT_EQ(manage["chainName"], "Sales");

        // The text true does not select the management view; the plain options come back.
        EXPECT_EQ(keys_of(get("/api/email-labels?manage=true").second["labels"]), role.options);
    }
}

TEST_F(PageProgram, AHiddenEmailIsMissingBeforeItsHandlerRuns) {
    // The hidden e-mail also carries a label the member can see, so one restricted label is enough
    // to hide it.
    sign_in("member");
    auto [status, body] = get("/api/emails/" + kPageHidden + "/body");
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body, json({{"error", "未找到该邮件"}}));
    // the same route on a visible e-mail reaches its handler, which has no local copy
    auto [open_status, open_body] = get("/api/emails/" + kPageOpen + "/body");
    // Only the guard's own answer is ruled out here; the status is printed on failure but not
    // fixed.
    EXPECT_NE(open_body, json({{"error", "未找到该邮件"}})) << open_status;
}

}  // namespace
