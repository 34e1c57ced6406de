// The kit's job run and e-mail claim over the stand-in's tables, through
// the real bundle and host: a screened e-mail becomes a generic work with
// its link, events and reminders (per space kind), the claim's skips, two
// claims of one e-mail, and how a job is settled (done, skipped, sent to
// another scope, postponed).
#include "works/kit/call.hpp"
#include "works/kit/entries.hpp"

#include "core/util.hpp"
#include "support/api_state.hpp"
#include "support/mail_space.hpp"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include <thread>

namespace tidepost::works::kit {
namespace {

using nlohmann::json;
// One id ties the fixture together: enter, mail and job all write it, so a claim finds its job,
// its e-mail and its team in one scope unless a test overrides it.
const std::string kTeam = "33333333-3333-4333-8333-333333333333";
// The lease holder. job writes this name into locked_by and run passes it to run_job, so the
// settle matches the row; a different name in either place makes the settle change nothing.
const std::string kWorker = "desktop-test";

// Each test calls enter first, because the other helpers need a signed-in world. It then seeds
// mail and job rows, calls run, and reads the gateway's tables back to see what was really
// written.
class WorkClaims : public ::testing::Test {
protected:
    testsupport::SignedInWorld world;

    // Signs in and seeds the matching team row. The space kind is given twice, to the account and
    // to the teams table, and both must agree because personal and team spaces make different
    // works.
    void enter(bool personal) {
        testsupport::log_text();
        testsupport::SpaceSpec space;
        space.personal = personal;
        testsupport::sign_in_to(world, space);
        world.gw.seed("teams", {{{"id", kTeam}, {"organization_id", "org-1"}, {"name", "S"}, {"status", "active"},
                                 {"created_by", "profile-ann"}, {"space_kind", personal ? "personal" : "team"}}});
    }

    // A UTC calendar date counted from the present, so a due date stays ahead of the clock
    // whenever the test runs. The first ten characters of "2026-03-01T08:00:00.000Z" give
    // "2026-03-01".
    static std::string day_after(int days) {
        const auto t = std::chrono::system_clock::now() + std::chrono::hours(24 * days);
        return core::util::iso_millis(t).substr(0, 10);
    }

    // The defaults describe an open e-mail that has been screened and is ready to be claimed. A
    // test passes in extra only what makes its e-mail different.
    json mail(const std::string& id, json extra = json::object()) {
        json m = {{"id", id}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"mailbox_id", "mb-1"},
                  {"subject", "Invoice " + id}, {"received_at", "2026-01-01T00:00:00.000Z"},
                  {"ai_processed_at", "2026-01-01T00:01:00.000Z"}, {"handling_state", "open"}};
        // An override replaces the whole value under its key and is not merged into it. A null is
        // stored as null, which is how a test makes an unscreened e-mail.
        for (auto& [k, v] : extra.items()) m[k] = v;
        world.gw.seed("email_messages", {m});
        return m;
    }

    // Builds the row as it stands after a worker has claimed it: running, on attempt 1 of 5, with
    // the lease held. run_job is called directly here, so no claiming step would set these fields.
    json job(int id, const std::string& email, json extra = json::object()) {
        json j = {{"id", id}, {"job_type", "work_claim"}, {"dedupe_key", "work-claim:" + email},
                  {"organization_id", "org-1"}, {"team_id", kTeam}, {"mailbox_id", "mb-1"},
                  {"email_message_id", email}, {"payload", {{"reason", "screened"}}}, {"status", "running"},
                  {"priority", 5}, {"attempts", 1}, {"max_attempts", 5}, {"locked_by", kWorker},
                  {"available_at", "2026-01-01T00:00:00Z"}};
        for (auto& [k, v] : extra.items()) j[k] = v;
        world.gw.seed("worker_jobs", {j});
        return j;
    }

    // A failed connection becomes an exception, which ends the test there instead of letting it
    // read a result that holds no value.
    account::remote::Remote remote() {
        auto r = account::remote::connect(world.state);
        if (!r) throw std::runtime_error(r.error().message);
        return *r;
    }

    // If the run itself fails, the test is marked failed and a null value comes back. Indexing
    // that null by key yields null again, so the caller's comparisons fail normally instead of
    // crashing.
    json run(const json& j) {
        auto r = run_job(world.state, remote(), j, kWorker);
        if (!r) ADD_FAILURE() << r.error();
        return r ? *r : json();
    }

