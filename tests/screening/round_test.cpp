// Screening rounds over the stand-in's shared queue: which jobs are due,
// the intake of new e-mails, the lease, the outcomes of one job, and whole
// rounds on one or two computers.
#include "screening/round.hpp"

#include "screening/queue.hpp"
#include "screening/world.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace tidepost::screening::round {
namespace {

using nlohmann::json;
using testing::World;
using namespace std::chrono_literals;

std::string at(std::chrono::system_clock::time_point t) { return core::util::iso_millis(t); }

TEST(Due, BoundariesAndStates) {
    testsupport::log_text();
    // Whole milliseconds, so that the times written below are exactly the limits.
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // Some rows are incomplete on purpose. A missing "attempts" reads as 0, an unreadable or
    // missing available_at makes a pending job due at once, and an id that is not a number reads
    // as 0.
    const std::vector<json> rows = {
        {{"id", 1}, {"email_message_id", "p20"}, {"status", "pending"}, {"attempts", 1}, {"available_at", at(now + 20s)}},
        {{"id", 2}, {"email_message_id", "p40"}, {"status", "pending"}, {"available_at", at(now + 40s)}},
        {{"id", 3}, {"email_message_id", "pnone"}, {"status", "pending"}, {"available_at", "not a time"}},
        {{"id", 4}, {"email_message_id", "l600"}, {"status", "processing"}, {"started_at", at(now - 600s)}},
        {{"id", 10}, {"email_message_id", "l600+1"}, {"status", "processing"}, {"started_at", at(now - 600s - 1ms)}},
        {{"id", 11}, {"email_message_id", "p30"}, {"status", "pending"}, {"available_at", at(now + 30s)}},
        {{"id", 12}, {"email_message_id", "p30+1"}, {"status", "pending"}, {"available_at", at(now + 30s + 1ms)}},
        {{"id", 5}, {"email_message_id", "l601"}, {"status", "processing"}, {"attempts", 2}, {"started_at", at(now - 601s)}},
        {{"id", 6}, {"email_message_id", "lnone"}, {"status", "processing"}},
        {{"id", 7}, {"email_message_id", "done"}, {"status", "completed"}},
        {{"id", 8}, {"email_message_id", "failed"}, {"status", "failed"}},
        {{"id", "x"}, {"email_message_id", "odd"}, {"status", "pending"}},
        {{"id", 9}, {"email_message_id", "p20"}, {"status", "completed"}},  // only the first row of an e-mail counts
    };
    // The result follows the order of this list and not that of the rows, which is why pnone comes
    // before p20 although its row is third. "norow" has no job row and is left out.
    const std::vector<std::string> ids = {"pnone", "p20", "p30", "p30+1", "p40", "l600", "l600+1", "l601",
                                          "lnone", "done", "failed", "odd", "norow"};
    // The time is passed in, so the limits can be hit to the millisecond, however long the test
    // takes.
    const auto due = due_jobs(ids, rows, now);
    // Exactly 30 s ahead is due, a millisecond later is not; a lease exactly
    // 600 s old still holds, a millisecond older has expired.
    const std::vector<Job> want = {{"pnone", 3, 0, false}, {"p20", 1, 1, false}, {"p30", 11, 0, false},
                                   {"l600+1", 10, 0, true}, {"l601", 5, 2, true}, {"odd", 0, 0, false}};
    // The last field of a job is true for the two processing rows: they are taken over from an
    // expired lease, while the pending ones are leased for the first time or again.
    EXPECT_EQ(due, want);
    EXPECT_NE(testsupport::log_text().find("在处理中却没有开始时间，跳过"), std::string::npos)
        << "a processing row without a lease time can never be leased: skipped and logged";
}

TEST(Due, FinalFailures) {
    // These three codes end a job at its first try, since trying again is not expected to help.
    EXPECT_TRUE(is_final("AI_FORBIDDEN", 1));
    EXPECT_TRUE(is_final("mailbox_gone", 1));
    EXPECT_TRUE(is_final("AI_TOKEN_EXHAUSTED", 1));
    // Other codes are final from the third try on. The number includes the try that has just
    // failed.
    EXPECT_TRUE(is_final("AI_TIMEOUT", 3));
    EXPECT_FALSE(is_final("AI_TIMEOUT", 2));
}

class Rounds : public ::testing::Test {
protected:
    World world;
    std::vector<std::string> mailboxes{testing::kMailbox};

