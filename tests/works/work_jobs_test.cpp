// The server job worker: which queue rows are due and in what order they
// are taken, what a claim sends and when it loses, how kit results end or
// continue the cycle, and the two ways a job used to be stuck for good (a
// row without the time its claim compares, a kit run failing on the last
// attempt). The kit is replaced by a runner the test writes; the queue is
// the stand-in's.
#include "works/jobs.hpp"
#include "works/kit/call.hpp"

#include "core/util.hpp"
#include "support/api_state.hpp"
#include "support/signed_in.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tidepost::works::jobs {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;
const std::string kOrg = "org-j";
const std::string kTeam = "6a6a6a6a-0000-4000-8000-000000000001";

// A queued row is due once available_at is reached, a running one only after locked_until has
// passed. no_time is kept apart from no, so that a row which can never be compared is not mistaken
// for one that is just waiting. A status that is not a string gives no instead of an error.
TEST(WorkJobsDue, TableOfStatusesAndTimes) {
    // A fixed moment, so the equal and one-step-off cases are exact. 16:00 at +08:00 is this same
    // 08:00 UTC, which shows that times are compared as instants and not as text.
    const auto now = *core::util::parse_rfc3339("2026-03-01T08:00:00.000000Z");
    struct Case {
        json job;
        Due want;
    } cases[] = {
        {{{"status", "queued"}, {"available_at", "2026-03-01T08:00:00Z"}}, Due::yes},           // equal: due
        {{{"status", "queued"}, {"available_at", "2026-03-01T08:00:01.000Z"}}, Due::no},        // a second ahead
        {{{"status", "queued"}, {"available_at", "2026-03-01T16:00:00.000000+08:00"}}, Due::yes},  // other offset
        {{{"status", "queued"}}, Due::no_time},
        {{{"status", "queued"}, {"available_at", "soon"}}, Due::no_time},
        {{{"status", "running"}, {"locked_until", "2026-03-01T08:00:00.000000Z"}}, Due::no},    // equal: not yet
        {{{"status", "running"}, {"locked_until", "2026-03-01T07:59:59.999Z"}}, Due::yes},
        {{{"status", "running"}, {"locked_until", nullptr}}, Due::no_time},
        {{{"status", "completed"}, {"available_at", "2026-01-01T00:00:00Z"}}, Due::no},
        {{{"status", 3}}, Due::no},
    };
    for (const auto& c : cases) EXPECT_EQ(due(c.job, now), c.want) << c.job.dump();
}

// Higher priority goes first, then the earlier time, then the lower id. Job 8 has no time and
// sorts before job 9 of January 1; "x", 2 and 3 share January 2 and are split by id, where a text
// id comes before the numbers; 4 and 7 follow with priorities 1 and 0.
TEST(WorkJobsOrder, PriorityThenOldestThenLowestId) {
    std::vector<json> jobs = {
        {{"id", 4}, {"priority", 1}, {"available_at", "2026-01-01T00:00:00Z"}},
        {{"id", 3}, {"priority", 5}, {"available_at", "2026-01-02T00:00:00Z"}},
        {{"id", 2}, {"priority", 5}, {"available_at", "2026-01-02T00:00:00Z"}},
        {{"id", 9}, {"priority", 5}, {"available_at", "2026-01-01T00:00:00Z"}},
        {{"id", "x"}, {"priority", 5}, {"available_at", "2026-01-02T00:00:00Z"}},
        {{"id", 8}, {"priority", 5}},
        {{"id", 7}, {"priority", "high"}},  // not an integer: 0
    };
    sort_jobs(jobs);
    std::vector<std::string> order;
    // dump keeps the quotes of a text id, so "x" cannot be confused with a number in the expected
    // list.
    for (const auto& j : jobs) order.push_back(j["id"].dump());
    EXPECT_EQ(order, (std::vector<std::string>{"8", "9", "\"x\"", "2", "3", "4", "7"}));
}