    // Reads the row again from the gateway, since the json given to run is a copy that a settle
    // does not change. An unknown id gives null.
    json queue_row(int id) {
        for (const auto& r : world.gw.rows("worker_jobs"))
            if (r["id"] == id) return r;
        return nullptr;
    }

    std::vector<json> rows(const std::string& table) { return world.gw.rows(table); }
};

TEST_F(WorkClaims, APersonalEmailBecomesAWorkWithRemindersAtNineInTheSpaceZone) {
    enter(true);
    const auto due = day_after(5);
    // These three fields should reach the work as its title, next step and due time. The title
    // also differs from the default subject "Invoice e1", so the check below shows which one was
    // used.
    mail("e1", {{"ai_work", {{"title", "Pay the invoice"}, {"nextStep", "Wire it"}, {"dueDate", due}}}});
    auto answer = run(job(1, "e1"));
    EXPECT_EQ(answer["outcome"], "completed");
    ASSERT_EQ(rows("works").size(), 1u);
    const auto work = rows("works")[0];
    EXPECT_EQ(work["title"], "Pay the invoice");
    EXPECT_EQ(work["next_step"], "Wire it");
    EXPECT_EQ(work["search_text"], "pay the invoice wire it");  // found by search at once
    EXPECT_EQ(work["status"], "todo");
    EXPECT_TRUE(work["app_id"].is_null());
    EXPECT_TRUE(work["owner_profile_id"].is_null());
    // the end of the due day in Asia/Shanghai
    const auto at = core::util::parse_rfc3339(work["due_at"].get<std::string>());
    ASSERT_TRUE(at);
    // due_at is stored in UTC, so eight hours are added to read it as local time. A due date of
    // 2026-03-06 is stored as 15:59:59 UTC and reads 23:59:59 on that same day.
    EXPECT_EQ(core::util::iso_millis(*at + std::chrono::hours(8)).substr(0, 19), due + "T23:59:59");
    EXPECT_EQ(answer["result"]["workId"], work["id"]);

    ASSERT_EQ(rows("work_emails").size(), 1u);
    EXPECT_EQ(rows("work_emails")[0]["email_id"], "e1");
    std::vector<std::string> kinds;
    for (const auto& e : rows("work_events")) kinds.push_back(e["kind"]);
    // A vector, so the order counts as well as the content: the work is created before the e-mail
    // is added to it.
    EXPECT_EQ(kinds, (std::vector<std::string>{"created", "email_added"}));
    EXPECT_EQ(rows("work_events")[0]["detail"], (json{{"appId", nullptr}, {"matterKey", "email:e1"}}));
    EXPECT_EQ(rows("work_events")[1]["detail"], (json{{"emailId", "e1"}}));

    auto reminders = rows("work_reminders");
    ASSERT_EQ(reminders.size(), 2u);  // a generic work: the day before and the day
    for (const auto& r : reminders) {
        // Nine o'clock at UTC+8 is 01:00 UTC. Cutting 11 characters drops the date and the "T", so
        // one check fits both reminders although their days differ.
        EXPECT_EQ(r["remind_at"].get<std::string>().substr(11), "01:00:00.000Z");
        EXPECT_EQ(r["status"], "pending");
    }
    // (written together: in either order)
    std::set<std::string> keys;
    for (const auto& r : reminders) keys.insert(r["dedupe_key"].get<std::string>());
    const auto id = work["id"].get<std::string>();
    // Both keys carry the same due date and differ only in the last figure, so two reminders of
    // one work never share a key.
    EXPECT_EQ(keys, (std::set<std::string>{fmt::format("work:{}:{}:0", id, due), fmt::format("work:{}:{}:1", id, due)}));

    const auto settled = queue_row(1);
    EXPECT_EQ(settled["status"], "completed");
    EXPECT_TRUE(settled["locked_by"].is_null());
}

// A subject of blanks counts as no subject, so the fixed title is used instead of an empty one.
// Without ai_work there is no due date, and so nothing to remind of.
TEST_F(WorkClaims, WithoutAWorkItemTheSubjectOrANoSubjectTitle) {
    enter(true);
    mail("e1", {{"subject", "  "}});
    run(job(1, "e1"));
    ASSERT_EQ(rows("works").size(), 1u);
    EXPECT_EQ(rows("works")[0]["title"], "（无主题）");
    EXPECT_TRUE(rows("works")[0]["due_at"].is_null());
    EXPECT_TRUE(rows("work_reminders").empty());
}

TEST_F(WorkClaims, SkipsInTheirOrder) {
    enter(true);
    // This e-mail meets two skip conditions at once. The expected reason is not_screened, which
    // shows that screening is checked before the notification flag.
    mail("e-unscreened", {{"ai_processed_at", nullptr}, {"platform_notification", true}});
    mail("e-notice", {{"platform_notification", true}});
    mail("e-gone", {{"deleted_at", "2026-01-02T00:00:00Z"}});
    mail("e-linked");
    // Only the link row exists and no work w-9 is seeded, so the link alone is enough to stop the
    // claim.
    world.gw.seed("work_emails", {{{"email_id", "e-linked"}, {"work_id", "w-9"}, {"organization_id", "org-1"}, {"team_id", kTeam}}});
    struct Case {
        std::string email;
        std::string reason;
    } cases[] = {{"e-missing", "email_missing"}, {"e-gone", "email_missing"}, {"e-unscreened", "not_screened"},
                 {"e-notice", "platform_notification"}, {"e-linked", "already_linked"}};
    int id = 1;
    for (const auto& c : cases) {
        auto answer = run(job(id, c.email));
        EXPECT_EQ(answer["outcome"], "skipped") << c.email;
        EXPECT_EQ(answer["reason"], c.reason) << c.email;
        // "skipped" is the answer of the run, not a queue status. The row ends as completed, so a
        // skipped job is not taken again.
        EXPECT_EQ(queue_row(id)["status"], "completed") << c.email;
        ++id;
    }
    EXPECT_TRUE(rows("works").empty());
}

TEST_F(WorkClaims, ATeamWorkTakesLevelEnforcementAndTheFirstMatchingActiveRulesAssignee) {
    enter(false);
    const std::string bo = "b0b0b0b0-0000-4000-8000-000000000001", cy = "c0c0c0c0-0000-4000-8000-000000000002";
    world.gw.seed("team_members", {{{"team_id", kTeam}, {"profile_id", bo}, {"status", "inactive"}},
                                   {{"team_id", kTeam}, {"profile_id", cy}, {"status", "active"}}});
    // Every rule matches the label "bills", which both e-mails carry. Rules therefore differ only
    // in priority, creation time, assignee and the enabled flag.
    auto rule = [&](const char* name, int priority, const char* created, const std::string& who, bool enabled = true) {
        return json{{"id", core::util::new_id()}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"name", name},
                    {"enabled", enabled}, {"priority", priority}, {"label_keys", {"bills"}}, {"app_ids", json::array()},
                    {"assignee_profile_id", who}, {"created_at", created}};
    };
    // Seeded out of order on purpose of the check: by priority, then age, the order is off,
    // inactive, later, last. The first is disabled, the second names a member who is not active,
    // so "later" gives its assignee; "last" is not reached.
    world.gw.seed("team_work_assign_rules", {rule("later", 1, "2026-01-03T00:00:00Z", cy),
                                             rule("off", 0, "2026-01-01T00:00:00Z", cy, false),
                                             rule("inactive", 1, "2026-01-02T00:00:00Z", bo),
                                             rule("last", 9, "2026-01-01T00:00:00Z", bo)});
    mail("e1", {{"importance", "urgent"}, {"ai_enforcement", "fine"}, {"action_type", "reply_required"},
                {"ai_labels", {"bills"}}, {"ai_work", {{"title", "ignored in a team"}}}});
    // The label matches the same rules as in e1, so the empty owner further down comes from the
    // action type and not from a lack of rules.
    mail("e2", {{"importance", "medium"}, {"ai_enforcement", "other"}, {"action_type", "fyi"}, {"ai_labels", {"bills"}}});
    EXPECT_EQ(run(job(1, "e1"))["outcome"], "completed");
    EXPECT_EQ(run(job(2, "e2"))["outcome"], "completed");
    auto works = rows("works");
    ASSERT_EQ(works.size(), 2u);
    // The title comes from the subject: a team space does not use the title in ai_work, unlike the
    // personal space in the first test.
    EXPECT_EQ(works[0]["title"], "Invoice e1");
    EXPECT_EQ(works[0]["level"], "P0");
    EXPECT_EQ(works[0]["enforcement"], "fine");
    EXPECT_EQ(works[0]["owner_profile_id"], cy);  // "inactive" came first but its assignee left
    EXPECT_EQ(works[1]["level"], "P2");
    // "other" is not kept as an enforcement value but stored as null, while "fine" above is copied
    // as it is.
    EXPECT_TRUE(works[1]["enforcement"].is_null());
    EXPECT_TRUE(works[1]["owner_profile_id"].is_null());  // no reply or action needed
    EXPECT_NE(testsupport::log_text().find("群通知桌面端不发"), std::string::npos);
}

