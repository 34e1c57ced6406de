// The tidy-up requests against the gateway stand-in, signed in as a team
// manager: the estimate's counts and the requests they cost, the grouping
// queue (decisions, rotation of 250 pending items, 600 failed), the job
// view, the start request's refusals in their order with what reached the
// server, two starts at once, pause / resume / cancel with the audit log,
// and the two local-store mends (a failed retry leaves nothing behind, a
// state change that did not take is not answered as done).
#include "tidy/requests.hpp"

#include "core/util.hpp"
#include "tidy/estimate.hpp"
#include "tidy/group.hpp"
#include "tidy/remote_count.hpp"
#include "tidy/store.hpp"
#include "tidy/view.hpp"
#include "support/api_state.hpp"
#include "support/gateway_labelling.hpp"
#include "support/gateway_screening.hpp"
#include "support/mail_space.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

namespace tidepost::tidy::request_cases {
namespace {

using nlohmann::json;
namespace ts = testsupport;

const std::string kTeam = "33333333-3333-4333-8333-333333333333";
const std::string kMb1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa1";
const std::string kMb2 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa2";

mail::ServerMailbox mailbox(const std::string& id, const std::string& status) {
    // Port 1 on loopback refuses at once: the remote count finds it unreachable.
    return mail::ServerMailbox{id, id.substr(35) + "@x.test", status, std::string("pw"),
                               json{{"host", "127.0.0.1"}, {"port", 1}, {"secure", true}, {"smtpHost", "127.0.0.1"},
                                    {"smtpPort", 1}, {"smtpSecurity", "tls"}}};
}

class Tidy : public ::testing::Test {
protected:
    ts::SignedInWorld world;

    void SetUp() override {
        ts::log_text();
        ts::serve_screening(world.gw);  // the smart-classification switch
        ts::sign_in_to(world, ts::SpaceSpec{});
        ts::pay_for(world.gw, kTeam, "org-1");
        ts::set_sorting(world.gw, "org-1", true);
        world.gw.seed("email_labels", {{{"id", "l1"}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"key", "k1"},
                                        {"name", "订单"}, {"enabled", true}, {"sort_order", 1}}});
        // One connected and one paused mailbox: mail in the paused one can be relabelled or
        // analysed but counts as "unavailable" for grouping.
        world.state.mailboxes->store("seal", {mailbox(kMb1, "connected"), mailbox(kMb2, "paused")});
    }

    // Remote counts are cached for a while, so they are dropped here to keep one test's numbers
    // from answering the next test's start request.
    void TearDown() override { remote_count::forget_counts_everywhere(world.state.db); }

    account::remote::Remote remote() {
        auto r = account::remote::connect(world.state);
        if (!r) throw std::runtime_error(r.error().message);
        return *r;
    }

    // The defaults describe mail that AI has finished and nobody has touched, which is what the
    // relabel step takes. Each test names just the fields that differ.
    void mail(const std::string& id, json extra) {
        json m = {{"id", id},
                  {"organization_id", "org-1"},
                  {"team_id", kTeam},
                  {"mailbox_id", kMb1},
                  {"received_at", "2026-01-05T00:00:00.000Z"},
                  {"processing_status", "completed"},
                  {"ai_labels", json::array()},
                  {"ai_processed_at", "2026-01-05T00:01:00.000Z"},
                  {"handling_state", "open"},
                  {"state_actor_type", "ai"}};
        // Overrides replace a default key by key; a null in `extra` is stored as null and does not
        // remove the field, as e3 needs for ai_processed_at.
        for (auto& [k, v] : extra.items()) m[k] = v;
        world.gw.seed("email_messages", {m});
    }

    // e1 relabel, e2 hand-labelled, e3 waiting for AI, e4 failed analysis in
    // a paused mailbox; a deleted one and another team's do not count.
    void seed_mail() {
        mail("e1", {{"received_at", "2026-01-02T00:00:00.000Z"}});
        mail("e2", {{"labels_edited_at", "2026-01-06T00:00:00.000Z"}, {"ai_labels", {"k1"}}});
        mail("e3", {{"processing_status", "pending"}, {"ai_processed_at", nullptr}});
        mail("e4", {{"processing_status", "failed"}, {"ai_processed_at", nullptr}, {"mailbox_id", kMb2},
                    {"ai_labels", {"k1"}}, {"received_at", "2026-01-09T00:00:00.000Z"}});
        // Its date is the oldest of the team's mail, so a query that forgot the deletion filter
        // would shift `earliest` as well as the counts.
        mail("gone", {{"deleted_at", "2026-01-07T00:00:00.000Z"}, {"received_at", "2025-01-01T00:00:00.000Z"}});
        mail("other", {{"team_id", "t-other"}});
    }

