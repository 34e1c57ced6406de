// The onboarding checklist in its three variants, counted on the gateway
// stand-in's tables.
#include "account/onboarding.hpp"

#include "account/shell.hpp"
#include "server/session.hpp"
#include "support/accounts.hpp"
#include "support/api_state.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

using namespace tidepost;
using nlohmann::json;
namespace ts = tidepost::testsupport;

namespace {

// Tests start signed in with the personal space active. A test seeds gateway rows through add(),
// switches space with enter() if it needs a team, and only then calls status(), which counts what
// is there at that moment.
class Onboarding : public ::testing::Test, public ts::AliceWorld {
protected:

    // Rows as the server keeps them: every one with its own id.
    void add(const std::string& table, std::vector<json> rows) {
        // The id is the table name plus a counter shared by the tables: a mailbox followed by a
        // label gives mailbox_connections-1 and email_labels-2. Rows from repeated calls therefore
        // never share an id.
        for (auto& r : rows) r["id"] = table + "-" + std::to_string(++ids);
        gw.seed(table, std::move(rows));
    }
    int ids = 0;

    // Switches space by saving its id as the remembered one, so it has to come before the call
    // under test.
    void enter(const char* space) { account::shell::save_active_space_id(st.db, std::string(space)); }

    void mailbox(const char* team, const char* org, const char* status) {
        add("mailbox_connections", {{{"organization_id", org}, {"team_id", team}, {"status", status}}});
    }
    void label(const char* team, const char* org, bool enabled = true) {
        add("email_labels", {{{"organization_id", org}, {"team_id", team}, {"enabled", enabled}}});
    }