TEST_F(WorkClaims, TwoClaimsOfOneEmailMakeOneWork) {
    enter(true);
    mail("e1");
    // Sized before the threads start, so each thread writes its own slot and the vector never
    // moves. That is why no lock is needed.
    std::vector<json> answers(2);
    {
        std::vector<std::thread> claims;
        for (int i = 0; i < 2; ++i)
            claims.emplace_back([&, i] {
                // The bundle's claimEmail is called directly, with a separate host for each
                // thread. No queue row or lease is involved, so nothing but the claim itself can
                // keep the two apart.
                auto r = call(Host(world.state, remote().credentials(), program_services()), "claimEmail", {json("e1"), json::object()});
                answers[i] = r ? *r : json(r.error());
            });
        // Both threads must have ended before the answers and tables are read.
        for (auto& t : claims) t.join();
    }
    EXPECT_EQ(rows("works").size(), 1u);
    EXPECT_EQ(rows("work_emails").size(), 1u);
    // Either thread may win, so the order is left out. A multiset still keeps duplicates, so two
    // "created/" answers would be seen.
    std::multiset<std::string> actions;
    for (const auto& a : answers) actions.insert(a.value("action", "?") + "/" + a.value("reason", ""));
    EXPECT_EQ(actions, (std::multiset<std::string>{"created/", "skipped/already_linked"}));
    EXPECT_EQ(rows("work_events").size(), 2u) << "the loser's events go with its work";
}

