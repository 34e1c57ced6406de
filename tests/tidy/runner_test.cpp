// The tidy-up runner's pages against the gateway stand-in: the phase
// machine and the fetch cursor as tables, the wait window on an injected
// clock with its two pauses, the relabel outcomes (written, edited
// meanwhile, write failed, unchanged, keys reordered, the classifier's
// streak across pages), analysis with and without quota, the retry job
// (deleted mail, group-only ids, an id that fails again tried once, the
// streak pause keeping its ids at the front), and the ledger's bounded
// list of changed ids.
#include "tidy/runner.hpp"

#include "account/shell.hpp"
#include "core/util.hpp"
#include "screening/label_world.hpp"
#include "tidy/estimate.hpp"
#include "tidy/fetch.hpp"
#include "tidy/group_pages.hpp"
#include "tidy/ledger.hpp"
#include "tidy/relabel.hpp"
#include "tidy/store.hpp"
#include "support/accounts.hpp"
#include "support/api_state.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tidepost::tidy::runner {
namespace {

using nlohmann::json;
namespace ts = testsupport;

// Runs next_phase over a table. It rewrites job.phase in place, and its result says whether
// another phase follows. The rows show the order fetch, relabel, analyze, group, with steps the
// job did not ask for skipped. A wait comes in after fetch when something was fetched and a step
// other than relabel was chosen, so relabel alone with 5 fetched goes straight on.
TEST(TidyPhases, NextPhase) {
    const struct {
        std::string from;
        std::vector<std::string> steps;
        // Decides between waiting and going on: analyze and group with 0 fetched skip the wait,
        // while relabel and analyze with 1 fetched go through it.
        std::int64_t fetched;
        std::string to;
        // The expected return value of next_phase, false exactly in the rows that end in "done". A
        // retry, or a phase name it does not know, ends the job too.
        bool more;
    } cases[] = {
        {"fetch", {"relabel"}, 5, "relabel", true},
        {"fetch", {"group"}, 5, "wait", true},
        {"fetch", {"relabel", "analyze"}, 1, "wait", true},
        {"fetch", {"analyze", "group"}, 0, "analyze", true},
        {"fetch", {}, 0, "done", false},
        {"wait", {"group"}, 5, "group", true},
        {"wait", {"relabel", "group"}, 5, "relabel", true},
        {"relabel", {"relabel", "group"}, 0, "group", true},
        {"relabel", {"relabel"}, 0, "done", false},
        {"analyze", {"analyze", "group"}, 0, "group", true},
        {"analyze", {"relabel", "analyze"}, 0, "done", false},
        {"group", {"relabel", "analyze", "group"}, 0, "done", false},
        {"retry", {"relabel"}, 0, "done", false},
        {"bogus", {"relabel"}, 0, "done", false},
    };
    for (const auto& c : cases) {
        store::Job job;
        job.phase = c.from;
        job.steps = c.steps;
        // Set beforehand so that the last check can pass only if next_phase cleared it. A cursor
        // belongs to the phase that wrote it and would make the next one start in the wrong place.
        job.cursor_id = "x";
        job.counters = store::empty_counters();
        job.counters["fetched"] = c.fetched;
        EXPECT_EQ(next_phase(job), c.more) << c.from;
        EXPECT_EQ(job.phase, c.to) << c.from << " with " << c.steps.size() << " steps";
        EXPECT_FALSE(job.cursor_id);
    }
}

// A cursor reads as mailbox id, UID and UIDVALIDITY, joined by colons. If the UID part cannot be
// read, the fetch starts over at the first mailbox, even if the id in front is a known one. If
// just the validity is unreadable, the UID is kept and the validity left empty.
TEST(TidyPhases, FetchCursor) {
    // Ascending, with gaps, so that "a", "c" and "g" fall before, between and after the known ids.
    // A vanished mailbox resolves to the next greater id: "c:40:9" gives index 1, which is "d", at
    // UID 0, since UID 40 meant something in "c" alone.
    const std::vector<std::string> ids = {"b", "d", "f"};
    using P = fetch::Position;
    const struct {
        std::optional<std::string> cursor;
        // No position means no mailbox is left to read, which differs from position 0, where the
        // whole fetch starts again.
        std::optional<P> at;
    } cases[] = {
        {std::nullopt, P{0, 0, std::nullopt}},
        {"", P{0, 0, std::nullopt}},
        {"d", P{0, 0, std::nullopt}},           // no colon
        {"x:abc:", P{0, 0, std::nullopt}},      // not a UID
        {"d::5", P{0, 0, std::nullopt}},        // empty UID
        {"d:4294967296:1", P{0, 0, std::nullopt}},  // past 32 bits
        {"d:12:77", P{1, 12, 77u}},
        {"d:12:", P{1, 12, std::nullopt}},
        {"d:12:zz", P{1, 12, std::nullopt}},
        {"c:40:9", P{1, 0, std::nullopt}},      // the mailbox left: the next one from its start
        {"a:40:9", P{0, 0, std::nullopt}},
        {"g:1:1", std::nullopt},                // past the last mailbox
    };
    for (const auto& c : cases) {
        auto at = fetch::read_cursor(c.cursor, ids);
        // Both sides must agree on having a position before the fields are compared, because the
        // lines below dereference both.
        ASSERT_EQ(at.has_value(), c.at.has_value()) << c.cursor.value_or("<none>");
        if (!at) continue;
        EXPECT_EQ(at->mailbox, c.at->mailbox) << *c.cursor;
        EXPECT_EQ(at->uid, c.at->uid) << c.cursor.value_or("<none>");
        EXPECT_EQ(at->uid_validity, c.at->uid_validity) << c.cursor.value_or("<none>");
    }
    EXPECT_FALSE(fetch::read_cursor(std::nullopt, {})) << "no mailbox: nothing to fetch";
}

// Fixture for running a job page by page without the outer loop. start() stores a job and puts it
// in a given phase, ctx() builds what step_page needs, and pages() drives it. A test holds a Job
// in memory that step_page changes, while reload() and outcome() read the database, so comparing
// the two shows what was really stored.
class TidyRunner : public screening::LabelWorld {
protected:
    // The clock in seconds. Contexts read it through a lambda, so assigning to it moves time for a
    // context that already exists.
    std::int64_t now = 1'000'000;

