// The reclassification round against the stand-in: the five quiet seconds
// after the last request, pages after the cursor and the 300 e-mails of a
// round, the sources a job names, the guard that keeps a request recorded
// during a round, and the stops that keep the job and its cursor (the
// classifier out of reach, a failed write, a tidy-up deciding labels).
#include "screening/reclassify/round/round.hpp"

#include "core/util.hpp"
#include "screening/label_world.hpp"
#include "screening/reclassify/trigger.hpp"
#include "support/api_state.hpp"

#include <thread>

namespace tidepost::screening::reclassify::round {
namespace {

using nlohmann::json;

// Both lists are parsed, so tests compare their contents and not their spelling. The cursor stays
// optional because a missing one means "start from the first e-mail".
struct JobRow {
    json label_keys, subjects;
    std::optional<std::string> cursor;
    std::string updated_at;
};

class Round : public LabelWorld {
protected:
    // Throws the wake-up away, so a round runs only where a test calls run() itself.
    Schedule no_wake = [](std::chrono::milliseconds, std::function<void()>) {};

    void request(const Scope& scope) { trigger(world.state, remote(), scope, no_wake); }

    // No row gives nullopt, which the tests read as "the job is finished and deleted". A list that
    // is not valid JSON would throw here and fail the test.
    std::optional<JobRow> job() {
        auto c = *world.state.db.conn();
        auto st = c.query("SELECT label_keys, subjects, cursor, updated_at FROM zul_reclassify_jobs WHERE team_id = ?1", team);
        if (!*st->step()) return std::nullopt;
        return JobRow{json::parse(st->text(0)), json::parse(st->text(1)), st->text_opt(2), st->text(3)};
    }
    // Moves the job's last change `ago` into the past.
    void age(std::chrono::milliseconds ago) {
        // The round measures the quiet time from updated_at, so rewriting it replaces real
        // waiting. Calling request() again afterwards would undo this, since a request sets the
        // time anew.
        auto c = *world.state.db.conn();
        ASSERT_TRUE(c.execute("UPDATE zul_reclassify_jobs SET updated_at = ?1 WHERE team_id = ?2",
                              core::util::iso_millis(std::chrono::system_clock::now() - ago), team));
    }
    // Leaves updated_at as it is, so a job already made due by age() stays due.
    void set_cursor(const std::string& cursor) {
        auto c = *world.state.db.conn();
        ASSERT_TRUE(c.execute("UPDATE zul_reclassify_jobs SET cursor = ?1 WHERE team_id = ?2", cursor, team));
    }
    // Zero means that a round stopped before it read a single page of e-mails.
    std::size_t page_reads() const { return world.gw.log_for(world.gw.table_path("email_messages")).size(); }

    // `n` untagged e-mails whose subject is an example line of c_bills, so
    // they are decided without the classifier.
    void bills(int from, int to) {
        // Both ends are included: bills(1, 320) makes 320 e-mails. The subject has to equal the
        // example line, otherwise the classifier would be asked.
        label("c_bills", "Bills", {{"examples", "月度账单"}});
        for (int i = from; i <= to; ++i) email(id_of(i), "月度账单");
    }
};

TEST_F(Round, RequestsWithinTwoSecondsMergeIntoOneRowDueFiveSecondsAfterTheLast) {
    // The second request repeats c_b and the third names no key at all. The row must end with each
    // key once, in order, and the later subject must not push the keys out.
    request({{"c_b"}, {}, false});
    request({{"c_a", "c_b"}, {}, false});
    request({{}, {"Invoice"}, false});
    auto row = job();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->label_keys, json({"c_a", "c_b"}));
    EXPECT_EQ(row->subjects, json({"Invoice"}));

    // Three ages are tried: just recorded, 100 ms short of five seconds, and 100 ms past them. The
    // gap at 4900 ms leaves time for run() to start before the job really falls due.
    run(world.state);
    age(std::chrono::milliseconds(4900));
    run(world.state);
    EXPECT_EQ(page_reads(), 0u) << "not due before five quiet seconds";
    ASSERT_TRUE(job());