    // Counts the requests logged since the last clear_log. The slash in front makes the whole last
    // path segment match, so a table whose name merely ends the same way is not counted.
    std::size_t requests_to(std::string_view table) {
        std::size_t n = 0;
        for (const auto& r : world.gw.log())
            if (r.path.ends_with("/" + std::string(table))) ++n;
        return n;
    }

    core::db::Conn conn() { return std::move(*world.state.db.conn()); }

    // Writes a job straight into the local database, past the start request's checks. Phase "done"
    // and processed 7 are fixed here, and the retry test relies on that 7. `created` fills both
    // created_at and updated_at.
    void put_job(const std::string& id, const std::string& state, json failed = json::array(), json counters = json::object(),
                 const std::string& created = "2026-01-01T00:00:00.000Z") {
        // A failed ASSERT leaves this helper but not the calling test, which goes on without the
        // row.
        auto c = conn();
        ASSERT_TRUE(c.execute("INSERT INTO mail_tidy_jobs (id, team_id, organization_id, profile_id, steps, scope, state, "
                              "phase, processed, counters, failed_ids, created_at, updated_at) VALUES (?1, ?2, 'org-1', "
                              "'profile-ann', '[\"relabel\",\"group\"]', '{}', ?3, 'done', 7, ?4, ?5, ?6, ?6)",
                              id, kTeam, state, counters.dump(), failed.dump(), created));
    }