    // Creates e-mails without job rows, so a test that uses it alone also exercises the intake.
    // The padded numbers keep the ids in order: m000, m001, m002.
    std::vector<std::string> mails(int n, const std::string& prefix = "m") {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back(fmt::format("{}{:03}", prefix, i));
            world.mail(ids.back());
        }
        return ids;
    }
    // Loads what run_job() needs, so that a test can drive one job without a whole round. It
    // throws because ASSERT macros cannot be used in a function that returns a value.
    records::Round context() {
        auto r = records::Round::load(world.state.gateway, world.remote());
        if (!r) throw std::runtime_error(r.error().message);
        return *r;
    }
    void add_job(const std::string& email, json extra) {
        json row = {{"email_message_id", email}, {"organization_id", testing::kOrg}, {"status", "pending"}, {"attempts", 0}};
        // The extras go over the defaults, while the id is set last, so a caller cannot change it.
        // Counting up from 100 by the number of rows gives each new job its own id, as long as no
        // row is removed.
        row.update(extra);
        row["id"] = static_cast<int>(world.gw.rows("email_ai_jobs").size()) + 100;
        world.gw.seed("email_ai_jobs", {row});
    }
    // Takes the job as the row stands now. A processing row is passed on as expired without a look
    // at its age, so the age has to be arranged by the test.
    Job job_of(const std::string& email) {
        auto r = world.job(email);
        return {email, r["id"].get<std::int64_t>(), r.value("attempts", 0), r["status"] == "processing"};
    }
};

TEST_F(Rounds, AppSwitchedOffMarksNewMailIgnored) {
    world.gw.update("organization_app_purchases", [](std::vector<json>& rows) { rows.clear(); });
    mails(3);
    // rows[2] is m002, the third e-mail created. Its processing time marks it as screened before,
    // which must protect it from being ignored.
    world.gw.update("email_messages", [](std::vector<json>& rows) { rows[2]["ai_processed_at"] = "2025-01-01T00:00:00.000Z"; });
    EXPECT_FALSE(run(world.state, mailboxes));
    EXPECT_TRUE(world.gw.rows("email_ai_jobs").empty());
    EXPECT_EQ(world.email("m000")["processing_status"], "ignored");
    EXPECT_EQ(world.email("m001")["processing_status"], "ignored");
    EXPECT_EQ(world.email("m002")["processing_status"], "pending") << "screened once before: left as it is";
    EXPECT_TRUE(world.ai.calls().empty());
}

TEST_F(Rounds, NothingWithoutMailboxesOrWithoutAGateway) {
    mails(1);
    // Emptied after the setup, so the count at the end covers just the two rounds below.
    world.gw.clear_log();
    EXPECT_FALSE(run(world.state, {}));
    // Works on a copy, so resetting the pointer leaves the gateway of world.state in place.
    auto no_gateway = world.state;
    no_gateway.gateway.reset();
    EXPECT_FALSE(run(no_gateway, mailboxes));
    EXPECT_EQ(world.gw.log_for(world.gw.table_path("email_messages")).size(), 0u);
}

TEST_F(Rounds, NewMailIsQueuedAndScreenedInTheSameRound) {
    mails(3);
    EXPECT_FALSE(run(world.state, mailboxes)) << "no backlog";
    for (auto id : {"m000", "m001", "m002"}) {
        EXPECT_EQ(world.job(id)["status"], "completed") << id;
        EXPECT_EQ(world.job(id)["attempts"], 1);
        EXPECT_EQ(world.email(id)["processing_status"], "completed");
    }
    EXPECT_EQ(world.ai.calls().size(), 3u);
    // The line break is part of the search: it proves that the line ends here, without the remark
    // about a backlog that a full round adds.
    EXPECT_NE(testsupport::log_text().find("[AI] 初筛完成 3 封\n"), std::string::npos);
    EXPECT_FALSE(run(world.state, mailboxes));
    EXPECT_EQ(world.ai.calls().size(), 3u) << "nothing screened twice";
}