    age(std::chrono::milliseconds(5100));
    run(world.state);
    EXPECT_GT(page_reads(), 0u);
    EXPECT_FALSE(job()) << "nothing matched: the job is done and deleted";
}

TEST_F(Round, PagesAfterTheCursorAndLeavesTheRestAfter300) {
    bills(1, 320);
    // With the highest id this e-mail would be reached in the second round, if the edit time did
    // not keep it out.
    email(id_of(999), "月度账单", {{"labels_edited_at", "2026-01-02T00:00:00Z"}});
    request({{}, {}, true});
    age(std::chrono::seconds(6));
    run(world.state);
    auto row = job();
    ASSERT_TRUE(row) << "20 pages a round, the rest waits";
    // 300 e-mails over 20 pages are 15 a page. The cursor holds the last id that was finished, so
    // 301 is the first one of the next round.
    EXPECT_EQ(row->cursor, id_of(300));
    EXPECT_EQ(labels_of(id_of(300)), json({"c_bills"}));
    EXPECT_EQ(labels_of(id_of(301)), json::array());
    EXPECT_NE(testsupport::log_text().find("[ZUL] 重分类 300 封（300 封过了 ZUL），还有，下一轮接着跑"), std::string::npos);

    // No second age() is needed: the row is still due, so saving the cursor did not restart the
    // five quiet seconds.
    run(world.state);
    EXPECT_FALSE(job());
    EXPECT_EQ(labels_of(id_of(320)), json({"c_bills"}));
    EXPECT_EQ(labels_of(id_of(999)), json::array()) << "labels a person set are never decided again";
    EXPECT_TRUE(zul.calls().empty()) << "example lines decide without the classifier";
}

TEST_F(Round, TheSourcesAJobNames) {
    label("c_bills", "Bills");
    // The label source drops "%" and "," from a key before it searches, so this one looks for
    // c_xy, the label that the fourth case carries.
    label("c_x%,y", "Odd");
    const struct {
        std::string id, subject;
        json labels;
        bool taken;
    } cases[] = {
        {id_of(1), "q3-report 1005", json::array({"c_other"}), true},   // subject source: "_" and "%" stand for one character
        {id_of(2), "Q3 report 100% final", json::array({"c_other"}), false},  // longer: no match
        {id_of(3), "whatever", json::array({"c_bills"}), true},          // label source
        {id_of(4), "whatever", json::array({"c_xy"}), true},             // the key without "%" and ","
        {id_of(5), "whatever", json::array({"c_other"}), false},
    };
    for (const auto& c : cases) email(c.id, c.subject, {{"ai_labels", c.labels}});
    // The subject is compared without regard to case and over its whole length. Against "q3-report
    // 1005" the "_" takes the "-" and the "%" takes the "5". In "Q3 report 100% final" both find a
    // character too, but " final" is left over.
    Job j{{"c_bills", "c_x%,y"}, {"Q3_report 100%"}, false, std::nullopt};
    auto page = next_page(remote(), j, std::nullopt);
    ASSERT_TRUE(page) << page.error().message;
    std::vector<std::string> ids;
    for (const auto& r : *page) ids.push_back(r["id"]);
    // Compares presence with the expected flag, so an e-mail wrongly taken fails just as one
    // wrongly left out.
    for (const auto& c : cases)
        EXPECT_EQ(std::find(ids.begin(), ids.end(), c.id) != ids.end(), c.taken) << c.id << " " << c.subject;
    // The order matters because the cursor is a single id that stands for everything up to it. In
    // an unsorted page, e-mails with smaller ids could be skipped for good.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

    // The cursor itself is excluded: 1 and 3 are behind it, 5 matches no source, and 4 is left.
    auto after = next_page(remote(), j, id_of(3));
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ((*after)[0]["id"], id_of(4));
}

TEST_F(Round, ARequestDuringTheRoundIsKeptAndStartsAgainFromTheFirstEmail) {
    label("c_bills", "Bills");
    // This subject is no example line, so the e-mails need the classifier, and the round can be
    // stopped at that call.
    for (int i = 1; i <= 20; ++i) email(id_of(i), "Bills of May");
    request({{}, {}, true});
    age(std::chrono::seconds(6));
    world.gw.inject(testsupport::Fault::held(world.gw.workflow_path("desktop-zul-classify")));
    // The held call blocks run(), so the round needs a thread of its own while the test goes on
    // recording.
    std::thread round([&] { run(world.state); });
    // Once the call is held, the round has read its job row, so the next request surely falls into
    // the middle of it.
    ASSERT_TRUE(world.gw.wait_held(1));
    request({{"c_new"}, {}, false});
    const auto merged = job();
    // The hold goes first, so that a later classifier call of the same round cannot get stuck and
    // leave join() waiting.
    world.gw.clear_faults();
    world.gw.release();
    round.join();

    auto row = job();
    ASSERT_TRUE(row) << "the round's delete no longer matches";
    EXPECT_EQ(row->cursor, std::nullopt) << "nor do its cursor saves";
    EXPECT_EQ(row->label_keys, json({"c_new"}));
    // An unchanged time shows that the round wrote nothing to the row after the merge. E-mail 20
    // lies on the second page, so its label below shows that the round still went on.
    EXPECT_EQ(row->updated_at, merged->updated_at);
    EXPECT_EQ(labels_of(id_of(20)), json({"c_bills"})) << "the round went on with the scope it read";
}

TEST_F(Round, StopsAndKeepsTheCursorWhenTheClassifierIsDownOrAWriteFails) {
    const auto zul_path = world.gw.workflow_path("desktop-zul-classify");
    // The three ways to stop differ: a proper answer that carries an error code, a bad HTTP
    // status, and a classifier that works while saving the e-mail fails.
    const struct {
        std::string name;
        testsupport::Fault fault;
        std::string log;
    } cases[] = {
        {"classifier down",
         {"POST", zul_path, 0, {}, false, testsupport::Answer::json({{"success", false}, {"code", "ZUL_UNAVAILABLE"}})},
         "[ZUL] 重分类暂停到下一轮：ZUL 没给出结果（ZUL_UNAVAILABLE）"},
        {"classifier unreachable", {"POST", zul_path, 0, {}, false, testsupport::Answer::text("down", 502)},
         "[ZUL] 重分类暂停到下一轮：调用失败"},
        {"write fails",
         {"PATCH", world.gw.table_path("email_messages"), 0, {}, false, testsupport::Answer::json({{"message", "boom"}}, 500)},
         "[ZUL] 重分类暂停到下一轮：tidepost 服务出错了"},
    };
    label("c_bills", "Bills");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases use the same ids, and labels written by the case before would hide a round
        // that did nothing.
        world.gw.update("email_messages", [](std::vector<json>& rows) { rows.clear(); });
        for (int i = 1; i <= 20; ++i) email(id_of(i), "Bills of May");
        request({{}, {}, true});
        age(std::chrono::seconds(6));
        // Has to come after request(), which clears the cursor. E-mails 6 to 20 remain, which is
        // one page of 15.
        set_cursor(id_of(5));  // a page saved by an earlier round
        world.gw.inject(c.fault);
        run(world.state);
        auto row = job();
        ASSERT_TRUE(row) << "the job is kept";
        EXPECT_EQ(row->cursor, id_of(5)) << "no cursor is saved past a page that did not finish";
        EXPECT_NE(testsupport::log_text().find(c.log), std::string::npos);

        world.gw.clear_faults();
        run(world.state);
        EXPECT_FALSE(job()) << "the next round finishes";
        EXPECT_EQ(labels_of(id_of(20)), json({"c_bills"}));
        EXPECT_EQ(labels_of(id_of(5)), json::array()) << "before the cursor";
        auto c2 = *world.state.db.conn();
        // Normally the row is gone by now. This keeps a failed case from handing its job and
        // cursor to the next one.
        ASSERT_TRUE(c2.exec("DELETE FROM zul_reclassify_jobs"));
    }
}

TEST_F(Round, LeavesTheJobAloneWhileATidyUpDecidesLabels) {
    bills(1, 3);
    request({{}, {}, true});
    age(std::chrono::seconds(6));
    // The tidy-up is running and in its relabel phase. The job is due as well, so nothing but the
    // tidy-up can hold the round back.
    auto c = *world.state.db.conn();
    ASSERT_TRUE(c.execute("INSERT INTO mail_tidy_jobs (id, team_id, organization_id, profile_id, steps, scope, state, phase, "
                          "created_at, updated_at) VALUES ('t1', ?1, ?2, 'p-alice', '[\"analyze\",\"relabel\"]', '{}', "
                          "'running', 'relabel', 'x', 'x')",
                          team, org));
    run(world.state);
    EXPECT_TRUE(job());
    EXPECT_EQ(page_reads(), 0u);

    // The state stays 'running' and only the phase changes, so it is the phase that blocks the
    // round. The waiting job then runs without a new request.
    ASSERT_TRUE(c.exec("UPDATE mail_tidy_jobs SET phase = 'group'"));
    run(world.state);
    EXPECT_FALSE(job());
}

}  // namespace
}  // namespace tidepost::screening::reclassify::round