    // Adds one e-mail to a job's grouping list. Without a queue id the column stays NULL, meaning
    // that no particular queue row is expected; `at` fills both timestamps.
    void put_item(const std::string& job, const std::string& email, const std::string& status,
                  std::optional<std::int64_t> queue_id = std::nullopt, const std::string& at = "2026-01-01T00:00:00.000Z") {
        auto c = conn();
        ASSERT_TRUE(c.execute("INSERT INTO mail_tidy_group_items (job_id, email_id, queue_job_id, status, created_at, "
                              "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                              job, email, queue_id, status, at));
    }

    // A refused result becomes null JSON, whose members read as null too, so a chained lookup such
    // as ["job"]["state"] fails its comparison instead of throwing.
    json body_of(const api::http::Result& r) { return r ? r->as_json()->value : json(nullptr); }
};

TEST_F(Tidy, EstimateCountsEachStepWithItsRequests) {
    seed_mail();
    // Traced for relabel, analyze and group together: e1 is relabelled, e3 and e4 are analysed, e1
    // to e3 are grouped and e4 is unavailable because its mailbox is paused. That makes 1 + 2 + 3
    // = 6 pieces of work on 4 different e-mails.
    const struct {
        std::vector<std::string> steps;
        // With this set, the scope shrinks to e1 and e3, which carry no label. e2 drops out with
        // its k1, so `manual` falls from 1 to 0, and e4 drops out of `analyze`.
        bool untagged;
        std::vector<std::string> mailboxes;
        json want;  // members checked
        std::size_t counts;  // count requests (the two edge reads come on top)
    } cases[] = {
        {{"relabel"}, false, {}, {{"scope", 4}, {"relabel", 1}, {"manual", 1}, {"waiting", 1}, {"analyze", 0}, {"group", 0},
                                  {"inRange", 4}, {"total", 1}, {"emails", 1}, {"estimateSeconds", 0}, {"long", false}}, 4},
        {{"relabel", "analyze"}, false, {}, {{"waiting", 0}, {"analyze", 2}, {"aiEmails", 2}, {"total", 3}}, 4},
        {{"relabel", "analyze", "group"}, false, {},
         {{"relabel", 1}, {"analyze", 2}, {"group", 3}, {"unavailable", 1}, {"total", 6}, {"emails", 4},
          {"estimateSeconds", 2}, {"earliest", "2026-01-02T00:00:00.000Z"}, {"latest", "2026-01-09T00:00:00.000Z"}}, 8},
        {{"relabel"}, true, {}, {{"scope", 2}, {"inRange", 2}, {"relabel", 1}, {"manual", 0}, {"waiting", 1}}, 4},
        // grouping takes labelled mail too: it is in range, and the e-mails touched never outnumber those in range
        {{"relabel", "group"}, true, {}, {{"scope", 2}, {"inRange", 4}, {"emails", 3}, {"total", 4}}, 8},
        {{"analyze"}, true, {}, {{"analyze", 1}}, 2},
        {{"group"}, false, {kMb2}, {{"group", 0}, {"unavailable", 1}, {"scope", 1}}, 2},
        {{"group"}, false, {kMb1}, {{"group", 3}, {"unavailable", 0}}, 3},
    };
    for (const auto& c : cases) {
        store::Range range;
        range.untagged_only = c.untagged;
        range.mailbox_ids = c.mailboxes;
        // Cleared for each case so that the request count below belongs to this estimate alone.
        world.gw.clear_log();
        auto e = estimate::estimate_for(world.state, remote(), c.steps, range);
        ASSERT_TRUE(e) << e.error().message;
        for (auto& [k, v] : c.want.items()) EXPECT_EQ((*e)[k], v) << k << " of " << c.want;
        // Pins the cost as well as the result: the first case may send 4 + 2 = 6 requests to the
        // table, and one more query in the estimate fails here.
        EXPECT_EQ(requests_to("email_messages"), c.counts + 2) << c.want;
    }
    // every mailbox paused: nothing groupable, everything to group unavailable
    world.state.mailboxes->store("seal", {mailbox(kMb1, "paused")});
    // The new list has no kMb2 at all, yet e4 still counts: mail whose mailbox is not listed is
    // unavailable just like mail in a paused one, hence 4.
    auto e = estimate::estimate_for(world.state, remote(), {"group"}, {});
    EXPECT_EQ((*e)["group"], 0);
    EXPECT_EQ((*e)["unavailable"], 4);
    // an empty range
    store::Range recent;
    // Later than the newest seeded mail, so the range is empty; the edges must then be null and
    // not a date from outside the range.
    recent.since = "2027-01-01T00:00:00.000Z";
    e = estimate::estimate_for(world.state, remote(), {"relabel", "analyze", "group"}, recent);
    EXPECT_EQ((*e)["total"], 0);
    EXPECT_EQ((*e)["earliest"], nullptr);
    EXPECT_EQ((*e)["long"], false);
    // the request reads its query; a failing read fails the whole estimate
    auto bad = estimate::estimate(world.state, ts::SignedInWorld::request("GET", "/api/mail-tidy/estimate?steps=relabel&days=abc"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "时间范围只能选最近 30 天、最近 90 天或全部");
    // A `days` that is present but empty is refused; it is not read as "no limit", which would
    // silently widen the range to the whole mailbox.
    bad = estimate::estimate(world.state, ts::SignedInWorld::request("GET", "/api/mail-tidy/estimate?steps=relabel&days="));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400);
    // The query is read leniently elsewhere: %2B90 decodes to "+90" and counts as 90, the unknown
    // step x is dropped, and so are the empty entries after the trailing commas.
    auto fine = estimate::estimate(world.state, ts::SignedInWorld::request("GET", "/api/mail-tidy/estimate?steps=group,x&days=%2B90&mailboxIds=" + kMb1 + ",,&untaggedOnly=true"));
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(fine->as_json()->value["scope"], 0);  // the seeded mail is older than 90 days
    // One refused read is enough to fail the estimate, since a partial count would look like a
    // real one. The server's own text "boom" must not reach the user.
    world.gw.inject(ts::Fault::status(world.gw.table_path("email_messages"), 500, {{"message", "boom"}}));
    auto failed = estimate::estimate_for(world.state, remote(), {"relabel"}, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "tidepost 服务出错了，请稍后再试");
}

// Each item is looked up by its dedupe key, then the queue row's id is compared with the recorded
// one, and only then does the row's status decide. d2 shows why the order matters: row 99 is
// completed, but the item recorded 5, so it fails as replaced.
TEST_F(Tidy, RefreshDecidesEachItemByItsQueueRow) {
    put_job("j", "done");
    const std::string long_error(400, 'x');
    // `recorded` is the queue id kept with the local item and `queue` the row on the server, null
    // for none; `status` and `error` are what the refresh must write. d8 has no recorded id, so
    // whichever row carries its key is accepted.
    struct Row { std::string email; std::optional<std::int64_t> recorded; json queue; std::string status; std::optional<std::string> error; };
    const Row rows[] = {
        {"d1", 1, nullptr, "failed", "后台队列里找不到这封的任务"},
        {"d2", 5, {{"id", 99}, {"status", "completed"}}, "failed", "后台任务被别的操作替换，无法确认这一批的结果"},
        {"d3", 3, {{"id", 3}, {"status", "failed"}}, "failed", "后台处理失败"},
        {"d4", 4, {{"id", 4}, {"status", "failed"}, {"last_error", long_error}}, "failed", std::string(300, 'x')},
        {"d5", 6, {{"id", 6}, {"status", "completed"}}, "completed", std::nullopt},
        {"d6", 7, {{"id", 7}, {"status", "cancelled"}}, "cancelled", std::nullopt},
        {"d7", 8, {{"id", 8}, {"status", "queued"}}, "pending", std::nullopt},
        {"d8", std::nullopt, {{"id", 9}, {"status", "completed"}}, "completed", std::nullopt},
    };
    for (const auto& r : rows) {
        put_item("j", r.email, "pending", r.recorded);
        // Leaves d1 without a queue row, the case in which the refresh cannot find the task.
        if (r.queue.is_null()) continue;
        json q = r.queue;
        // The key ties the server's row to the local item; the ids alone would not, as d2 and d8
        // show.
        q["dedupe_key"] = "work-claim:" + r.email;
        q["organization_id"] = "org-1";
        q["team_id"] = kTeam;
        world.gw.seed("worker_jobs", {q});
    }
    ASSERT_TRUE(group::refresh_group_items(world.state, remote(), "j"));
    auto c = conn();
    for (const auto& r : rows) {
        auto st = c.query("SELECT status, error FROM mail_tidy_group_items WHERE email_id = ?1", r.email);
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->text(0), r.status) << r.email;
        // The error is NULL unless the item failed. d4's 400 characters are cut to 300, and d3,
        // whose row has no last_error, gets a general text.
        EXPECT_EQ(st->text_opt(1), r.error) << r.email;
    }
    EXPECT_EQ(group::unsettled_group_job(world.state, kTeam), "j");  // d7 still pending
    // The two flags come back unchanged as `refreshed` and `backgroundEnabled`. The eight items
    // split into 2 + 1 + 4 + 1, and the single pending one keeps `settled` false.
    auto p = group::group_progress_view(c, "j", true, true);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (json{{"total", 8}, {"completed", 2}, {"pending", 1}, {"failed", 4}, {"cancelled", 1},
                        {"failedIds", {"d1", "d2", "d3", "d4"}}, {"settled", false}, {"refreshed", true},
                        {"backgroundEnabled", true}}));
}

// A refresh asks about at most 100 items, and those looked at longest ago come first. With 250
// pending the rounds cover e000 to e099, e100 to e199, then e200 to e249 together with e000 to
// e049 again, so none is starved.
TEST_F(Tidy, RefreshRotatesThroughMoreThanAHundredPendingItems) {
    put_job("j", "done");
    for (int i = 0; i < 250; ++i) {
        const auto email = fmt::format("e{:03}", i);
        put_item("j", email, "pending", i + 1);
        // "running" keeps the items pending after a look, so the same 250 stay in the rotation for
        // all three rounds.
        world.gw.seed("worker_jobs", {{{"id", i + 1}, {"dedupe_key", "work-claim:" + email}, {"organization_id", "org-1"},
                                       {"team_id", kTeam}, {"status", "running"}}});
    }
    std::vector<std::vector<std::string>> looked;
    for (int round = 0; round < 3; ++round) {
        world.gw.clear_log();
        ASSERT_TRUE(group::refresh_group_items(world.state, remote(), "j"));
        auto log = world.gw.log();
        // The whole batch must go out as one request, not one for each item.
        ASSERT_EQ(log.size(), 1u);
        auto keys = log[0].param("dedupe_key.in").value_or("");
        std::vector<std::string> ids;
        for (std::size_t at = 0; at < keys.size();) {
            auto comma = keys.find(',', at);
            // Takes the e-mail id out of each list entry: "work-claim:" is 11 characters long, so
            // "work-claim:e000,work-claim:e001" gives e000 and e001.
            ids.push_back(keys.substr(at + 11, (comma == std::string::npos ? keys.size() : comma) - at - 11));
            at = comma == std::string::npos ? keys.size() : comma + 1;
        }
        looked.push_back(ids);
        // Keeps the rounds a few milliseconds apart, so that times written to the millisecond
        // differ from one round to the next.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(looked[0].size(), 100u);
    EXPECT_EQ(looked[0].front(), "e000");
    EXPECT_EQ(looked[1].front(), "e100");
    std::vector<std::string> third = looked[2];
    // The third batch mixes two groups, and sorting it checks which items were taken without
    // fixing their order: places 0 to 49 are the second look at e000 to e049, places 50 to 99 the
    // first look at e200 to e249.
    std::sort(third.begin(), third.end());
    ASSERT_EQ(third.size(), 100u);
    EXPECT_EQ(third.front(), "e000");
    EXPECT_EQ(third[49], "e049");
    EXPECT_EQ(third[50], "e200");
    EXPECT_EQ(third.back(), "e249");
}

TEST_F(Tidy, ProgressShowsFiveHundredOfMoreFailedIds) {
    put_job("j", "done");
    auto c = conn();
    for (int i = 0; i < 600; ++i) put_item("j", fmt::format("f{:03}", i), "failed");
    auto p = group::group_progress_view(c, "j", false, false);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["failed"], 600);
    // The list stops at 500 ids while the count beside it stays 600, so a reader must take the
    // number from `failed` and not from the list's length.
    EXPECT_EQ((*p)["failedIds"].size(), 500u);
    EXPECT_EQ((*p)["settled"], true);
    // A job without group items has no progress to show, which differs from a progress with zeros.
    EXPECT_FALSE(group::group_progress_view(c, "none", true, true));
    world.gw.clear_log();
    ASSERT_TRUE(group::refresh_group_items(world.state, remote(), "j"));
    EXPECT_TRUE(world.gw.log().empty());  // nothing pending: no server request
}

TEST_F(Tidy, GroupPageQueuesUsableMailAndCountsTheRest) {
    put_job("j", "running");
    auto job = store::current_job(world.state, kTeam);
    ASSERT_TRUE(job);
    // g1 is in the connected mailbox, g2 in the paused one and g3 names no mailbox; the last two
    // are both counted as unavailable and get no queue row.
    std::vector<json> rows = {{{"id", "g1"}, {"mailbox_id", kMb1}}, {{"id", "g2"}, {"mailbox_id", kMb2}}, {{"id", "g3"}}};
    EXPECT_EQ(group::group_page(world.state, remote(), *job, rows), 1);
    EXPECT_EQ(store::counter(job->counters, "queuedGroup"), 1);
    EXPECT_EQ(store::counter(job->counters, "unavailable"), 2);
    auto queued = world.gw.rows("worker_jobs");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["dedupe_key"], "work-claim:g1");
    EXPECT_EQ(queued[0]["payload"], (json{{"reason", "tidy_group"}}));
    // The id the server gave the queue row is recorded with the local item; a later refresh needs
    // it to notice that the row was replaced by another task.
    auto c = conn();
    EXPECT_EQ(*c.scalar("SELECT queue_job_id FROM mail_tidy_group_items WHERE email_id = 'g1' AND status = 'pending'"),
              queued[0]["id"].get<std::int64_t>());
}