TEST_F(Rounds, TwentyJobsARoundOnFourThreadsAndTheBacklogRunsOn) {
    mails(25);
    // Without a delay the calls could finish one after another, and the lower bound on parallel
    // calls below would fail by chance.
    world.ai.set_delay(50ms);
    EXPECT_TRUE(run(world.state, mailboxes));
    EXPECT_EQ(world.ai.calls().size(), 20u);
    EXPECT_LE(world.ai.most_in_flight(), 4u);
    // Proves that calls overlap at all. Asking for exactly four would depend on how the threads
    // happen to be scheduled.
    EXPECT_GE(world.ai.most_in_flight(), 2u);
    EXPECT_NE(testsupport::log_text().find("[AI] 初筛完成 20 封，还有积压，马上接着跑"), std::string::npos);
    // The five left over bring the calls from 20 to 25, and the round reports no backlog.
    EXPECT_FALSE(run(world.state, mailboxes));
    EXPECT_EQ(world.ai.calls().size(), 25u);
}

TEST_F(Rounds, ARateLimitPausesTheRoundAndTheJobIsRetried) {
    mails(6);
    // the first call is turned away at once; the others take their time, so
    // the pause is in place before any worker looks for its next job
    world.ai.apply({.delay = 100ms, .rate_limited = 1});
    // Jobs are still pending, yet the round returns false: a pause must not look like a backlog,
    // or the caller would start again at once and meet the same limit.
    EXPECT_FALSE(run(world.state, mailboxes));
    const auto log = testsupport::log_text();
    EXPECT_NE(log.find("[AI] 初筛暂停到下一轮：AI 服务繁忙，请稍后再试"), std::string::npos);
    std::size_t pending = 0;
    for (const auto& j : world.gw.rows("email_ai_jobs")) {
        if (j["status"] != "pending") continue;
        ++pending;
        // Being turned away is not a failure of the e-mail, so no error may be left on its job.
        EXPECT_TRUE(!j.contains("last_error") || j["last_error"].is_null());
    }
    EXPECT_GE(pending, 1u) << "the limited job and the ones not started yet";
    // With four workers, at most four of the six jobs can be under way when the pause comes.
    EXPECT_LT(world.ai.calls().size(), 6u) << "no job started after the pause";
    // Ten rounds are the ceiling, so a job that never finishes fails the checks below and does not
    // hang the test.
    for (int i = 0; i < 10 && !world.gw.select("email_ai_jobs", {{"status.eq", "pending"}}).empty(); ++i)
        run(world.state, mailboxes);
    for (const auto& j : world.gw.rows("email_ai_jobs")) EXPECT_EQ(j["status"], "completed");
    EXPECT_EQ(world.ai.calls().size(), 7u) << "the limited e-mail once more";
}

