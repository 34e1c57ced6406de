// The focus item and the health of the mailbox sync.
#include "inbox/health.hpp"

#include "core/util.hpp"
#include "fixture.hpp"
#include "support/api_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tidepost::inbox::health {
namespace {

using nlohmann::json;
using namespace std::chrono;

// The number of reads is checked beside the result, because a text that was refused and an id that
// was not found both give null.
TEST(Focus, OnlyIdShapedTextsAreLookedUp) {
    testing::World w;
    w.gw.seed("inbox_mail_workflow_feed", {testing::feed_row("0000000a-0000-4000-8000-00000000000a", {{"run_id", "r1"}})});
    EXPECT_EQ(resolve_focus(w.remote, "0000000a-0000-4000-8000-00000000000a").value(),
              json({{"emailId", "0000000a-0000-4000-8000-00000000000a"}, {"runId", "r1"}}));
    // Thirty-six hyphens pass the shape check, so this text is looked up and simply finds no row.
    // That accounts for the second read.
    EXPECT_TRUE(resolve_focus(w.remote, std::string(36, '-')).value().is_null());
    EXPECT_EQ(w.reads("inbox_mail_workflow_feed").size(), 2u);
    // These fail by length, by a letter that is not a hex digit, and by a character of three bytes
    // in UTF-8, which brings the last text to exactly 36 bytes and so gets past a check of length
    // alone.
    for (const std::string& bad : {std::string(35, 'a'), std::string(37, 'a'), std::string(35, 'a') + "g", std::string(33, 'a') + "邮"})
        EXPECT_TRUE(resolve_focus(w.remote, bad).value().is_null()) << bad;
    EXPECT_EQ(w.reads("inbox_mail_workflow_feed").size(), 2u);
}

TEST(SyncHealth, ProblemsOfTheSpacesMailboxes) {
    testsupport::TempDir dir{"inbox-health"};
    auto state = testsupport::make_state(dir.path());
    auto conn = state.db.conn();
    ASSERT_TRUE(conn);
    // The current time is passed in instead of being read from the clock, so the two-hour limit
    // can be tested to the millisecond.
    const auto now = sys_days(2024y / 5 / 1) + hours(12);
    // The parameter is generic so that days, minutes and milliseconds are each subtracted in their
    // own unit without rounding.
    auto ago = [&](auto d) { return core::util::iso_millis(now - d); };
    struct Box { const char* email; const char* status; std::optional<std::string> synced; std::string created; const char* team; };
    // The limit is 7200 seconds: b at exactly that age is still fine, c is late by one
    // millisecond. A mailbox that never synced is judged by its age, so d, ten minutes old, passes
    // and e, three hours old, does not.
    for (const auto& b : std::vector<Box>{{"a-error@x", "error", ago(minutes(1)), ago(days(1)), "team-1"},
                                          {"b-exact@x", "connected", ago(seconds(7200)), ago(days(1)), "team-1"},
                                          {"c-late@x", "connected", ago(milliseconds(7200001)), ago(days(1)), "team-1"},
                                          {"d-new@x", "syncing", std::nullopt, ago(minutes(10)), "team-1"},
                                          {"e-never@x", "connected", std::nullopt, ago(hours(3)), "team-1"},
                                          {"f-date@x", "connected", "2024-05-01", ago(days(1)), "team-1"},
                                          {"g-paused@x", "paused", std::nullopt, ago(days(9)), "team-1"},
                                          {"h-pending@x", "pending", std::nullopt, ago(days(9)), "team-1"},
                                          {"i-other@x", "error", std::nullopt, ago(days(9)), "team-2"}})
        ASSERT_TRUE(conn->execute("INSERT INTO mailbox_connections (id, email, status, last_synced_at, created_at, updated_at, team_id) "
                                  "VALUES (?1, ?1, ?2, ?3, ?4, ?4, ?5)",
                                  b.email, b.status, b.synced, b.created, b.team));
    // No team_id is given here, so the column stays null. The team's check must leave this row
    // out, and the personal check below must find it.
    ASSERT_TRUE(conn->execute("INSERT INTO mailbox_connections (id, email, status, created_at, updated_at) "
                              "VALUES ('z-none@x', 'z-none@x', 'error', ?1, ?1)", ago(days(1))));
    auto scope = testing::team_scope();
    auto h = sync_health(*conn, scope, now);
    ASSERT_TRUE(h) << h.error().text();
    // Rows a to f are counted. The paused and the pending one are not, and i belongs to another
    // team.
    EXPECT_EQ((*h)["mailboxCount"], 6);
    EXPECT_EQ((*h)["ok"], false);
    std::vector<std::pair<std::string, std::string>> problems;
    for (const auto& p : (*h)["problems"]) problems.emplace_back(p["email"], p["reason"]);
    // The error status is reported whatever the last sync time, since a synced a minute ago. It
    // also has its own reason text, while the other three share the one for lateness.
    EXPECT_EQ(problems, (std::vector<std::pair<std::string, std::string>>{{"a-error@x", "同步出错"},
                                                                         {"c-late@x", "超过 2 小时没有同步成功"},
                                                                         {"e-never@x", "超过 2 小时没有同步成功"},
                                                                         {"f-date@x", "超过 2 小时没有同步成功"}}));
    // The third problem is e, which never synced: its time is given as null.
    EXPECT_TRUE((*h)["problems"][2]["lastSyncedAt"].is_null());

    // The personal scope has a team id too, yet no row carries it. The mailboxes are chosen by
    // having no team, not by comparing this id.
    scope.personal = true;
    scope.team_id = "personal-1";
    auto personal = sync_health(*conn, scope, now).value();
    EXPECT_EQ(personal["mailboxCount"], 1);  // the row of no team
    EXPECT_EQ(personal["problems"][0]["mailboxId"], "z-none@x");
}

}  // namespace
}  // namespace tidepost::inbox::health