// The view is built from the job alone, so this needs neither a database nor a server.
TEST(TidyView, HidesIdListsUntilFinished) {
    store::Job job;
    job.id = "j";
    job.state = "running";
    job.failed_ids = {"a", "b"};
    job.counters = store::empty_counters();
    json changed = json::array();
    for (int i = 0; i < 600; ++i) changed.push_back(fmt::format("c{}", i));
    // 600 ids go past the view's limit of 500, while two failed ids are enough to compare the list
    // with its count.
    job.counters["changedIds"] = changed;
    job.counters["fetchedIds"] = {"x"};
    job.counters["groupOnlyIds"] = {"y"};
    auto v = view::job_view(job, std::nullopt);
    // While the job runs the lists stay empty, but failedCount already gives the 2, so a page can
    // show progress without the ids.
    EXPECT_EQ(v["failedIds"], json::array());
    EXPECT_EQ(v["changedIds"], json::array());
    EXPECT_EQ(v["failedCount"], 2);
    EXPECT_EQ(v["groupProgress"], nullptr);
    // These two lists are bookkeeping for the job and are left out of the counters sent to the
    // page.
    EXPECT_FALSE(v["counters"].contains("fetchedIds"));
    EXPECT_FALSE(v["counters"].contains("groupOnlyIds"));
    job.state = "done";
    v = view::job_view(job, json{{"total", 1}});
    EXPECT_EQ(v["failedIds"], (json{"a", "b"}));
    // The limit applies to the view's own list; the copy inside `counters` keeps its 600 entries.
    EXPECT_EQ(v["changedIds"].size(), 500u);
    EXPECT_EQ(v["counters"]["changedIds"].size(), 600u);
    EXPECT_EQ(v["groupProgress"], (json{{"total", 1}}));
}