TEST_F(Rounds, OutcomesOfOneJob) {
    // previous_attempts is the count before this try: 2 makes it the third, and the same time-out
    // that is retried at 0 becomes final.
    const struct {
        const char* name;
        int previous_attempts;
        std::string code;
        std::string job_status, mail_status;
    } cases[] = {
        {"first time-out", 0, "AI_TIMEOUT", "pending", "pending"},
        {"third try", 2, "AI_TIMEOUT", "failed", "failed"},
        {"no credit", 0, "AI_TOKEN_EXHAUSTED", "failed", "failed"},
        {"forbidden", 0, "AI_FORBIDDEN", "failed", "failed"},
    };
    auto round = context();
    int n = 0;
    for (const auto& c : cases) {
        const auto id = fmt::format("o{}", n++);
        world.mail(id);
        add_job(id, {{"attempts", c.previous_attempts}});
        // The code is part of the message, so the text found in the job, the e-mail and the log
        // must come from this very case.
        world.ai.push_error(c.code, "坏了：" + c.code, 504);
        const auto before = std::chrono::system_clock::now();
        auto r = run_job(round, world.state, job_of(id));
        // A failed e-mail is an ordinary result, false, and the round may go on. An error is
        // returned for what has to stop the round, such as the rate limit further down.
        ASSERT_TRUE(r) << c.name;
        EXPECT_FALSE(*r) << c.name;
        const auto job = world.job(id);
        EXPECT_EQ(job["status"], c.job_status) << c.name;
        EXPECT_EQ(job["attempts"], c.previous_attempts + 1) << c.name;
        EXPECT_EQ(job["last_error"], "坏了：" + c.code) << c.name;
        auto available = core::util::parse_rfc3339(job["available_at"].get<std::string>());
        // The next try lies at least 59 s after the start of this one. The time is written for
        // final failures too, where the status keeps the job from running.
        EXPECT_GE(*available, before + 59s) << c.name;
        EXPECT_EQ(world.email(id)["processing_status"], c.mail_status) << c.name;
        EXPECT_EQ(world.email(id)["ai_error"], "坏了：" + c.code) << c.name;
        EXPECT_NE(testsupport::log_text().find(fmt::format("[AI] 初筛 {} 失败（第 {} 次）：坏了", id, c.previous_attempts + 1)),
                  std::string::npos)
            << c.name;
    }

    world.mail("rl");
    // One earlier try and an old, recognisable time: both must come back unchanged after the lease
    // is given up.
    add_job("rl", {{"attempts", 1}, {"available_at", "2025-01-01T00:00:00.000Z"}});
    world.ai.push_error("AI_RATE_LIMITED", "慢一点", 429);
    auto limited = run_job(round, world.state, job_of("rl"));
    // This one is an error, unlike the failures above, and that is how a round learns that it has
    // to pause.
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().code, "AI_RATE_LIMITED");
    EXPECT_EQ(world.job("rl")["status"], "pending");
    EXPECT_EQ(world.job("rl")["attempts"], 1) << "a rate-limited lease does not count";
    EXPECT_EQ(world.job("rl")["available_at"], "2025-01-01T00:00:00.000Z");
    EXPECT_EQ(world.email("rl")["processing_status"], "pending");
}

TEST_F(Rounds, TheLeaseGoesToOneComputerOnly) {
    world.mail("a");
    add_job("a", json::object());
    auto round = context();
    auto first = run_job(round, world.state, job_of("a"));
    ASSERT_TRUE(first && *first);
    // What another computer would still hold if it had read the queue before the first lease: no
    // tries and nothing under way.
    Job stale{"a", world.job("a")["id"].get<std::int64_t>(), 0, false};
    // Puts the row back under a fresh lease, as if some computer had just taken it.
    world.gw.update("email_ai_jobs", [](std::vector<json>& rows) {
        rows[0]["status"] = "processing";
        rows[0]["started_at"] = core::util::now_iso();
    });
    stale.lease_expired = true;  // read as expired, but renewed meanwhile
    auto second = run_job(round, world.state, stale);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    // The one call belongs to the first job. The lease is tried before the AI is asked, so losing
    // it costs no second screening.
    EXPECT_EQ(world.ai.calls().size(), 1u);
}