TEST(WorkJobsTime, MicrosecondsAndZ) {
    const auto t = Clock::time_point(std::chrono::microseconds(1'772'352'000'123'456));
    EXPECT_EQ(iso_micros(t), "2026-03-01T08:00:00.123456Z");
}

// A signed-in team member whose desktop screens mail and syncs mailbox mb-1.
class WorkJobs : public ::testing::Test {
protected:
    testsupport::SignedInWorld w;
    // The rows handed to the runner, in order and as they were after the claim. A job whose claim
    // was lost does not appear here.
    std::vector<json> ran;
    // What the runner returns for a job; tests replace it. A json value is a result of the kit,
    // even when its outcome is "failed", while an unexpected string means the kit did not run
    // through. The worker treats the two differently.
    std::function<std::expected<json, std::string>(const json&)> answer = [](const json&) {
        return json{{"outcome", "completed"}};
    };

    void SetUp() override {
        testsupport::log_text();
        w.accounts.add(json{{"email", "jo@example.com"}, {"profileId", "p-jo"}, {"name", "Jo"}, {"code", "123456"},
                            {"desktopScreening", true},
                            {"teams", {{{"id", kTeam}, {"organizationId", kOrg}, {"name", "组"},
                                        {"chainRole", "member"}, {"tenantRole", "member"}}}}});
        w.signed_in_as("jo@example.com");
    }

    static std::string past(int seconds_ago) {
        return core::util::iso_millis(Clock::now() - std::chrono::seconds(seconds_ago));
    }

    // The id also sets the e-mail and the age: job 1 belongs to e1 and became available 599
    // seconds ago, job 2 to e2 and 598. So at equal priority, jobs are due in the order of their
    // ids.
    json job(int id, json extra = json::object()) {
        json j = {{"id", id}, {"job_type", "work_claim"}, {"organization_id", kOrg}, {"team_id", kTeam},
                  {"email_message_id", fmt::format("e{}", id)}, {"payload", json::object()}, {"status", "queued"},
                  {"priority", 5}, {"attempts", 0}, {"max_attempts", 5}, {"available_at", past(600 - id)},
                  {"last_error", nullptr}};
        for (auto& [k, v] : extra.items()) j[k] = v;
        return j;
    }

    // Seeds e-mails from to to, both included, with the ids that job expects. Without its e-mail
    // in a synced mailbox, a job that names one is not taken.
    void mail(int from, int to, const std::string& mailbox = "mb-1") {
        std::vector<json> rows;
        for (int i = from; i <= to; ++i)
            rows.push_back({{"id", fmt::format("e{}", i)}, {"organization_id", kOrg}, {"team_id", kTeam}, {"mailbox_id", mailbox}});
        w.gw.seed("email_messages", rows);
    }

    // Runs one full cycle of the worker for the given mailboxes, with the runner replaced. This
    // runner writes nothing to the queue, so changes to a row come from the worker or from the
    // test.
    void cycle(std::vector<std::string> mailboxes = {"mb-1"}) {
        run_with(w.state, mailboxes, [this](const account::remote::Remote&, const json& j, std::string_view worker) {
            EXPECT_TRUE(std::string(worker).starts_with("desktop-"));
            // Recorded before answer is called, so an answer that looks at ran already counts the
            // job it is answering for.
            ran.push_back(j);
            return answer(j);
        });
    }

    std::vector<std::int64_t> ran_ids() const {
        std::vector<std::int64_t> out;
        for (const auto& j : ran) out.push_back(j["id"].get<std::int64_t>());
        return out;
    }

    json row(int id) {
        for (const auto& r : w.gw.rows("worker_jobs"))
            if (r["id"] == id) return r;
        return nullptr;
    }
};

TEST_F(WorkJobs, ClaimsTheDueJobsOfOwnMailOnlyWithALease) {
    mail(1, 3);
    mail(4, 4, "mb-elsewhere");
    // Only 1 and 5 may run. Job 2 becomes available a minute from now, job 3 is a rule step that
    // this worker does not take, and the e-mail of job 4 lies in a mailbox this desktop does not
    // sync.
    w.gw.seed("worker_jobs", {job(1), job(2, {{"available_at", core::util::iso_millis(Clock::now() + std::chrono::seconds(60))}}),
                              job(3, {{"job_type", "work_rule"}, {"payload", {{"step", "other"}}}}), job(4),
                              job(5, {{"job_type", "work_rule"}, {"payload", {{"kind", "scene"}}}, {"email_message_id", nullptr}})});
    cycle();
    EXPECT_EQ(ran_ids(), (std::vector<std::int64_t>{1, 5}));  // 5: a scene seed without e-mail
    const auto claimed = ran.front();
    EXPECT_EQ(claimed["status"], "running");
    // The claim itself raises attempts from 0 to 1, before the kit runs, so a run that breaks off
    // still counts.
    EXPECT_EQ(claimed["attempts"], 1);
    EXPECT_EQ(claimed["max_attempts"], 5);  // the whole row, not only the candidate columns
    const auto until = core::util::parse_rfc3339(claimed["locked_until"].get<std::string>());
    const auto started = core::util::parse_rfc3339(claimed["started_at"].get<std::string>());
    ASSERT_TRUE(until && started);
    // Exactly 900 seconds, with no slack: both times must be derived from one reading of the
    // clock.
    EXPECT_EQ(*until - *started, std::chrono::seconds(900));
    EXPECT_EQ(claimed["started_at"].get<std::string>().size(), 27u);  // six fractional digits
    EXPECT_TRUE(claimed["last_error"].is_null());
    EXPECT_NE(testsupport::log_text().find("[工作] 后台任务跑完 2 个"), std::string::npos);
}

TEST_F(WorkJobs, NothingWithoutMailboxesOrGateway) {
    mail(1, 1);
    w.gw.seed("worker_jobs", {job(1)});
    cycle({});
    EXPECT_TRUE(ran.empty());
    // The gateway is taken from a clone, so the fixture's own state keeps its gateway and the row
    // can still be checked.
    auto without = w.state.clone();
    without.gateway.reset();
    run_with(without, {"mb-1"}, [this](const account::remote::Remote&, const json& j, std::string_view) {
        ran.push_back(j);
        return json{{"outcome", "completed"}};
    });
    EXPECT_TRUE(ran.empty());
    // Not only was nothing run, nothing was claimed either: a claim would have set the row to
    // running.
    EXPECT_EQ(row(1)["status"], "queued");
}

TEST_F(WorkJobs, TwentyPerCycleAndAPauseEndsIt) {
    mail(1, 25);
    std::vector<json> rows;
    for (int i = 1; i <= 25; ++i) rows.push_back(job(i));
    w.gw.seed("worker_jobs", rows);
    cycle();
    // 25 jobs are due but a cycle takes 20 at most; the other five are left for the next one.
    EXPECT_EQ(ran.size(), 20u);
    EXPECT_EQ(ran_ids().front(), 1);  // oldest first at equal priority

    ran.clear();
    // Puts all rows back to unclaimed, so that only the pause, and not a lack of due jobs, can end
    // the second cycle early.
    w.gw.update("worker_jobs", [](std::vector<json>& all) {
        for (auto& r : all) r["status"] = "queued", r["attempts"] = 0;
    });
    answer = [this](const json&) {
        // The third job asks for the pause. It has run by then and is counted, and the fourth is
        // not started.
        return ran.size() == 3 ? json{{"outcome", "requeued"}, {"pauseClaimsForSeconds", 60}} : json{{"outcome", "completed"}};
    };
    cycle();
    EXPECT_EQ(ran.size(), 3u);
    EXPECT_NE(testsupport::log_text().find("[工作] 模型繁忙，后台任务暂停到下一轮"), std::string::npos);
}

TEST_F(WorkJobs, ALostRaceIsSilentAndTheNextJobIsTried) {
    mail(1, 2);
    w.gw.seed("worker_jobs", {job(1), job(2)});
    // The candidates were read before job 1 ran, so job 2 still looks free to this cycle. Its
    // claim has to notice the change in the table.
    answer = [this](const json& j) {
        // another desktop claims job 2 while job 1 runs
        if (j["id"] == 1)
            w.gw.update("worker_jobs", [](std::vector<json>& all) {
                for (auto& r : all)
                    if (r["id"] == 2) r["status"] = "running", r["attempts"] = 1, r["locked_until"] = "2999-01-01T00:00:00Z";
            });
        // A "failed" outcome is a finished run, so the cycle logs it and goes on to the next job,
        // unlike a failure of the kit itself.
        return json{{"outcome", "failed"}, {"error", "坏了"}};
    };
    // The log text grows over time, so only the part written after this point is searched.
    // Otherwise the check that job 2 is not mentioned could trip over older lines.
    const auto before = testsupport::log_text().size();
    cycle();
    EXPECT_EQ(ran_ids(), (std::vector<std::int64_t>{1}));
    const auto log = testsupport::log_text().substr(before);
    EXPECT_NE(log.find("[工作] 任务 1 失败：坏了"), std::string::npos);
    EXPECT_EQ(log.find("任务 2"), std::string::npos);
    // The count covers jobs that ran, whatever their outcome: the failed job 1 is in it, the lost
    // job 2 is not.
    EXPECT_NE(log.find("[工作] 后台任务跑完 1 个"), std::string::npos);
}

TEST_F(WorkJobs, AnExpiredLeaseIsTakenOverAndMarkedOnlyOverNoError) {
    mail(1, 2);
    // Both leases ended a second ago. Taking such a row over is a normal claim and adds an
    // attempt, 2 to 3 for job 1, but the lease note is written only where last_error is null, so
    // an earlier error stays readable.
    w.gw.seed("worker_jobs", {job(1, {{"status", "running"}, {"attempts", 2}, {"locked_until", past(1)}}),
                              job(2, {{"status", "running"}, {"attempts", 1}, {"locked_until", past(1)}, {"last_error", "earlier"}})});
    cycle();
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0]["last_error"], "Worker lease expired");
    EXPECT_EQ(ran[0]["attempts"], 3);
    EXPECT_EQ(ran[1]["last_error"], "earlier");
}