// The cases share one world and no setup is undone, so their order matters: each one clears what
// refused the case before it and adds the next obstacle. Moving or removing a case changes what
// the later ones meet.
TEST_F(Tidy, CreateRefusesInOrderAndReachesTheServerOnlyAsFarAsItGot) {
    seed_mail();
    const json start = {{"confirm", true}, {"steps", {"relabel"}}};
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string body;
        long status;
        std::string error;
        // False means the refusal must come before the estimate, so that a start which cannot
        // succeed costs no counting requests.
        bool counted;  // the estimate's counts were asked for
    };
    const std::vector<Case> cases = {
        {"no body", [] {}, "", 400, "请先看一下要整理的数量，再确认开始", false},
        {"confirm as text", [] {}, R"({"confirm":"true","steps":["relabel"]})", 400, "请先看一下要整理的数量，再确认开始", false},
        {"no step", [] {}, R"({"confirm":true,"steps":["x"]})", 400, "请至少勾选一项整理内容", false},
        {"bad mailbox", [] {}, R"({"confirm":true,"steps":["relabel"],"mailboxIds":["nope"]})", 400, "邮箱编号不对", false},
        {"seven days", [] {}, R"({"confirm":true,"steps":["relabel"],"days":7})", 400, "时间范围只能选最近 30 天、最近 90 天或全部", false},
        {"no enabled label", [&] {
             // Labels are checked before running jobs; the next case has to enable them again to
             // get further.
             world.gw.update("email_labels", [](std::vector<json>& rows) { for (auto& r : rows) r["enabled"] = false; });
         }, start.dump(), 409, "还没有启用的分类，请先在智能分类里建分类", false},
        {"a paused job", [&] {
             world.gw.update("email_labels", [](std::vector<json>& rows) { for (auto& r : rows) r["enabled"] = true; });
             // A paused job blocks a new start just as a running one does.
             put_job("p", "paused");
         }, start.dump(), 409, "已经有一个整理任务在进行，请先看当前任务", false},
        {"unsettled grouping", [&] {
             // The job itself is finished now, so the refusal can come only from its pending group
             // item.
             auto c = conn();
             ASSERT_TRUE(c.execute("UPDATE mail_tidy_jobs SET state = 'done' WHERE id = 'p'"));
             put_item("p", "e1", "pending", 77);
             // Row 77 matches the id recorded with the item and is still running, so a refresh
             // finds the item and leaves it pending.
             world.gw.seed("worker_jobs", {{{"id", 77}, {"dedupe_key", "work-claim:e1"}, {"organization_id", "org-1"},
                                            {"team_id", kTeam}, {"status", "running"}}});
         }, start.dump(), 409, "上一次整理排给后台的“归到一起”还没处理完，请等它完成后再开始", false},
        {"nothing in range", [&] {
             // With the queue row completed, the refresh inside the start request settles e1 and
             // the check passes. The start then gets as far as the estimate, which finds nothing
             // in the last 30 days.
             world.gw.update("worker_jobs", [](std::vector<json>& rows) { for (auto& r : rows) r["status"] = "completed"; });
         }, R"({"confirm":true,"steps":["relabel"],"untaggedOnly":true,"days":30})", 409, "范围内没有可整理的邮件", true},
        {"AI not confirmed", [] {}, R"({"confirm":true,"steps":["analyze"]})", 400,
         "有邮件要交给 AI 分析，会用 AI 额度，请确认后再开始", true},
        {"no AI credit", [&] { world.accounts.set_credit("org-1", false); },
         R"({"confirm":true,"steps":["analyze"],"confirmCost":true})", 402,
         "AI 额度已用完，不能同步邮件并分析，也不能补全 AI 摘要和重要性", true},
    };
    for (const auto& c : cases) {
        c.setup();
        // Comes after the setup, so that requests caused by preparing a case are not taken for the
        // start request's own.
        world.gw.clear_log();
        auto r = requests::create(world.state, c.body);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().status, c.status) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
        EXPECT_EQ(requests_to("email_messages") > 0, c.counted) << c.name;
        // An unconfirmed body is turned away before a single request goes out, even the ones that
        // read the team or the labels.
        if (c.name.starts_with("no body") || c.name.starts_with("confirm")) {
            EXPECT_TRUE(world.gw.log().empty()) << c.name;
        }
    }
    EXPECT_EQ(requests_to("audit_logs"), 0u);
    auto c = conn();
    EXPECT_EQ(*c.scalar("SELECT COUNT(*) FROM mail_tidy_jobs"), 1);  // only the one the cases put there
}

