// The tidy-up's fetch phase against a real Dovecot and the stand-in: a
// relabel-only job registers its fetched mail "ignored" (also after a
// failed registration, while the sync's own pass leaves that mail alone),
// remembers every message in its ledger and counts them into the total;
// a mailbox whose rounds fetch nothing three times in a row is skipped.
#include "tidy/fetch.hpp"

#include "core/util.hpp"
#include "mail/email_registry.hpp"
#include "tidy/ledger.hpp"
#include "tidy/runner.hpp"
#include "tidy/store.hpp"
#include "support/api_state.hpp"
#include "support/dovecot_suite.hpp"
#include "support/mail_world.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace tidepost::tidy::fetch {
namespace {

using nlohmann::json;
namespace ts = testsupport;

// Each test gets a mailbox world on the suite's Dovecot server, calls the runner round by round
// and then compares the job, the local ledger and the gateway's rows.
class TidyFetch : public ts::DovecotSuite {
protected:
    ts::MailWorld world{*server, "tidyfetch"};

    TidyFetch() { ts::log_text(); }

    // Message-IDs are built from the mailbox id and an index that starts at 0, so a second call in
    // one test would repeat the first call's ids.
    void deliver(int n) {
        for (int i = 0; i < n; ++i)
            server->deliver(world.user, "INBOX",
                            ts::sample_message(fmt::format("<tf{}-{}@test>", world.mailbox_id, i), fmt::format("旧邮件 {}", i)));
    }
    // Throws instead of asserting, because GoogleTest's ASSERT macros cannot leave a function that
    // returns a value; the exception fails the test.
    store::Job start(std::vector<std::string> steps) {
        auto job = store::insert_job(world.state, world.remote(), store::NewJob{steps, store::Range{}, 0, 0, 0, std::nullopt});
        if (!job) throw std::runtime_error(job.error().message);
        return *job;
    }
    runner::Ctx ctx(std::chrono::milliseconds budget = std::chrono::seconds(60)) {
        auto bound = mail::sync::bind(world.state);
        if (!bound) throw std::runtime_error(bound.error().message);
        // One callback returns a constant 0 and the one that takes a duration returns at once, so
        // a wait asked for through it costs the test no time.
        runner::Ctx c{world.state, *bound, {}, [] { return std::int64_t{0}; }, [](std::chrono::milliseconds) {}};
        c.fetch_budget = budget;
        return c;
    }
    std::int64_t ledger_rows(const store::Job& job, const std::string& outcome) {
        return world.count(fmt::format("SELECT COUNT(*) FROM mail_tidy_ledger WHERE job_id = '{}' AND step = 'fetch' "
                                       "AND outcome = '{}'",
                                       job.id, outcome));
    }
    std::size_t server_rows(const std::string& status) {
        return world.gw.select("email_messages", {{"processing_status.eq", status}}).size();
    }
};

TEST_F(TidyFetch, ARelabelOnlyJobRegistersItsMailIgnoredEvenAfterAFailedRegistration) {
    deliver(45);
    auto job = start({"relabel"});
    ts::Fault refuse;
    refuse.method = "POST";
    refuse.path = world.gw.table_path("email_messages");
    // The refusal has to outlast the whole loop below; clear_faults lifts it later.
    refuse.times = 0;
    refuse.answer = ts::Answer::json({{"message", "down"}}, 500);
    world.gw.inject(refuse);
    auto c = ctx();
    // Five rounds are an upper bound, so a job stuck in its fetch phase fails the expectation
    // below instead of looping for ever.
    for (int i = 0; i < 5 && job.phase == "fetch"; ++i) {
        auto r = runner::step_page(c, job);
        ASSERT_TRUE(std::holds_alternative<runner::Continue>(r));
        runner::save_progress(c, job);
    }
    EXPECT_EQ(job.phase, "relabel") << "no wait: nothing goes to AI screening";
    EXPECT_EQ(store::counter(job.counters, "fetched"), 45);
    EXPECT_EQ(ledger_rows(job, "stored"), 45) << "every message remembered, none registered yet";
    EXPECT_NE(ts::log_text().find("补收的邮件登记失败"), std::string::npos);

    // The sync's own registration leaves the job's mail alone.
    auto own = mail::email_registry::register_with(world.state, world.mailbox_id, "pending");
    ASSERT_TRUE(own) << own.error().message;
    // Zero shows that this pass skipped the 45 stored messages; otherwise they would have gone up
    // as "pending" and on to AI screening.
    EXPECT_EQ(*own, 0u);

    world.gw.clear_faults();
    // No job is passed in: the messages still to be registered are found from what the failed
    // rounds left behind, and the 45 rows move from "stored" to "registered".
    runner::register_fetched(world.state, c.bound);
    EXPECT_EQ(ledger_rows(job, "registered"), 45);
    EXPECT_EQ(server_rows("ignored"), 45u);
    EXPECT_EQ(server_rows("pending"), 0u) << "a relabel-only job never hands its mail to AI screening";
    // the ledger follows the re-keyed ids
    EXPECT_EQ(world.count(fmt::format("SELECT COUNT(*) FROM mail_tidy_ledger t JOIN email_messages m ON m.id = t.email_id "
                                      "WHERE t.job_id = '{}' AND m.registered = 1",
                                      job.id)),
              45);
}

TEST_F(TidyFetch, AJobThatAlsoGroupsRegistersPendingAndCountsItsMailIntoTheTotal) {
    deliver(30);
    auto job = start({"relabel", "group"});
    auto c = ctx();
    for (int i = 0; i < 5 && job.phase == "fetch"; ++i) {
        ASSERT_TRUE(std::holds_alternative<runner::Continue>(runner::step_page(c, job)));
        runner::save_progress(c, job);
    }
    EXPECT_EQ(job.phase, "wait");
    EXPECT_EQ(server_rows("pending"), 30u);
    EXPECT_EQ(ledger_rows(job, "registered"), 30);
    EXPECT_EQ(store::counter(job.counters, "fetchTaken"), 30);
    EXPECT_EQ(store::counter(job.counters, "fetchPlanned"), 30) << "raised to what was taken";
    EXPECT_FALSE(job.counters.contains("fetchedIds")) << "the ids live in the ledger";

    // once screening is through, the steps begin: the fetched mail is counted among the e-mails in range
    EXPECT_EQ(store::counter(job.counters, "emails"), 0) << "nothing was in range when the job started";
    // Stands in for the AI screening by marking the rows completed on the server, which is what
    // lets the waiting job go on.
    world.gw.update("email_messages", [](std::vector<json>& rows) {
        for (auto& r : rows) r["processing_status"] = "completed", r["handling_state"] = "open", r["state_actor_type"] = "ai";
    });
    ASSERT_TRUE(std::holds_alternative<runner::Continue>(runner::step_page(c, job)));
    EXPECT_EQ(job.phase, "relabel");
    EXPECT_EQ(store::counter(job.counters, "emails"), 30);
    // 30 e-mails times 2 steps.
    EXPECT_EQ(job.total, 60) << "relabelled and grouped";
}

TEST_F(TidyFetch, ThreeRoundsThatFetchNothingSkipTheMailbox) {
    deliver(5);
    auto job = start({"relabel"});
    // Five messages are waiting, but a budget of 0 ms gives a round no time to take one; that is
    // how the empty rounds are made.
    auto c = ctx(std::chrono::milliseconds(0));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(std::holds_alternative<runner::Continue>(runner::step_page(c, job)));
        EXPECT_EQ(job.phase, "fetch") << "round " << i + 1;
        EXPECT_EQ(store::counter(job.counters, "fetchFailed"), 0);
    }
    // The third empty round in a row raises fetchFailed to 1 and ends the phase; the same job and
    // context go through all three so that the rounds add up.
    ASSERT_TRUE(std::holds_alternative<runner::Continue>(runner::step_page(c, job)));
    EXPECT_EQ(store::counter(job.counters, "fetchFailed"), 1);
    EXPECT_EQ(job.phase, "relabel");
    EXPECT_EQ(store::counter(job.counters, "fetched"), 0);
    EXPECT_NE(ts::log_text().find("连续 3 轮没收到邮件，跳过"), std::string::npos);
}

}  // namespace
}  // namespace tidepost::tidy::fetch