    TidyRunner() {
        ts::log_text();
        world.state.mailboxes->store("seal", {});  // the list is read (and empty)
        // Labels decided by their example lines (no classifier call), and one
        // the classifier gives for its name in the subject.
        label("c_a", "Alpha", {{"examples", "甲\n甲乙"}, {"sort_order", 1}});
        // The examples are split by line, so the subject "甲" gives c_a alone, while "甲乙" matches a
        // line of both labels and gives c_a and c_b, in that order.
        label("c_b", "Beta", {{"examples", "甲乙"}, {"sort_order", 2}});
        // Has no example lines, so a subject with "Gamma" in it has to go to the classifier. The
        // tests use this to hold a page in the middle of its decisions or to make it fail.
        label("c_g", "Gamma", {{"sort_order", 3}});
    }

    // Stores a job and moves it to the wanted phase by SQL, so a test can begin in the middle of a
    // job's life. `failed` and `counters` have an effect only when the phase is "retry"; empty
    // counters are then replaced by the full set of zero counters.
    store::Job start(std::vector<std::string> steps, std::string phase, std::vector<std::string> failed = {},
                     json counters = json::object()) {
        store::NewJob n{steps, store::Range{}, 0, 0, 0, std::nullopt};
        if (phase == "retry") n.retry = store::NewJob::Retry{failed, counters.is_object() && !counters.empty() ? counters : store::empty_counters()};
        auto job = store::insert_job(world.state, remote(), n);
        // Throws because the ASSERT macros return void and cannot be used in a helper that returns
        // a value.
        if (!job) throw std::runtime_error(job.error().message);
        auto c = *world.state.db.conn();
        EXPECT_TRUE(c.execute("UPDATE mail_tidy_jobs SET phase = ?1 WHERE id = ?2", phase, job->id));
        // Read back from the row, as the UPDATE above changed the phase in the database and not in
        // the `job` object.
        return reload(job->id);
    }
    store::Job reload(const std::string& id) {
        auto c = *world.state.db.conn();
        auto st = c.query(std::string("SELECT ") + std::string(store::kColumns) + " FROM mail_tidy_jobs WHERE id = ?1", id);
        EXPECT_TRUE(*st->step());
        return store::read_job(*st);
    }
    // Binds to the account and loads the labels at the moment of the call. The clock reads `now`,
    // and the sleep does nothing, so pauses inside the code under test take no real time.
    Ctx ctx() {
        auto bound = mail::sync::bind(world.state);
        if (!bound) throw std::runtime_error(bound.error().message);
        auto catalog = labels::catalog::load_catalog(bound->remote);
        if (!catalog) throw std::runtime_error(catalog.error().message);
        return Ctx{world.state, *bound, *catalog, [this] { return now; }, [](std::chrono::milliseconds) {}};
    }
    // Runs pages until the job pauses, finishes or `most` pages ran.
    PageResult pages(store::Job& job, int most = 50) {
        // One context serves all the pages of a call. A pause or a finish leaves the loop before
        // save_progress, so this helper stores progress only after a Continue. If the limit runs
        // out, the last Continue comes back, and a test that expects Finished then fails instead
        // of looping for ever.
        auto c = ctx();
        PageResult last = Continue{};
        for (int i = 0; i < most; ++i) {
            last = step_page(c, job);
            if (!std::holds_alternative<Continue>(last)) break;
            save_progress(c, job);
        }
        return last;
    }
    // Counts the PATCH requests sent for one e-mail, whatever the answer was: a write answered
    // with 500 counts as well.
    std::size_t patches(const std::string& id) {
        std::size_t n = 0;
        for (const auto& l : world.gw.log_for(world.gw.table_path("email_messages")))
            if (l.method == "PATCH" && l.param("id.eq") == id) ++n;
        return n;
    }
    std::string outcome(const store::Job& job, const std::string& step, const std::string& id) {
        auto c = *world.state.db.conn();
        auto m = ledger::marks(c, job.id, step, {id});
        return m && m->contains(id) ? m->at(id).outcome : "<none>";
    }
    // Changes the server's row directly, as another client would, without a PATCH that patches()
    // would count. Fields not named in `change` keep their values.
    void server_set(const std::string& id, const json& change) {
        world.gw.update("email_messages", [&](std::vector<json>& rows) {
            for (auto& r : rows)
                if (r.value("id", "") == id) r.update(change);
        });
    }
};

// Puts one e-mail of each outcome on a single page. The classifier calls are held so that a hand
// edit can land after the page was read and before its labels are written, the gap in which a
// person's choice could be overwritten.
TEST_F(TidyRunner, RelabelOutcomes) {
    email(id_of(1), "甲");                                          // written, but the write fails
    email(id_of(2), "甲");                                          // written
    email(id_of(3), "甲", {{"ai_labels", {"c_a"}}});                // unchanged
    email(id_of(4), "甲乙", {{"ai_labels", {"c_b", "c_a"}}});       // the same keys in another order
    email(id_of(5), "Gamma news");                                  // edited by hand while deciding
    email(id_of(6), "nothing to say");                              // no result
    auto job = start({"relabel"}, "relabel");
    ts::Fault fail;
    fail.method = "PATCH";
    fail.path = world.gw.table_path("email_messages");
    fail.answer = ts::Answer::json({{"message", "boom"}}, 500);
    world.gw.inject(fail);
    ts::Fault hold = ts::Fault::held(world.gw.workflow_path("desktop-zul-classify"));
    // Zero keeps the fault in force beyond the first call; two calls have to be held at the same
    // time here.
    hold.times = 0;
    world.gw.inject(hold);
    PageResult result;
    // step_page blocks while its classifier calls are held, so it runs on its own thread and this
    // one plays the person editing.
    std::thread page([&] {
        auto c = ctx();
        result = step_page(c, job);
    });
    // Two calls, for e-mails 5 and 6: the other four are decided by example lines and do not reach
    // the classifier.
    ASSERT_TRUE(world.gw.wait_held(2, std::chrono::seconds(60)));
    server_set(id_of(5), {{"labels_edited_at", "2026-02-01T00:00:00Z"}});
    // This drops the write failure along with the hold, so the failure is put back before the
    // release. The first PATCH after that, the one for e-mail 1, gets the 500 and the one for
    // e-mail 2 goes through.
    world.gw.clear_faults();
    world.gw.inject(fail);
    world.gw.release();
    // The page's thread writes `result` and `job`, so neither may be read before the join.
    page.join();
    ASSERT_TRUE(std::holds_alternative<Continue>(result));
    {
        auto c = ctx();
        save_progress(c, job);
    }
    EXPECT_EQ(std::get<Continue>(result).handled, 6);

    // Row 4 shows that a different order of the same keys counts as a change and is written. Row 5
    // does send its PATCH, but the labels stay empty, so the edit is noticed by the write itself
    // and not by a check before it.
    const struct {
        int n;
        std::string outcome;
        json labels;
        std::size_t patches;
    } cases[] = {
        {1, "failed", json::array(), 1},
        {2, "changed", {"c_a"}, 1},
        {3, "unchanged", {"c_a"}, 0},
        {4, "changed", {"c_a", "c_b"}, 1},
        {5, "skippedManual", json::array(), 1},
        {6, "unmatched", json::array(), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(job, "relabel", id_of(c.n)), c.outcome) << c.n;
        EXPECT_EQ(labels_of(id_of(c.n)), c.labels) << c.n;
        EXPECT_EQ(patches(id_of(c.n)), c.patches) << c.n;
    }
    auto stored = reload(job.id);
    // The outcomes add up to the e-mails checked: 2 changed, 1 unchanged, 1 skipped, 1 unmatched
    // and 1 failed make 6.
    for (const auto& [key, n] : std::vector<std::pair<std::string, int>>{
             {"checked", 6}, {"changed", 2}, {"unchanged", 1}, {"skippedManual", 1}, {"unmatched", 1}, {"failed", 1}})
        EXPECT_EQ(store::counter(stored.counters, key), n) << key;
    EXPECT_EQ(stored.processed, 6) << "saved e-mail by e-mail";
    EXPECT_EQ(stored.failed_ids, std::vector<std::string>{id_of(1)});
    EXPECT_EQ(stored.phase, "done") << "a short page ends the step";
    EXPECT_NE(ts::log_text().find("[TIDY] 邮件 " + id_of(1) + " 改分类失败："), std::string::npos);
}

// The streak lives in the job's counters, so it carries over from one page to the next. Page one
// ends at 9. On page two, e-mail 16 makes it 10, but e-mail 17 is decided and brings it back to 0.
// As no pause follows, the limit is judged by the value at the page's end, not at its highest
// point.
TEST_F(TidyRunner, TheClassifierStreakCountsAcrossPagesAndAnyOtherOutcomeResetsIt) {
    // page one: 6 decided by example lines, then 9 for the classifier
    for (int i = 1; i <= 6; ++i) email(id_of(i), "甲");
    for (int i = 7; i <= 15; ++i) email(id_of(i), "Gamma " + std::to_string(i));
    email(id_of(16), "Gamma 16");
    email(id_of(17), "甲");
    zul.set_unreachable(true);
    auto job = start({"relabel"}, "relabel");
    auto c = ctx();
    auto first = step_page(c, job);
    ASSERT_TRUE(std::holds_alternative<Continue>(first));
    EXPECT_EQ(store::counter(job.counters, "failedStreak"), 9);
    save_progress(c, job);

    // One more unreachable answer, then an e-mail decided: back to 0, no pause.
    auto second = step_page(c, job);
    ASSERT_TRUE(std::holds_alternative<Continue>(second));
    EXPECT_EQ(store::counter(job.counters, "failedStreak"), 0);

    // The same pages with the tenth failure at the second page's end pause the job.
    auto conn = *world.state.db.conn();
    ASSERT_TRUE(conn.execute("UPDATE mail_tidy_jobs SET state = 'cancelled' WHERE id = ?1", job.id));
    // Without e-mail 17 the second page holds only e-mail 16, so the streak stands at 10 when the
    // page ends.
    server_set(id_of(17), {{"deleted_at", "2026-02-01T00:00:00Z"}});
    auto fresh = start({"relabel"}, "relabel");
    // Both calls use the same `fresh` object, which carries the cursor and the streak of 9 to the
    // second page without a save in between.
    ASSERT_TRUE(std::holds_alternative<Continue>(step_page(c, fresh)));
    auto paused = step_page(c, fresh);
    ASSERT_TRUE(std::holds_alternative<Paused>(paused));
    EXPECT_EQ(std::get<Paused>(paused).note, kZulNote);
    EXPECT_EQ(store::counter(fresh.counters, "failedStreak"), 10);
    EXPECT_EQ(store::counter(fresh.counters, "failed"), 10);
    // An e-mail the classifier could not be reached for counts as failed and as unmatched, so
    // these two counters overlap and must not be added together.
    EXPECT_EQ(store::counter(fresh.counters, "unmatched"), 10);
}

// Nine e-mails in a row the classifier could not be reached for, then one
// of each other outcome: every one of them starts the streak again.
TEST_F(TidyRunner, EveryOtherOutcomeAfterNineClassifierFailuresResetsTheStreak) {
    const struct {
        int n;
        std::string subject;
        json labels;
        bool edited_while_deciding;
        std::string outcome;
    } cases[] = {
        {1, "甲", json::array(), false, "changed"},
        {2, "甲", {"c_a"}, false, "unchanged"},
        {3, "nothing to say", json::array(), false, "unmatched"},
        {4, "Gamma 4", json::array(), true, "skippedManual"},
    };
    for (const auto& c : cases) {
        // Takes the previous case's e-mail off the list. Left in, its own outcome would also reset
        // the streak, and the case under test would prove nothing.
        if (c.n > 1) server_set(id_of(c.n - 1), {{"deleted_at", "2026-02-01T00:00:00Z"}});
        email(id_of(c.n), c.subject, {{"ai_labels", c.labels}});
        auto job = start({"relabel"}, "relabel");
        // Writes the streak of 9 straight into the stored counters instead of failing nine times.
        // The reload that follows is needed because step_page counts on the job in memory.
        ASSERT_TRUE(world.state.db.conn()->execute(
            "UPDATE mail_tidy_jobs SET counters = json_set(counters, '$.failedStreak', 9) WHERE id = ?1", job.id));
        job = reload(job.id);
        PageResult result;
        if (c.edited_while_deciding) {
            // a person labels the e-mail while the classifier decides it
            world.gw.inject(ts::Fault::held(world.gw.workflow_path("desktop-zul-classify")));
            std::thread page([&] {
                auto ctx_ = ctx();
                result = step_page(ctx_, job);
            });
            ASSERT_TRUE(world.gw.wait_held(1, std::chrono::seconds(60)));
            server_set(id_of(c.n), {{"labels_edited_at", "2026-02-01T00:00:00Z"}});
            world.gw.release();
            page.join();
        } else {
            auto ctx_ = ctx();
            result = step_page(ctx_, job);
        }
        ASSERT_TRUE(std::holds_alternative<Continue>(result)) << c.outcome;
        EXPECT_EQ(outcome(job, "relabel", id_of(c.n)), c.outcome);
        EXPECT_EQ(store::counter(job.counters, "failedStreak"), 0) << c.outcome;
        // Closes this job before the next round starts another one.
        ASSERT_TRUE(world.state.db.conn()->execute("UPDATE mail_tidy_jobs SET state = 'cancelled' WHERE id = ?1", job.id));
    }
}

// Without credit the analysis step ends early: it sets analyzeStopped, queues nothing and hands
// over to group instead of pausing the job. The context built while there was no credit also
// serves the second job, which does queue, so the quota is asked for while a page runs and is not
// fixed in the context.
TEST_F(TidyRunner, AnalysisWithAndWithoutQuota) {
    for (int i = 1; i <= 3; ++i)
        email(id_of(i), "甲", {{"processing_status", "failed"}, {"ai_processed_at", nullptr}});
    auto job = start({"analyze", "group"}, "analyze");
    world.accounts.set_credit(org, false);
    auto c = ctx();
    auto r = step_page(c, job);
    ASSERT_TRUE(std::holds_alternative<Continue>(r));
    EXPECT_EQ(store::counter(job.counters, "analyzeStopped"), 1);
    EXPECT_EQ(job.phase, "group");
    EXPECT_EQ(job.processed, 3) << "the page's rows still count";
    EXPECT_TRUE(world.gw.rows("email_ai_jobs").empty());

    world.accounts.set_credit(org, true);
    auto conn = *world.state.db.conn();
    ASSERT_TRUE(conn.execute("UPDATE mail_tidy_jobs SET state = 'cancelled' WHERE id = ?1", job.id));
    auto second = start({"analyze"}, "analyze");
    ASSERT_TRUE(std::holds_alternative<Continue>(step_page(c, second)));
    EXPECT_EQ(store::counter(second.counters, "queuedAnalysis"), 3);
    EXPECT_EQ(outcome(second, "analyze", id_of(2)), "queued");
    EXPECT_EQ(world.gw.rows("email_ai_jobs").size(), 3u);
    EXPECT_EQ(second.phase, "done");
}

// The wait pauses the job after 600 seconds in which the number of unanalysed e-mails did not
// move. Starting at 1000, the count falls from 30 to 29 at 1540, which restarts the window; 2139
// is 599 seconds later and still waits, and 2140 is 600 and pauses.
TEST_F(TidyRunner, WaitWindowOnAClock) {
    for (int i = 1; i <= 30; ++i)
        email(id_of(i), "甲",
              {{"processing_status", "pending"}, {"ai_processed_at", nullptr}, {"handling_state", "open"}, {"state_actor_type", "ai"}});
    auto job = start({"group"}, "wait");
    {
        std::vector<ledger::Entry> fetched;
        // Stands in for a fetch that has already run: the wait looks at the e-mails the ledger
        // lists under "fetch", and the fetched counter is set to match.
        for (int i = 1; i <= 30; ++i) fetched.push_back({"fetch", id_of(i), "registered", std::nullopt});
        job.counters["fetched"] = 30;
        auto conn = *world.state.db.conn();
        ASSERT_TRUE(ledger::commit(conn, job.id, fetched, &job));
    }
    auto c = ctx();
    // Moves the clock and runs one page. The job is not reloaded in between, so waitAt carries
    // over in its counters.
    const auto check = [&](std::int64_t at) {
        now = at;
        return step_page(c, job);
    };
    ASSERT_TRUE(std::holds_alternative<Continue>(check(1000)));
    EXPECT_EQ(job.counters["waitAt"], 1000);
    server_set(id_of(1), {{"processing_status", "completed"}});
    ASSERT_TRUE(std::holds_alternative<Continue>(check(1540))) << "the count moved at the ninth minute";
    EXPECT_EQ(job.counters["waitAt"], 1540);
    EXPECT_EQ(job.counters["analyzeWaiting"], 29);
    EXPECT_EQ(outcome(job, "fetch", id_of(1)), "screened") << "not asked about again";
    ASSERT_TRUE(std::holds_alternative<Continue>(check(2139)));
    auto stalled = check(2140);
    ASSERT_TRUE(std::holds_alternative<Paused>(stalled));
    EXPECT_EQ(std::get<Paused>(stalled).note, fetch::stalled_note(29));
    EXPECT_NE(std::get<Paused>(stalled).note.find("还有 29 封刚同步到本地的邮件等了 10 分钟没有分析"), std::string::npos);
    // Removed on a pause so that a resumed job gets a full new window. With the old start still
    // there, the check at 3000 would already be 1460 seconds in.
    EXPECT_FALSE(job.counters.contains("waitAt"));

    // Missing credit pauses on the first check, without a ten-minute wait, because no analysis can
    // be expected to arrive.
    world.accounts.set_credit(org, false);
    auto out = check(3000);
    ASSERT_TRUE(std::holds_alternative<Paused>(out));
    EXPECT_EQ(std::get<Paused>(out).note, fetch::kQuotaNote);
    EXPECT_EQ(store::counter(job.counters, "analyzeStopped"), 1);
    EXPECT_FALSE(job.counters.contains("waitAt"));

    world.accounts.set_credit(org, true);
    for (int i = 2; i <= 30; ++i) server_set(id_of(i), {{"processing_status", "completed"}});
    ASSERT_TRUE(std::holds_alternative<Continue>(check(3002)));
    EXPECT_EQ(job.phase, "group");
    // The variable may share the namespace's name, since the lookup in front of :: ignores
    // variables.
    auto estimate = estimate::estimate_for(world.state, remote(), job.steps, job.scope);
    ASSERT_TRUE(estimate);
    EXPECT_EQ(job.total, store::counter(*estimate, "total")) << "counted again for the steps that follow";
}

// Walks four failed ids through one retry, each ending differently. The total starts at 4 and
// loses e-mails 1 and 2, which cannot be worked on, leaving 2: number 3 failing again and number 4
// relabelled, both counted as processed.
TEST_F(TidyRunner, RetryTriesEachIdOnce) {
    world.state.mailboxes->store("seal", {});  // no usable mailbox: grouping counts them unavailable
    email(id_of(1), "甲", {{"deleted_at", "2026-02-01T00:00:00Z"}});  // deleted meanwhile
    email(id_of(2), "甲");                                            // group only
    email(id_of(3), "甲");                                            // fails again
    email(id_of(4), "甲");                                            // goes through
    auto job = start({"relabel"}, "retry", {id_of(1), id_of(2), id_of(3), id_of(4)},
                     json{{"groupOnlyIds", {id_of(2)}}, {"failed", 0}});
    ASSERT_TRUE(world.state.db.conn()->execute("UPDATE mail_tidy_jobs SET total = 4 WHERE id = ?1", job.id));
    // Set in the row and in memory alike, because the retry takes the dropped ids off the total
    // and would otherwise start from a different number in the two places.
    job.total = 4;
    ts::Fault fail;
    fail.method = "PATCH";
    fail.path = world.gw.table_path("email_messages");
    // One failure is enough to hit e-mail 3: number 1 is deleted and number 2 is not relabelled,
    // so the first PATCH is for number 3. A second attempt on it would succeed and show up as two
    // patches.
    fail.times = 1;
    fail.answer = ts::Answer::json({{"message", "boom"}}, 500);
    world.gw.inject(fail);
    auto end = pages(job);
    ASSERT_TRUE(std::holds_alternative<Finished>(end));
    EXPECT_EQ(patches(id_of(3)), 1u) << "tried once, not put back on the list";
    EXPECT_EQ(patches(id_of(2)), 0u) << "group-only ids are never relabelled";
    EXPECT_EQ(labels_of(id_of(4)), json({"c_a"}));
    auto stored = reload(job.id);
    EXPECT_EQ(stored.failed_ids, std::vector<std::string>{id_of(3)}) << "for the next retry";
    EXPECT_EQ(stored.total, 2) << "the deleted and the unavailable group-only one left the total";
    EXPECT_EQ(stored.processed, 2);
}

TEST_F(TidyRunner, ARetryPausedByTheStreakKeepsItsIdsAtTheFront) {
    std::vector<std::string> ids;
    for (int i = 1; i <= 12; ++i) {
        email(id_of(i), "Gamma " + std::to_string(i));
        ids.push_back(id_of(i));
    }
    zul.set_unreachable(true);
    auto job = start({"relabel"}, "retry", ids);
    auto paused = pages(job);
    ASSERT_TRUE(std::holds_alternative<Paused>(paused));
    {
        auto conn = *world.state.db.conn();
        // The limit of 100 is well above 12, so the size shows the whole list and not a cut-off
        // part of it.
        auto todo = ledger::first_written(conn, job.id, "retry", "todo", 100);
        ASSERT_TRUE(todo);
        ASSERT_EQ(todo->size(), 12u) << "the page's ids are back on the list";
        EXPECT_EQ(todo->front().email_id, id_of(1));
        EXPECT_EQ(outcome(job, "relabel", id_of(1)), "failed");
        EXPECT_EQ(outcome(job, "relabel", id_of(12)), "failed");
    }
    // Taken before the classifier is reachable again, so that a repeated call after the resume
    // would show as a higher number.
    const auto calls = zul.calls().size();
    zul.set_unreachable(false);
    auto end = pages(job);
    ASSERT_TRUE(std::holds_alternative<Finished>(end)) << end.index() << " " << (std::holds_alternative<Paused>(end) ? std::get<Paused>(end).note : "");
    EXPECT_EQ(zul.calls().size(), calls) << "each id's relabelling was tried once";
    auto stored = reload(job.id);
    EXPECT_EQ(stored.processed, 12);
    EXPECT_EQ(stored.failed_ids.size(), 12u) << "what failed while retrying is this job's failed ids";
}

// A space switch while the classifier is deciding a page: the job pauses,
// nothing of the page lands, locally or on the server; back in the space
// and resumed, the job runs to its end with one finish audit.
TEST_F(TidyRunner, ASpaceSwitchMidPagePausesTheJobAndNothingLandsAfterIt) {
    for (int i = 1; i <= 3; ++i) email(id_of(i), "Gamma " + std::to_string(i));
    auto job = start({"relabel"}, "fetch");
    ts::Fault hold = ts::Fault::held(world.gw.workflow_path("desktop-zul-classify"));
    hold.times = 0;
    world.gw.inject(hold);
    std::thread call([&] { run(world.state); });
    // With all three calls held, the page has been read but none of its e-mails is decided when
    // the space changes.
    ASSERT_TRUE(world.gw.wait_held(3, std::chrono::seconds(60)));
    account::shell::save_active_space_id(world.state.db, ts::kTeamA1);
    account::shell::space_reset(world.state);
    // Lifts the hold for good; otherwise the runs after the resume would be held at the classifier
    // too.
    world.gw.clear_faults();
    world.gw.release();
    call.join();
    auto paused = reload(job.id);
    EXPECT_EQ(paused.state, "paused");
    EXPECT_EQ(paused.processed, 0);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(patches(id_of(i)), 0u) << i;
        EXPECT_EQ(outcome(paused, "relabel", id_of(i)), "<none>") << i;
    }