// Follows one job through its states. The wake signal is checked at each change because the
// background process depends on it to notice new work.
TEST_F(Tidy, StartPauseResumeCancelWithTheAuditLog) {
    seed_mail();
    auto started = requests::create(world.state, R"({"confirm":true,"steps":["relabel","analyze"],"confirmCost":true})");
    ASSERT_TRUE(started) << started.error().message;
    auto body = body_of(started);
    EXPECT_EQ(body["job"]["state"], "running");
    EXPECT_EQ(body["job"]["phase"], "fetch");
    EXPECT_EQ(body["job"]["groupProgress"], nullptr);
    // One e-mail to relabel (e1) and two to analyse (e3 and e4).
    EXPECT_EQ(body["estimate"]["total"], 3);
    // The connected mailbox refuses on port 1 and is reported as unreachable; the paused one is
    // not counted. A mailbox that cannot be asked does not stop the start.
    EXPECT_EQ(body["toFetch"], (json{{"earliest", nullptr}, {"missing", 0}, {"timedOut", 0}, {"unreachable", 1}}));
    // A wait of zero just tests the signal and also uses it up. Without this line the check after
    // the pause would still see the start's wake.
    EXPECT_TRUE(world.state.process_wake->wait_for(std::chrono::milliseconds(0)));
    auto audits = world.gw.rows("audit_logs");
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0]["action"], "mail_tidy.start");
    EXPECT_EQ(audits[0]["resource_id"], kTeam);
    EXPECT_EQ(audits[0]["changes"]["job_id"], body["job"]["id"]);
    // The log keeps the plain number of missing messages, while the answer above carries the whole
    // toFetch object.
    EXPECT_EQ(audits[0]["changes"]["toFetch"], 0);

    auto state_of = [&](const api::http::Result& r) { return body_of(r)["job"]["state"]; };
    auto paused = requests::pause(world.state);
    EXPECT_EQ(state_of(paused), "paused");
    EXPECT_EQ(body_of(paused)["job"]["note"], "已暂停");
    // Pausing gives the background process nothing to do, so it must not be woken.
    EXPECT_FALSE(world.state.process_wake->wait_for(std::chrono::milliseconds(0)));
    // Pausing twice is answered as a success with the same state, whereas resuming a job that is
    // not paused is refused below.
    EXPECT_EQ(state_of(requests::pause(world.state)), "paused");
    EXPECT_EQ(state_of(requests::resume(world.state)), "running");
    EXPECT_TRUE(world.state.process_wake->wait_for(std::chrono::milliseconds(0)));
    auto again = requests::resume(world.state);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "任务没有暂停");
    auto cancelled = requests::cancel(world.state);
    EXPECT_EQ(state_of(cancelled), "cancelled");
    EXPECT_NE(body_of(cancelled)["job"]["finishedAt"], nullptr);
    // A cancelled job is no longer active, so there is nothing left to pause.
    auto none = requests::pause(world.state);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status, 409);
    EXPECT_EQ(none.error().message, "现在没有进行中的整理任务");
    // Unlike the changes above, the job view still finds the finished job, so the page can show
    // how the last one ended.
    auto current = requests::current(world.state);
    ASSERT_TRUE(current);
    EXPECT_EQ(body_of(current)["job"]["state"], "cancelled");
    EXPECT_EQ(body_of(current)["sortingEnabled"], true);
}