TEST_F(WorkJobs, RowsWithoutAComparableTimeDoNotStarveTheQueue) {
    mail(1, 30);
    std::vector<json> rows;
    // 25 such rows, more than the 20 a cycle takes, and with priority 9 they sort ahead of job 30.
    // If they used up the cycle's places, job 30 would not be reached in this cycle or a later
    // one.
    for (int i = 1; i <= 25; ++i) rows.push_back(job(i, {{"priority", 9}, {"available_at", nullptr}}));
    rows.push_back(job(30));
    w.gw.seed("worker_jobs", rows);
    cycle();
    EXPECT_EQ(ran_ids(), (std::vector<std::int64_t>{30}));
    EXPECT_NE(testsupport::log_text().find("[工作] 任务 1 没有可比的时间，领不到，跳过"), std::string::npos);
}

TEST_F(WorkJobs, AKitFailureOnTheLastAttemptFailsTheJob) {
    mail(1, 2);
    // Claiming raises these to 5 and 1, with a limit of 5 for both. Job 1 is therefore on its last
    // attempt and job 2 is not.
    w.gw.seed("worker_jobs", {job(1, {{"attempts", 4}}), job(2, {{"attempts", 0}})});
    answer = [](const json&) -> std::expected<json, std::string> { return std::unexpected("脚本炸了"); };
    cycle();
    // the cycle ends at the first kit failure: job 1, on its fifth and last attempt
    EXPECT_EQ(ran_ids(), (std::vector<std::int64_t>{1}));
    // The worker writes this status itself, because a kit that broke off has not settled its job.
    EXPECT_EQ(row(1)["status"], "failed");
    EXPECT_EQ(row(1)["last_error"], "脚本炸了");
    EXPECT_NE(testsupport::log_text().find("[工作] 任务 1 没跑成：脚本炸了"), std::string::npos);

    ran.clear();
    // Job 1 is now failed and no longer due, so the second cycle starts with job 2.
    cycle();
    // job 2 fails below its limit: it keeps its lease and will be due again
    EXPECT_EQ(ran_ids(), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(row(2)["status"], "running");
}

TEST_F(WorkJobs, AKitRunItsDeadlineEndedIsLoggedAsTimedOut) {
    mail(1, 1);
    w.gw.seed("worker_jobs", {job(1)});
    answer = [](const json&) -> std::expected<json, std::string> {
        // A timeout is recognised by its text at the start of the error. The stack line added here
        // checks that more text after it does no harm.
        return std::unexpected(std::string(kit::kTimedOutText) + "\n    at tick (eval_script)");
    };
    const auto before = testsupport::log_text().size();
    cycle();
    const auto log = testsupport::log_text().substr(before);
    EXPECT_NE(log.find("[工作] 任务 1 超时没跑完：Error: interrupted"), std::string::npos) << log;
    // The two log wordings exclude each other: a run ended by its deadline must not also be
    // reported as a general failure.
    EXPECT_EQ(log.find("没跑成"), std::string::npos) << log;
}

// Another desktop claims job 2 and gives it back (queued again, one attempt
// more) while this one runs job 1: the candidate read before is stale, and
// its claim must not take the job a second time.
TEST_F(WorkJobs, AJobClaimedAndReleasedElsewhereMeanwhileIsNotClaimedAgain) {
    mail(1, 2);
    w.gw.seed("worker_jobs", {job(1), job(2)});
    answer = [this](const json& j) -> std::expected<json, std::string> {
        if (j["id"] == 1) {
            w.gw.update("worker_jobs", [](std::vector<json>& rows) {
                for (auto& r : rows)
                    if (r["id"] == 2) r["attempts"] = 1;
            });
        }
        return json{{"outcome", "completed"}};
    };
    cycle();
    EXPECT_EQ(ran_ids(), (std::vector<std::int64_t>{1}));
    // The status is the telling check. A wrong claim from the stale count 0 would also write 1 to
    // attempts, but it would leave the row running.
    EXPECT_EQ(row(2)["status"], "queued");
    EXPECT_EQ(row(2)["attempts"], 1);
}

TEST_F(WorkJobs, ACandidateReadFailureEndsTheCycleWithOneLine) {
    mail(1, 1);
    w.gw.seed("worker_jobs", {job(1)});
    // The first access of the cycle to the queue fails here, before there is any job to blame. The
    // cycle must return normally and log the failure for the whole round, not for a single job.
    w.gw.inject(testsupport::Fault::status(w.gw.table_path("worker_jobs"), 500, json{{"message", "boom"}}));
    const auto before = testsupport::log_text().size();
    cycle();
    EXPECT_TRUE(ran.empty());
    EXPECT_NE(testsupport::log_text().substr(before).find("[工作] 后台任务这一轮没跑成："), std::string::npos);
}

}  // namespace
}  // namespace tidepost::works::jobs