    // A failed call is recorded as a test failure and yields a null json, so the missing answer is
    // not read.
    json status() {
        auto r = account::onboarding::status(st);
        EXPECT_TRUE(r) << r.error().message;
        return r ? r->as_json()->value : json();
    }
    // Keeps the order of the checklist, so comparing the result pins the order of the steps as
    // well as their presence.
    static std::vector<std::string> keys(const json& checklist) {
        std::vector<std::string> out;
        for (const auto& s : checklist["steps"]) out.push_back(s["key"]);
        return out;
    }
    // A key that is not listed also reads as false, so a false result alone does not prove that
    // the step exists; keys() shows that.
    static bool done(const json& checklist, const char* key) {
        for (const auto& s : checklist["steps"])
            if (s["key"] == key) return s["done"];
        return false;
    }
};

// A pending mailbox does not count as connected. Both required steps stay open although an enabled
// label exists, which gives 0 of 2 with the mailbox next.
TEST_F(Onboarding, PersonalSpaceWithOnlyAPendingMailbox) {
    mailbox(ts::kPersonalA, "org-a", "pending");
    label(ts::kPersonalA, "org-a");
    auto s = status();
    const auto& c = s["status"];
    EXPECT_EQ(keys(c), (std::vector<std::string>{"mailbox", "labels", "notifications"}));
    EXPECT_EQ(c["steps"][0], json({{"key", "mailbox"}, {"href", "/mailboxes"}, {"done", false}, {"optional", false}}));
    EXPECT_FALSE(done(c, "labels"));  // labels count only with a connected mailbox
    EXPECT_EQ(c["requiredDone"], 0);
    EXPECT_EQ(c["requiredTotal"], 2);
    EXPECT_EQ(c["complete"], false);
    EXPECT_EQ(s["progress"], json({{"done", 0}, {"next", "mailbox"}, {"total", 2}}));
    EXPECT_EQ(c["facts"]["members"], 1);
    // The fact holds the plain number of enabled labels, 1 here, even while the labels step stays
    // open.
    EXPECT_EQ(c["facts"]["labels"], 1);

    // The key has to be absent in a personal space, not zero; the facts of a team space do carry
    // it.
    EXPECT_FALSE(c["facts"].contains("claimed"));
}

// A mailbox in the error state still satisfies the mailbox step and is counted twice in the facts,
// once under mailboxes and once under mailboxErrors.
TEST_F(Onboarding, PersonalSpaceCompleteWithoutTheOptionalStep) {
    mailbox(ts::kPersonalA, "org-a", "error");
    label(ts::kPersonalA, "org-a");
    // A disabled label is left out, so the three label rows of this test give a count of 1.
    label(ts::kPersonalA, "org-a", false);
    label(ts::kTeamA1, "org-a");  // another space's label does not count
    // Synced takes the rows without a deletion date whatever their processing status, 2 of these
    // 3. Analyzed also needs the completed status, which leaves 1.
    add("email_messages", {{{"organization_id", "org-a"}, {"team_id", ts::kPersonalA}, {"deleted_at", nullptr},
                                {"processing_status", "completed"}},
                               {{"organization_id", "org-a"}, {"team_id", ts::kPersonalA}, {"deleted_at", nullptr},
                                {"processing_status", "pending"}},
                               {{"organization_id", "org-a"}, {"team_id", ts::kPersonalA}, {"deleted_at", "2024-01-01"},
                                {"processing_status", "completed"}}});
    auto s = status();
    const auto& c = s["status"];
    EXPECT_EQ(c["complete"], true);
    // Progress turns null as soon as the required steps are done, even with the optional
    // notifications step still open.
    EXPECT_EQ(s["progress"], nullptr);
    EXPECT_FALSE(done(c, "notifications"));
    EXPECT_EQ(c["facts"], json({{"analyzed", 1}, {"imApps", 0}, {"labels", 1}, {"mailboxErrors", 1}, {"mailboxes", 1},
                                {"members", 1}, {"synced", 2}, {"workflows", 0}}));
}

// The removed member does not count, so Alice is alone and the members step stays open. Completion
// does not wait for it.
TEST_F(Onboarding, TeamManagerAloneIsCompleteWithoutMembers) {
    enter(ts::kTeamA1);
    mailbox(ts::kTeamA1, "org-a", "connected");
    label(ts::kTeamA1, "org-a");
    add("team_members", {{{"team_id", ts::kTeamA1}, {"profile_id", "p-alice"}, {"status", "active"}},
                         {{"team_id", ts::kTeamA1}, {"profile_id", "p-gone"}, {"status", "removed"}}});
    // A live message in this very space, so that the synced count of 0 below comes from the kind
    // of space and not from a lack of rows.
    add("email_messages", {{{"organization_id", "org-a"}, {"team_id", ts::kTeamA1}, {"deleted_at", nullptr}}});
    // Two works to do, one of them without an owner, so unassigned has to be 1.
    add("works", {{{"organization_id", "org-a"}, {"team_id", ts::kTeamA1}, {"status", "todo"}, {"owner_profile_id", nullptr}},
                      {{"organization_id", "org-a"}, {"team_id", ts::kTeamA1}, {"status", "todo"}, {"owner_profile_id", "p-x"}}});
    auto s = status();
    const auto& c = s["status"];
    EXPECT_EQ(keys(c), (std::vector<std::string>{"mailbox", "labels", "members"}));
    EXPECT_EQ(c["steps"][0]["href"], "/teams?tab=mailboxes");
    EXPECT_FALSE(done(c, "members"));
    EXPECT_EQ(c["complete"], true);
    EXPECT_EQ(s["progress"], nullptr);
    // A team space shows no personal counts.
    EXPECT_EQ(c["facts"], json({{"analyzed", 0}, {"claimed", 0}, {"imApps", 0}, {"labels", 1}, {"mailboxErrors", 0},
                                {"mailboxes", 1}, {"members", 1}, {"synced", 0}, {"unassigned", 1}, {"workflows", 0}}));
}

// A plain member gets a single required step instead of the setup steps. It closes on an assigned
// event whose actor is the member: the row by p-bob leaves it open, the one by p-alice closes it.
TEST_F(Onboarding, AMemberClaimsWork) {
    enter(ts::kTeamB1);  // Alice is a plain member of Bob's team
    auto c = status()["status"];
    EXPECT_EQ(keys(c), (std::vector<std::string>{"claim"}));
    EXPECT_EQ(c["steps"][0], json({{"key", "claim"}, {"href", "/dashboard"}, {"done", false}, {"optional", false}}));
    EXPECT_EQ(c["requiredTotal"], 1);
    add("work_events", {{{"organization_id", "org-b"}, {"team_id", ts::kTeamB1}, {"kind", "assigned"}, {"actor_id", "p-bob"}}});
    EXPECT_FALSE(done(status()["status"], "claim"));
    add("work_events", {{{"organization_id", "org-b"}, {"team_id", ts::kTeamB1}, {"kind", "assigned"}, {"actor_id", "p-alice"}}});
    auto after = status();
    EXPECT_TRUE(done(after["status"], "claim"));
    EXPECT_EQ(after["progress"], nullptr);
}

TEST_F(Onboarding, AFailedCountIsZeroAndTheAnswerStillComes) {
    mailbox(ts::kPersonalA, "org-a", "connected");
    label(ts::kPersonalA, "org-a");
    // The label row exists, but reading its table is answered with 403. The count falls to 0 and
    // the labels step opens again, while the mailbox count is unaffected, hence 1 of 2.
    gw.inject(ts::Fault{"GET", gw.table_path("email_labels"), 0, {}, false,
                        ts::Answer::json({{"message", "permission denied"}}, 403)});
    auto s = status();
    EXPECT_EQ(s["status"]["facts"]["labels"], 0);
    EXPECT_EQ(s["status"]["facts"]["mailboxes"], 1);
    EXPECT_EQ(s["progress"], json({{"done", 1}, {"next", "labels"}, {"total", 2}}));
    EXPECT_NE(ts::log_text().find("[ONBOARDING] 数 email_labels 失败：没有权限访问这些数据，请重新登录后再试"),
              std::string::npos);
}

// Unlike a single failed count, a missing session fails the whole call, with a code that callers
// can tell apart.
TEST_F(Onboarding, SignedOutGetsTheConnectFailure) {
    st.session->save(std::nullopt);
    auto r = account::onboarding::status(st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 401);
    EXPECT_EQ(r.error().code, std::optional<std::string>("login_required"));
}

// Progress is asked for twice on a complete personal space. Both answers are null, but only one
// audit row may exist afterwards, so repeated shell loads do not pile up records.
TEST_F(Onboarding, CompletionOfAPersonalSpaceIsRecordedOnce) {
    mailbox(ts::kPersonalA, "org-a", "connected");
    label(ts::kPersonalA, "org-a");
    EXPECT_EQ(account::onboarding::shell_progress(st, *account::shell::scope(st)), nullptr);
    EXPECT_EQ(account::onboarding::shell_progress(st, *account::shell::scope(st)), nullptr);
    auto audits = gw.rows("audit_logs");
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0]["action"], "onboarding.completed");
    EXPECT_EQ(audits[0]["resource_type"], "team");
    EXPECT_EQ(audits[0]["resource_id"], ts::kPersonalA);
    EXPECT_EQ(audits[0]["changes"], json::object());

    // A complete team space is never recorded.
    enter(ts::kTeamA1);
    mailbox(ts::kTeamA1, "org-a", "connected");
    label(ts::kTeamA1, "org-a");
    // The cached account may still describe the personal space, so it is dropped before the scope
    // is asked for again. The team is entered once more after that, so its id is in place whatever
    // the clearing removed.
    account::shell::clear_cache(st);
    enter(ts::kTeamA1);
    EXPECT_EQ(account::onboarding::shell_progress(st, *account::shell::scope(st)), nullptr);
    // Still the one row written for the personal space.
    EXPECT_EQ(gw.rows("audit_logs").size(), 1u);
}

// Optional steps stay out of both numbers: a is done, b is skipped although it is open and comes
// earlier, and c is the first open required step. That gives 1 of 2 with c next.
TEST(OnboardingProgress, FromAChecklist) {
    auto c = account::onboarding::finish(json::array({{{"key", "a"}, {"done", true}, {"optional", false}},
                                                  {{"key", "b"}, {"done", false}, {"optional", true}},
                                                  {{"key", "c"}, {"done", false}, {"optional", false}}}),
                                     json::object());
    EXPECT_EQ(account::onboarding::progress_of(c), json({{"done", 1}, {"next", "c"}, {"total", 2}}));
    // A checklist that is incomplete but lacks its counts gives nulls instead of an error.
    EXPECT_EQ(account::onboarding::progress_of(json{{"complete", false}}), json({{"done", nullptr}, {"next", nullptr}, {"total", nullptr}}));
}

}  // namespace