TEST_F(Tidy, TwoStartsAtOnceMakeOneJob) {
    seed_mail();
    // The result type needs a starting value, so both begin as an error; each thread overwrites
    // its own variable, and they are read only after the joins.
    api::http::Result a = std::unexpected(api::http::ApiError(0, "")), b = a;
    const std::string body = R"({"confirm":true,"steps":["relabel"]})";
    std::thread first([&] { a = requests::create(world.state, body); });
    std::thread second([&] { b = requests::create(world.state, body); });
    first.join();
    second.join();
    // The two must differ: exactly one start succeeded, whichever thread came first.
    ASSERT_NE(a.has_value(), b.has_value());
    const auto& refused = a ? b : a;
    EXPECT_EQ(refused.error().status, 409);
    EXPECT_EQ(refused.error().message, "已经有一个整理任务在进行，请先看当前任务");
    // The refused start must not leave a row either, which shows that the check and the insert
    // cannot be split by the other request.
    EXPECT_EQ(*conn().scalar("SELECT COUNT(*) FROM mail_tidy_jobs"), 1);
}

TEST_F(Tidy, AStateChangeThatDidNotTakeIsNotAnsweredAsDone) {
    seed_mail();
    ASSERT_TRUE(requests::create(world.state, R"({"confirm":true,"steps":["relabel"]})"));
    auto c = conn();
    // The trigger aborts each update of the jobs table, so the change fails in the database
    // although the request itself is valid. It is created after the start, which must succeed
    // first.
    ASSERT_TRUE(c.exec("CREATE TRIGGER stuck BEFORE UPDATE ON mail_tidy_jobs BEGIN SELECT RAISE(ABORT, 'database is locked'); END"));
    // Pause and cancel take the same argument, so one loop over function pointers covers both.
    for (auto* change : {&requests::pause, &requests::cancel}) {
        auto r = change(world.state);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 500);
        EXPECT_TRUE(r.error().message.starts_with("读本机库失败：")) << r.error().message;
    }
    // The stored state is what counts: neither failed change may have altered it.
    EXPECT_EQ(store::active_job(world.state, kTeam)->state, "running");
}

