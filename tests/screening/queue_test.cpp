// The screening queue: adding rows with the fallback after a clash, resets,
// pending marks, and the requeue of many e-mails and of one.
#include "screening/queue.hpp"

#include "core/util.hpp"
#include "support/gateway.hpp"
#include "support/gateway_mailboxes.hpp"
#include "support/gateway_screening.hpp"

#include "support/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::screening::queue {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

// The gateway is declared first and so destroyed last, after the remote whose database client
// points at it. The scope's ids are what the queue writes into new jobs and events.
class Queue : public ::testing::Test {
protected:
    testsupport::Gateway gw;
    account::remote::Remote remote;
    core::state::AppState state;

    Queue() {
        testsupport::serve_mail_tables(gw);
        testsupport::serve_screening(gw);
        remote.token = gw.issue_token();
        remote.db = std::make_shared<server::serverdb::ServerDb>(gw.table_base());
        remote.scope.organization_id = "org-1";
        remote.scope.team_id = "team-1";
        remote.scope.profile_id = "p-1";
        // The last test waits on this signal directly, so it has to exist. No gateway is set on
        // the state.
        state.process_wake = std::make_shared<core::rt::Signal>();
    }
    void email(const std::string& id, json extra = json::object()) {
        json r = {{"id", id}, {"organization_id", "org-1"}, {"team_id", "team-1"}, {"processing_status", "failed"},
                  {"ai_error", "坏了"}};
        r.update(extra);
        gw.seed("email_messages", {r});
    }
    // Gives a null JSON value when the e-mail has no job, so a test can tell a missing row from a
    // present one without an exception.
    json job_of(const std::string& email_id) {
        auto rows = gw.select("email_ai_jobs", {{"email_message_id.eq", email_id}});
        return rows.empty() ? json() : rows.front();
    }
    // Counts only POSTs, since reads and updates of the same table are in the log as well; each
    // comparison adds 0 or 1.
    std::size_t posts_to(std::string_view table) {
        std::size_t n = 0;
        for (const auto& l : gw.log_for(gw.table_path(table))) n += l.method == "POST";
        return n;
    }
};