// A claim cut short by a failing write is retried by its job: the retry
// ends with the whole work (its timeline and reminders), once.
TEST_F(WorkClaims, ARetryAfterAFailedWriteLeavesTheWholeWork) {
    struct Case {
        const char* table;
        const char* fails;
    };
    enter(true);
    for (const Case c : {Case{"work_events", "the events"}, Case{"work_emails", "the link"},
                         Case{"work_reminders", "the reminders"}}) {
        SCOPED_TRACE(c.fails);
        // Each round reuses e-mail e1 and job ids 1 and 2, so rows left from the round before
        // would be counted in this one.
        for (const char* table : {"works", "work_events", "work_emails", "work_reminders", "worker_jobs", "email_messages"})
            world.gw.update(table, [](std::vector<json>& rows) { rows.clear(); });
        mail("e1", {{"ai_work", {{"title", "Pay"}, {"dueDate", day_after(5)}}}});
        // Only the first POST to the table fails. The second run can then write everything, and
        // whatever the first run left behind is what it has to cope with.
        world.gw.inject({.method = "POST", .path = world.gw.table_path(c.table), .times = 1,
                         .answer = testsupport::Answer::json({{"message", "upstream timed out"}}, 504)});
        EXPECT_EQ(run(job(1, "e1"))["outcome"], "requeued");
        // A second row with attempts 2 plays the retry. Its answer is not checked here; the queue
        // row at the end of the round shows that it completed.
        run(job(2, "e1", {{"attempts", 2}, {"dedupe_key", "retry"}}));

        ASSERT_EQ(rows("works").size(), 1u);
        const auto work = rows("works")[0]["id"];
        ASSERT_EQ(rows("work_emails").size(), 1u);
        EXPECT_EQ(rows("work_emails")[0]["work_id"], work);
        std::vector<std::string> kinds;
        for (const auto& e : rows("work_events")) {
            EXPECT_EQ(e["work_id"], work);
            kinds.push_back(e["kind"]);
        }
        // Comparing the full list catches both a timeline left short by the failure and a second
        // "created" added by the retry.
        EXPECT_EQ(kinds, (std::vector<std::string>{"created", "email_added"}));
        const auto reminders = rows("work_reminders");
        EXPECT_EQ(reminders.size(), 2u);
        for (const auto& r : reminders) EXPECT_EQ(r["work_id"], work);
        EXPECT_EQ(queue_row(2)["status"], "completed");
    }
}