TEST_F(Tidy, AFailedRetryLeavesNothingAndASuccessfulOneRetriesOnlyTheFailed) {
    // e2 failed both in the job and in its group items, and e3 only in grouping. The retry must
    // merge them without a duplicate into e1, e2, e3.
    put_job("last", "done", json{"e1", "e2"}, json{{"changed", 4}});
    put_item("last", "e3", "failed");
    put_item("last", "e2", "failed");
    auto c = conn();
    // Only an insert that already carries phase "retry" is refused. If the code first inserted an
    // ordinary job and then turned it into a retry, the insert would pass and the count below
    // would be 2.
    ASSERT_TRUE(c.exec("CREATE TRIGGER no_retry BEFORE INSERT ON mail_tidy_jobs WHEN NEW.phase = 'retry' "
                       "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
    auto failed = requests::retry_failed(world.state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 500);
    EXPECT_EQ(*c.scalar("SELECT COUNT(*) FROM mail_tidy_jobs"), 1);  // no full tidy-up left behind
    // The background process must not be woken for a job that was never stored.
    EXPECT_FALSE(world.state.process_wake->wait_for(std::chrono::milliseconds(0)));

    ASSERT_TRUE(c.exec("DROP TRIGGER no_retry"));
    auto r = requests::retry_failed(world.state);
    ASSERT_TRUE(r) << r.error().message;
    auto job = store::active_job(world.state, kTeam);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->phase, "retry");
    EXPECT_EQ(job->total, 3);
    EXPECT_EQ(job->failed_ids, (std::vector<std::string>{"e1", "e2", "e3"}));
    // e3 failed in grouping alone, so it is marked to have just that step repeated; e2 is not
    // listed, because its other work failed too.
    EXPECT_EQ(job->counters["groupOnlyIds"], (json{"e3"}));
    // The previous job's numbers are carried over to the new one: 3 distinct failures, 7 processed
    // (put_job's fixed value) and 4 changed.
    EXPECT_EQ(store::counter(job->counters, "retryFailed"), 3);
    EXPECT_EQ(store::counter(job->counters, "retryProcessed"), 7);
    EXPECT_EQ(store::counter(job->counters, "retryChanged"), 4);
    // A retry works on mail that is already here, so it plans no fetching.
    EXPECT_EQ(store::counter(job->counters, "fetchPlanned"), 0);
    EXPECT_EQ(body_of(r)["job"]["id"], job->id);
}

TEST_F(Tidy, RetryAnswersAFailedReadOfTheGroupItems) {
    put_job("last", "done", json{"e1"});
    auto c = conn();
    // Without the table the read of failed group items cannot succeed. The request must then
    // answer with an error and not retry e1 alone, which would hide the grouping failures.
    ASSERT_TRUE(c.exec("DROP TABLE mail_tidy_group_items"));
    auto r = requests::retry_failed(world.state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 500);
    EXPECT_TRUE(r.error().message.starts_with("读本机库失败：")) << r.error().message;
}

TEST_F(Tidy, SmartClassificationOffRefusesTheStart) {
    ts::set_sorting(world.gw, "org-1", false);  // before the switch is first read (it is remembered a minute)
    auto r = requests::create(world.state, R"({"confirm":true,"steps":["group"]})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().message, "「智能分类」还没启用。请账户管理员在「应用中心」启用后再使用。");
    // The switch is checked before the estimate, so no mail is counted for a team that may not use
    // the feature.
    EXPECT_EQ(requests_to("email_messages"), 0u);
}

// Uses a world of its own, because the fixture signs in as a manager.
TEST(TidyMember, IsRefusedEveryRequest) {
    ts::SignedInWorld world;
    ts::SpaceSpec space;
    space.role = "member";
    ts::sign_in_to(world, space);
    // The create body is confirmed but names no step. Confirmed, it gets past the check that needs
    // no server, and the 403 shows that the role is checked before the steps, which would answer
    // 400.
    for (auto r : {requests::current(world.state), requests::pause(world.state),
                   requests::create(world.state, R"({"confirm":true})"),
                   estimate::estimate(world.state, ts::SignedInWorld::request("GET", "/api/mail-tidy/estimate?steps=relabel"))}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 403);
        EXPECT_EQ(r.error().message, "只有团队管理者可以整理邮件");
    }
}

}  // namespace
}  // namespace tidepost::tidy::request_cases