    account::shell::save_active_space_id(world.state.db, team);
    world.state.mailboxes->store("seal", {});  // read again by the sync
    ASSERT_TRUE(store::set_state(world.state, job.id, store::kRunning, std::nullopt));
    // One call may return while the job is still running, so it is called again, at most five
    // times, to keep a stuck job from hanging the test.
    for (int i = 0; i < 5 && reload(job.id).state == "running"; ++i) run(world.state);
    auto done = reload(job.id);
    EXPECT_EQ(done.state, "done");
    EXPECT_EQ(store::counter(done.counters, "changed"), 3);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(labels_of(id_of(i)), json({"c_g"})) << i;
    std::size_t audits = 0;
    for (const auto& r : world.gw.rows("audit_logs"))
        if (r.value("action", "") == "mail_tidy.finish") ++audits;
    EXPECT_EQ(audits, 1u);
    EXPECT_NE(ts::log_text().find("[TIDY] 整理完成：处理 3 封，分类变了 3 封"), std::string::npos);
}

// A pause or a cancel that lands while a call is working on a page lets
// that page end and stops the call's further pages.
TEST_F(TidyRunner, APauseOrCancelDuringACallStopsItsFurtherPages) {
    for (int i = 1; i <= 40; ++i) email(id_of(i), "甲");  // three pages, decided by example lines
    const auto path = world.gw.table_path("email_messages");
    for (const std::string stop : {"paused", "cancelled"}) {
        // The round before left its first page labelled. Those e-mails would now be unchanged and
        // send no PATCH, and the count of writes below would fall short.
        world.gw.update("email_messages", [](std::vector<json>& rows) {
            for (auto& r : rows) r["ai_labels"] = json::array();
        });
        auto job = start({"relabel"}, "relabel");
        ts::Fault hold = ts::Fault::held(path);
        // Limited to PATCH because the same path also serves the reads of the page, which must go
        // through.
        hold.method = "PATCH";
        world.gw.inject(hold);
        world.gw.clear_log();
        std::thread call([&] { run(world.state); });
        ASSERT_TRUE(world.gw.wait_held(1, std::chrono::seconds(60))) << stop;
        // The stop lands while the page's first write is held, so the rest of that page is still
        // to come. The 1 says that one row changed state.
        ASSERT_EQ(store::set_state(world.state, job.id, stop, std::nullopt).value_or(0), 1) << stop;
        world.gw.release();
        call.join();
        std::size_t written = 0;
        for (const auto& l : world.gw.log_for(path)) written += l.method == "PATCH";
        const auto after = reload(job.id);
        EXPECT_EQ(written, kPage) << stop << ": the page under way, and no further one";
        EXPECT_EQ(after.state, stop);
        ASSERT_TRUE(world.state.db.conn()->execute("UPDATE mail_tidy_jobs SET state = 'cancelled' WHERE id = ?1", job.id));
    }
}