// This desktop's screening outlives its lease; another desktop takes the
// job over and is still screening when this one's failure comes back. The
// failure belongs to a lease that no longer holds: the other desktop's
// lease, and then its outcome, stand.
TEST_F(Rounds, ALeaseTakenOverByAnotherDesktopKeepsThatDesktopsOutcome) {
    testing::Desktop other(world);
    world.mail("h");
    // The other desktop needs its own local text of the e-mail, since both of them screen it.
    world.local("h", "正文", other.state);
    add_job("h", json::object());
    const auto round = context();
    auto other_remote = account::remote::connect(other.state);
    ASSERT_TRUE(other_remote);
    auto other_round = records::Round::load(other.state.gateway, *other_remote);
    ASSERT_TRUE(other_round);
    const auto screening = world.gw.workflow_path("morvane-email-screening");
    // Stops this desktop in the middle of its screening, after it has taken the lease and raised
    // the tries to 1.
    world.gw.inject(testsupport::Fault::held(screening));
    std::expected<bool, api::http::ApiError> mine, theirs;
    std::thread here([&] { mine = run_job(round, world.state, job_of("h")); });
    ASSERT_TRUE(world.gw.wait_held(1));
    // Moves the start 601 s back, one second past the limit, in place of waiting ten minutes.
    world.gw.update("email_ai_jobs", [](std::vector<json>& rows) {
        rows[0]["started_at"] = at(std::chrono::system_clock::now() - 601s);  // this lease has run out
    });
    world.gw.inject(testsupport::Fault::held(screening));
    // The job as the other desktop would read it now: one try made and the lease expired. Taking
    // it over raises the tries to 2, which is checked before anything is released.
    std::thread there([&] { theirs = run_job(*other_round, other.state, {"h", world.job("h")["id"].get<std::int64_t>(), 1, true}); });
    ASSERT_TRUE(world.gw.wait_held(2));
    const auto taken_over = world.job("h");
    ASSERT_EQ(taken_over["attempts"], 2);

    // Both screenings are held and no answer has been used yet, so the single error goes to
    // whichever is released first. The other then gets a normal answer.
    world.ai.push_error("AI_TIMEOUT", "超时", 504);
    world.gw.release(1);  // this desktop's screening answers first: a failure
    here.join();
    ASSERT_TRUE(mine);
    EXPECT_FALSE(*mine);
    // Compares the whole row, so a late write to any column would be noticed, be it status, tries,
    // error or times.
    EXPECT_EQ(world.job("h"), taken_over) << "the other desktop's lease stands";
    EXPECT_TRUE(world.email("h")["ai_error"].is_null());

    // Now the other desktop's screening answers, and its lease still holds, so its outcome is
    // saved.
    world.gw.release();
    there.join();
    ASSERT_TRUE(theirs);
    EXPECT_TRUE(*theirs);
    EXPECT_EQ(world.job("h")["status"], "completed");
    EXPECT_TRUE(world.job("h")["last_error"].is_null());
    EXPECT_EQ(world.email("h")["processing_status"], "completed");
}

TEST_F(Rounds, ARequeueDuringTheScreeningIsNotOverwritten) {
    world.mail("q");
    add_job("q", json::object());
    auto round = context();
    world.gw.inject(testsupport::Fault::held(world.gw.workflow_path("morvane-email-screening")));
    // Prepared before the worker starts, so the held screening ends in a failure once it is
    // released.
    world.ai.push_error("AI_TIMEOUT", "超时", 504);
    std::expected<bool, api::http::ApiError> outcome;
    std::thread worker([&] { outcome = run_job(round, world.state, job_of("q")); });
    ASSERT_TRUE(world.gw.wait_held(1));
    // Falls between the lease and its outcome: the job goes back to pending with 0 tries while the
    // old screening is still out. The late failure would otherwise add its error to a job that has
    // just been reset.
    ASSERT_TRUE(queue::requeue(world.state, world.remote(), {"q"}, "重新初筛", std::nullopt, {}));
    world.gw.release();
    worker.join();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(world.job("q")["status"], "pending");
    EXPECT_EQ(world.job("q")["attempts"], 0) << "the reset stands";
    EXPECT_TRUE(world.job("q")["last_error"].is_null());
    EXPECT_EQ(world.email("q")["processing_status"], "pending");
    EXPECT_TRUE(world.email("q")["ai_error"].is_null());
}

TEST_F(Rounds, ARequeueDuringASuccessfulScreeningGetsItsSecondAiCall) {
    world.mail("r");
    add_job("r", json::object());
    auto round = context();
    world.gw.inject(testsupport::Fault::held(world.gw.workflow_path("morvane-email-screening")));
    std::expected<bool, api::http::ApiError> outcome;
    std::thread worker([&] { outcome = run_job(round, world.state, job_of("r")); });
    ASSERT_TRUE(world.gw.wait_held(1));
    // The same moment as in the test before, but this screening succeeds. Its result must not mark
    // the job as completed, or the requested second screening would never take place.
    ASSERT_TRUE(queue::requeue(world.state, world.remote(), {"r"}, "重新初筛", std::nullopt, {}));
    world.gw.release();
    worker.join();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome) << "the lease completed nothing: the job was requeued";
    EXPECT_EQ(world.job("r")["status"], "pending");
    EXPECT_EQ(world.email("r")["processing_status"], "pending") << "the save's \"completed\" does not hide the requeue";
    EXPECT_EQ(world.ai.calls().size(), 1u);

    // An ordinary round finds the requeued job without further help, because both the job and the
    // e-mail are pending again.
    EXPECT_FALSE(run(world.state, mailboxes));
    EXPECT_EQ(world.ai.calls().size(), 2u) << "the re-screen runs";
    EXPECT_EQ(world.job("r")["status"], "completed");
    EXPECT_EQ(world.email("r")["processing_status"], "completed");
}