TEST_F(Queue, AddingFallsBackRowByRowAfterAClash) {
    // This row makes the bulk insert of e1, e2 and e3 clash. The refused request stores nothing,
    // so each row is then sent alone: 1 + 3 = 4 POSTs, and only e2 is refused again.
    gw.seed("email_ai_jobs", {{{"id", 7}, {"email_message_id", "e2"}, {"status", "completed"}, {"attempts", 2}}});
    ASSERT_TRUE(add_jobs(remote, {"e1", "e2", "e3"}));
    EXPECT_EQ(posts_to("email_ai_jobs"), 4u) << "one bulk POST, then one per row";
    EXPECT_EQ(job_of("e1")["status"], "pending");
    EXPECT_EQ(job_of("e1")["organization_id"], "org-1");
    EXPECT_EQ(job_of("e3")["attempts"], 0);
    EXPECT_EQ(job_of("e2")["status"], "completed") << "the existing row is left alone";
    EXPECT_EQ(gw.rows("email_ai_jobs").size(), 3u);

    gw.clear_log();
    ASSERT_TRUE(add_jobs(remote, {"e4", "e5"}));
    EXPECT_EQ(posts_to("email_ai_jobs"), 1u) << "no clash, one request";

    // A 500 from the table is passed on as a 502. Only a clash leads to the row-by-row attempt,
    // which would show up here as a second POST.
    gw.inject(testsupport::Fault::status(gw.table_path("email_ai_jobs"), 500, {{"message", "boom"}}));
    gw.clear_log();
    auto failed = add_jobs(remote, {"e6"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 502);
    EXPECT_EQ(posts_to("email_ai_jobs"), 1u) << "a failure that is no clash is not retried";
}

// 150 ids make two slices, 100 and 50, so each table sees two requests. reset_jobs takes the ids
// of jobs and mark_pending those of e-mails; the two are not interchangeable.
TEST_F(Queue, ResetAndMarkWriteInSlicesOfAHundred) {
    Ids jobs, emails;
    for (int i = 1; i <= 150; ++i) {
        gw.seed("email_ai_jobs", {{{"id", i}, {"email_message_id", "e" + std::to_string(i)}, {"status", "failed"},
                                   {"attempts", 3}, {"last_error", "x"}, {"started_at", "2025-01-01T00:00:00.000Z"},
                                   {"completed_at", "2025-01-01T00:00:00.000Z"}}});
        email("e" + std::to_string(i));
        jobs.push_back(std::to_string(i));
        emails.push_back("e" + std::to_string(i));
    }
    ASSERT_TRUE(reset_jobs(remote, jobs));
    ASSERT_TRUE(mark_pending(remote, emails));
    EXPECT_EQ(gw.log_for(gw.table_path("email_ai_jobs")).size(), 2u);
    EXPECT_EQ(gw.log_for(gw.table_path("email_messages")).size(), 2u);
    // e150 lies in the second slice and e99, checked below, in the first, so both slices are seen
    // to arrive.
    const auto job = job_of("e150");
    EXPECT_EQ(job["status"], "pending");
    EXPECT_EQ(job["attempts"], 0);
    EXPECT_TRUE(job["last_error"].is_null() && job["started_at"].is_null() && job["completed_at"].is_null());
    // Both times come from the same moment, so a job that was reset is due at once and not after a
    // delay.
    EXPECT_EQ(job["available_at"], job["updated_at"]);
    const auto mail = gw.select("email_messages", {{"id.eq", "e99"}}).at(0);
    EXPECT_EQ(mail["processing_status"], "pending");
    EXPECT_TRUE(mail["ai_error"].is_null());

    // An empty list must end before any request is sent.
    gw.clear_log();
    ASSERT_TRUE(reset_jobs(remote, {}));
    ASSERT_TRUE(mark_pending(remote, {}));
    EXPECT_EQ(gw.request_count(), 0u);
}

TEST_F(Queue, RequeueResetsOrAddsMarksAndWritesOneEventEach) {
    gw.seed("email_ai_jobs", {{{"id", 5}, {"email_message_id", "a"}, {"status", "completed"}, {"attempts", 1}}});
    email("a");
    email("b");
    // The repeated a counts once, in the result as well as in the events. It already has a job,
    // which is reset, while b gets a new one.
    auto n = requeue(state, remote, {"a", "b", "a"}, "重新初筛", std::nullopt, {});
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(job_of("a")["status"], "pending");
    EXPECT_EQ(job_of("a")["id"], 5) << "the existing row is reset, not added again";
    EXPECT_EQ(job_of("b")["status"], "pending");
    const auto events = gw.rows("email_handling_events");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["email_message_id"], "a");
    EXPECT_EQ(events[0]["action_key"], "ai_rescreen");
    EXPECT_EQ(events[0]["event_kind"], "action");
    EXPECT_EQ(events[0]["actor_type"], "user");
    EXPECT_EQ(events[0]["actor_profile_id"], "p-1");
    // Without example keys the metadata holds the title alone; the exampleKeys field is left out,
    // not written as an empty list.
    EXPECT_EQ(events[0]["metadata"], (json{{"title", "重新初筛"}}));
    EXPECT_TRUE(events[0]["reason"].is_null());
    EXPECT_EQ(gw.select("email_messages", {{"id.eq", "b"}}).at(0)["processing_status"], "pending");

    // The character takes three bytes in UTF-8, so a cut at 2000 bytes would fall inside one.
    // Counting characters keeps 2000 whole ones, which is 6000 bytes.
    const std::string long_reason = testsupport::repeat("因", 2500);
    ASSERT_TRUE(requeue(state, remote, {"b"}, "t", long_reason, {"k1", "k2"}));
    const auto last = gw.rows("email_handling_events").back();
    EXPECT_EQ(last["metadata"], (json{{"title", "t"}, {"exampleKeys", {"k1", "k2"}}}));
    EXPECT_EQ(last["reason"], testsupport::repeat("因", 2000)) << "2000 characters, not bytes";

    gw.clear_log();
    auto none = requeue(state, remote, {}, "t", std::nullopt, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(gw.request_count(), 0u);
}

// No e-mail rows are seeded, so the returned count is that of the ids accepted, not of the mails
// found. Ids past the 200th are dropped without an error.
TEST_F(Queue, RequeueTakesTheFirstTwoHundredInBoundedRequests) {
    Ids ids;
    for (int i = 0; i < 250; ++i) ids.push_back("m" + std::to_string(i));
    auto n = requeue(state, remote, ids, "t", "r", {});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 200u);
    EXPECT_EQ(gw.rows("email_ai_jobs").size(), 200u);
    EXPECT_TRUE(job_of("m199").is_object());
    // m199 is the 200th id and m200 the first one dropped.
    EXPECT_TRUE(job_of("m200").is_null());
    EXPECT_EQ(gw.rows("email_handling_events").size(), 200u);
    // The 200 events go out in two requests of 100, not one per e-mail.
    EXPECT_EQ(posts_to("email_handling_events"), 2u);
}

TEST_F(Queue, RequeueOfOneEmailWritesNoEvent) {
    email("x");
    ASSERT_TRUE(requeue_email(state, remote, "x"));
    EXPECT_EQ(job_of("x")["status"], "pending");
    EXPECT_EQ(gw.select("email_messages", {{"id.eq", "x"}}).at(0)["processing_status"], "pending");
    EXPECT_TRUE(gw.rows("email_handling_events").empty());

    // Changes the stored job directly to look like one that used up its attempts, so the second
    // requeue has to reset it and not add another.
    gw.update("email_ai_jobs", [](std::vector<json>& rows) {
        rows[0]["status"] = "failed";
        rows[0]["attempts"] = 3;
    });
    ASSERT_TRUE(requeue_email(state, remote, "x"));
    EXPECT_EQ(gw.rows("email_ai_jobs").size(), 1u);
    EXPECT_EQ(job_of("x")["attempts"], 0);
}

TEST_F(Queue, NoWakeUpWithoutAGateway) {
    wake_screening(state);
    // A wait of zero only polls: it returns false at once if nothing has raised the signal.
    EXPECT_FALSE(state.process_wake->wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tidepost::screening::queue