// What a kill leaves in flight is sent again at most once and counted once:
// label keys marked before their write go out again unchanged (even though
// the row shows them already), a marked enqueue goes out under the same
// dedupe key, and a finish whose audit reached the server writes none again.
TEST_F(TidyRunner, EffectsInFlightAtAKillAreRepeatedOnceAndCountedOnce) {
    // Already carries c_a, so without a mark it would count as unchanged and send nothing. The
    // "intended" mark below, holding the keys to write, makes it go out again and count as
    // changed.
    email(id_of(1), "甲", {{"ai_labels", {"c_a"}}});  // its write went through before the kill
    email(id_of(2), "甲");
    auto job = start({"relabel"}, "relabel");
    {
        auto conn = *world.state.db.conn();
        ASSERT_TRUE(ledger::commit(conn, job.id, {{"relabel", id_of(1), "intended", R"(["c_a"])"}}, nullptr));
    }
    auto c = ctx();
    ASSERT_TRUE(std::holds_alternative<Continue>(step_page(c, job)));
    EXPECT_EQ(patches(id_of(1)), 1u) << "the same keys once more";
    EXPECT_EQ(outcome(job, "relabel", id_of(1)), "changed");
    EXPECT_EQ(store::counter(job.counters, "changed"), 2);
    EXPECT_EQ(store::counter(job.counters, "unchanged"), 0);
    EXPECT_EQ(store::counter(job.counters, "checked"), 2);
    EXPECT_EQ(job.processed, 2);

    // a marked enqueue, then the finish whose audit came through
    ASSERT_TRUE(world.state.db.conn()->execute("UPDATE mail_tidy_jobs SET state = 'cancelled' WHERE id = ?1", job.id));
    // Grouping needs a usable mailbox; with the empty list from the fixture these e-mails would be
    // counted as unavailable and nothing would be queued.
    world.state.mailboxes->store("seal", {mail::ServerMailbox{"mb-1", "a@x.test", "connected", std::string("pw"),
                                                              json{{"host", "127.0.0.1"}, {"port", 1}, {"secure", true}, {"smtpHost", "127.0.0.1"},
                                                                   {"smtpPort", 1}, {"smtpSecurity", "tls"}}}});
    for (int i = 3; i <= 4; ++i)
        email(id_of(i), "甲", {{"handling_state", "open"}, {"state_actor_type", "ai"}, {"mailbox_id", "mb-1"}});
    auto group = start({"group"}, "group");
    {
        auto conn = *world.state.db.conn();
        // Only the mark is put in, not a worker_jobs row. The repeat creates the row for e-mail 3
        // and the normal path the one for e-mail 4, which makes 2.
        ASSERT_TRUE(ledger::commit(conn, group.id, {{"group", id_of(3), "intended", "mb-1"}}, nullptr));
    }
    auto end = pages(group);
    ASSERT_TRUE(std::holds_alternative<Finished>(end));
    EXPECT_EQ(store::counter(group.counters, "queuedGroup"), 2);
    EXPECT_EQ(world.gw.rows("worker_jobs").size(), 2u) << "one claim per e-mail";

    // pages() stops at Finished without calling finish, so no finish audit exists yet. This row
    // stands for one that reached the server; its job_id ties it to this job.
    world.gw.seed("audit_logs", {{{"id", "a-1"}, {"organization_id", org}, {"team_id", team}, {"action", "mail_tidy.finish"},
                                  {"resource_type", "team"}, {"resource_id", team}, {"changes", {{"job_id", group.id}}},
                                  {"created_at", core::util::now_iso()}}});
    {
        auto conn = *world.state.db.conn();
        // The finish belongs to the job as a whole, so its mark has an empty e-mail id.
        ASSERT_TRUE(ledger::commit(conn, group.id, {{"finish", "", "intended", std::nullopt}}, nullptr));
    }
    auto c2 = ctx();
    finish(c2, group);
    std::size_t audits = 0;
    for (const auto& r : world.gw.rows("audit_logs"))
        if (r.value("action", "") == "mail_tidy.finish") ++audits;
    EXPECT_EQ(audits, 1u);
    EXPECT_EQ(reload(group.id).state, "done");
}

TEST_F(TidyRunner, ChangedIdsStopAt2000) {
    auto job = start({"relabel"}, "relabel");
    std::vector<ledger::Entry> rows;
    // The ids count down from m-03000 to m-01000 as they are written, so sorting by id would put
    // m-01000 first. Finding m-03000 at the front proves the order of writing, and of the 2001
    // rows one is left out.
    for (int i = 0; i < 2001; ++i) rows.push_back({"relabel", fmt::format("m-{:05}", 3000 - i), "changed", std::nullopt});
    auto conn = *world.state.db.conn();
    ASSERT_TRUE(ledger::commit(conn, job.id, rows, nullptr));
    auto ids = ledger::changed_ids(conn, job.id);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 2000u);
    EXPECT_EQ(ids->front(), "m-03000") << "in the order they changed";
}

}  // namespace
}  // namespace tidepost::tidy::runner