TEST_F(WorkClaims, SettlingByWhatTheJobFinds) {
    enter(false);
    const std::string other = "77777777-7777-4777-8777-777777777777";
    // The job below still names the team and mailbox the e-mail had before. The run compares them
    // with this row and hands the job over to the new scope, instead of making a work in the old
    // one.
    mail("e-moved", {{"team_id", other}, {"mailbox_id", "mb-2"}});
    auto moved = run(job(1, "e-moved"));
    EXPECT_EQ(moved["outcome"], "requeued");
    EXPECT_EQ(queue_row(1)["team_id"], other);
    EXPECT_EQ(queue_row(1)["mailbox_id"], "mb-2");
    EXPECT_EQ(queue_row(1)["status"], "queued");

    auto rule = run(job(2, "e-moved", {{"job_type", "work_rule"}, {"payload", {{"step", "screen"}}}}));
    EXPECT_EQ(rule["outcome"], "requeued");
    const auto later = core::util::parse_rfc3339(queue_row(2)["available_at"].get<std::string>());
    ASSERT_TRUE(later);
    // The outcome is "requeued" as for the moved job, so the time is what tells a postponed job
    // apart. 59 minutes leaves a minute of slack for a wait of an hour.
    EXPECT_GT(*later, std::chrono::system_clock::now() + std::chrono::minutes(59));

    // a settle from a worker that does not hold the lease changes nothing
    auto stray = run(job(3, "e-missing", {{"locked_by", "desktop-other"}}));
    // The answer still tells what the claim found, as there is no such e-mail. Only the row shows
    // that the settle was not applied.
    EXPECT_EQ(stray["outcome"], "skipped");
    EXPECT_EQ(queue_row(3)["status"], "running");
}

TEST_F(WorkClaims, FailuresArePostponedUntilTheLastAttempt) {
    enter(true);
    mail("e1");
    // every write of a work fails
    world.gw.inject({.method = "POST", .path = world.gw.table_path("works"), .times = 0,
                     .answer = testsupport::Answer::json({{"message", "down"}}, 500)});
    // Attempt 2 of 5 leaves room for more, so the job goes back to the queue with a later
    // available_at. The check uses 100 seconds, not 120, to allow for the time the run takes.
    auto first = run(job(1, "e1", {{"attempts", 2}}));
    EXPECT_EQ(first["outcome"], "requeued");
    EXPECT_EQ(queue_row(1)["status"], "queued");
    const auto at = core::util::parse_rfc3339(queue_row(1)["available_at"].get<std::string>());
    ASSERT_TRUE(at);
    EXPECT_GT(*at, std::chrono::system_clock::now() + std::chrono::seconds(100));  // the second retry waits 2 minutes

    // Attempt 5 of 5 is the last, so the same error now ends the job, and the gateway's message is
    // kept in last_error.
    auto last = run(job(2, "e1", {{"attempts", 5}, {"dedupe_key", "other"}}));
    EXPECT_EQ(last["outcome"], "failed");
    EXPECT_EQ(queue_row(2)["status"], "failed");
    EXPECT_NE(queue_row(2)["last_error"].get<std::string>().find("down"), std::string::npos);
}

TEST_F(WorkClaims, TheModelsRateLimitPausesClaims) {
    enter(true);
    mail("e1");
    // The claim reads the teams table, so a rate-limit answer placed there reaches it without any
    // model being called.
    world.gw.inject({.method = "GET", .path = world.gw.table_path("teams"), .times = 0,
                     .answer = testsupport::Answer::json({{"code", "AI_RATE_LIMITED"}, {"message", "AI_RATE_LIMITED"}}, 429)});
    auto answer = run(job(1, "e1"));
    EXPECT_EQ(answer["outcome"], "requeued");
    // The job is put back like after other failures, but the answer also carries a pause. The
    // worker's cycle reads this field and stops taking jobs.
    EXPECT_EQ(answer["pauseClaimsForSeconds"], 60);
    EXPECT_EQ(queue_row(1)["status"], "queued");
}

}  // namespace
}  // namespace tidepost::works::kit
