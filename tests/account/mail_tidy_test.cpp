/*
 * Checks that pausing mail tidy jobs reaches running rows whichever team they belong to and leaves
 * a finished row alone. The test inserts job rows straight into a temporary local database, makes
 * one pause call, then reads the table back in id order and compares state, note and update time
 * with what went in.
 */
#include "account/mail_tidy.hpp"

#include "support/api_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

using namespace tidepost;

namespace {

void add_job(const core::state::AppState& s, const char* id, const char* team, const char* state_text) {
    auto c = s.db.conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("INSERT INTO mail_tidy_jobs (id, team_id, organization_id, profile_id, steps, scope, state, "
                           "created_at, updated_at) VALUES (?1, ?2, 'org', 'p', '[]', '{}', ?3, 't0', 't0')",
                           id, team, state_text));
}

TEST(MailTidyPauseAll, PausesRunningJobsOfEveryTeamWithTheNote) {
    testsupport::TempDir dir;
    auto s = testsupport::make_state(dir.path());
    add_job(s, "a", "team-1", "running");
    add_job(s, "b", "team-2", "running");
    add_job(s, "c", "team-3", "done");
    account::mail_tidy::pause_all(s, "切换了空间，回到原空间后点继续");

    auto c = s.db.conn();
    auto st = c->query("SELECT id, state, note, updated_at FROM mail_tidy_jobs ORDER BY id");
    ASSERT_TRUE(st);
    std::vector<std::tuple<std::string, std::string, std::optional<std::string>, std::string>> rows;
    while (*st->step())
        rows.emplace_back(st->text(0), st->text(1), st->text_opt(2), st->text(3));
    ASSERT_EQ(rows.size(), 3u);
    // Ordering by id puts the running jobs a and b at 0 and 1 and the finished job c at 2.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(std::get<1>(rows[i]), "paused");
        EXPECT_EQ(std::get<2>(rows[i]), std::optional<std::string>("切换了空间，回到原空间后点继续"));
        // Rows go in with 't0', so a different value shows that the pause stamped them.
        EXPECT_NE(std::get<3>(rows[i]), "t0");
    }
    EXPECT_EQ(std::get<1>(rows[2]), "done");
    EXPECT_FALSE(std::get<2>(rows[2]));
    EXPECT_EQ(std::get<3>(rows[2]), "t0");
}

}  // namespace