TEST_F(Rounds, ExpiredLeasesOfAStoppedComputerAreTakenOver) {
    // A computer that stopped mid-round left these leases behind.
    mails(2, "k");
    const auto now = std::chrono::system_clock::now();
    // Two leases on either side of the 600 s limit: 601 s has run out, 300 s has not.
    add_job("k000", {{"status", "processing"}, {"attempts", 1}, {"started_at", at(now - 601s)}});
    add_job("k001", {{"status", "processing"}, {"attempts", 1}, {"started_at", at(now - 300s)}});
    // A job under a valid lease is no backlog for this computer, so the round returns false
    // although k001 is unfinished.
    EXPECT_FALSE(run(world.state, mailboxes));
    EXPECT_EQ(world.job("k000")["status"], "completed");
    EXPECT_EQ(world.job("k000")["attempts"], 2) << "the take-over counts as a try";
    EXPECT_EQ(world.job("k001")["status"], "processing") << "not expired yet";
    EXPECT_EQ(world.ai.calls().size(), 1u);
}

TEST_F(Rounds, TwoComputersShareTheQueueAndScreenEachEmailOnce) {
    testing::Desktop other(world);
    const auto ids = mails(60, "s");
    // Either desktop may get any of the e-mails, so the second one needs the text of all 60.
    for (const auto& id : ids) world.local(id, "正文", other.state);
    // Keeps jobs leased for a while, so that the two computers really compete for the queue.
    world.ai.set_delay(20ms);
    // A false from run() is not enough to stop, because the other computer may still hold jobs.
    // Each side goes on until no e-mail is pending, with 20 rounds as the limit.
    auto drive = [&](const core::state::AppState& s) {
        for (int i = 0; i < 20; ++i)
            if (!run(s, mailboxes) && world.gw.select("email_messages", {{"processing_status.eq", "pending"}}).empty()) return;
    };
    std::thread a([&] { drive(world.state); });
    std::thread b([&] { drive(other.state); });
    a.join();
    b.join();
    std::map<std::string, int> per_email;
    // Counts calls by e-mail id. 60 entries of 1 each mean that none was left out and none was
    // screened twice.
    for (const auto& call : world.ai.calls()) ++per_email[call["resource"]["id"].get<std::string>()];
    EXPECT_EQ(per_email.size(), ids.size());
    for (const auto& [id, n] : per_email) EXPECT_EQ(n, 1) << id;
    for (const auto& id : ids) EXPECT_EQ(world.job(id)["status"], "completed") << id;
    // Four threads on each of the two computers.
    EXPECT_LE(world.ai.most_in_flight(), 8u);
}

TEST_F(Rounds, ThreeHundredMessagesInAFewRounds) {
    const auto ids = mails(300, "t");
    int rounds = 0;
    std::size_t most_per_round = 0, before = 0;
    // The limit ends the loop if the queue never empties, and the checks below then fail.
    while (rounds < 40) {
        const bool more = run(world.state, mailboxes);
        ++rounds;
        const auto now = world.ai.calls().size();
        // The calls are counted over the whole test, so the difference to the last total gives
        // those of this round.
        most_per_round = std::max(most_per_round, now - before);
        before = now;
        if (!more && world.gw.select("email_messages", {{"processing_status.eq", "pending"}}).empty()) break;
    }
    EXPECT_EQ(world.ai.calls().size(), 300u);
    EXPECT_LE(most_per_round, 20u);
    // 300 e-mails at 20 a round need 15 rounds. One more is allowed, for a last round that finds
    // nothing left.
    EXPECT_LE(rounds, 16);
    EXPECT_LE(world.ai.most_in_flight(), 4u);
    for (const auto& id : ids) EXPECT_EQ(world.email(id)["processing_status"], "completed") << id;
}

}  // namespace
}  // namespace tidepost::screening::round
