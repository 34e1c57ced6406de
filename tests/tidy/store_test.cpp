// The tidy-up job store on a real SQLite file: how stored rows read back
// (counters, scope), the counter helpers, creating a job beside another
// team's and a paused one, pruning the history while keeping a job whose
// grouping is pending, and state changes that never touch a finished job;
// then the scope helpers: steps, ranges and the usable mailboxes.
#include "tidy/store.hpp"

#include "account/mail_tidy.hpp"
#include "core/util.hpp"
#include "tidy/scope.hpp"
#include "support/api_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tidepost::tidy::store_cases {
namespace {

using nlohmann::json;
namespace ts = testsupport;

// Two teams share one database in these tests, so a query that forgets its team filter shows up as
// a job appearing under, or blocking, the wrong team.
const std::string kTeam = "33333333-3333-4333-8333-333333333333";
const std::string kOther = "55555555-5555-4555-8555-555555555555";

// Only the scope is filled in; the rest of the Remote keeps its defaults. The organization matches
// the 'org-1' that put() writes and that the encoded query in TidyQueries expects.
account::remote::Remote caller(const std::string& team) {
    account::remote::Remote r;
    r.scope.team_id = team;
    r.scope.organization_id = "org-1";
    r.scope.profile_id = "profile-ann";
    return r;
}

class Store : public ::testing::Test {
protected:
    // Declared before the state on purpose: members are built in order and destroyed in reverse,
    // so the directory exists before the database opens in it and outlives it.
    ts::TempDir dir{"tidy-store"};
    core::state::AppState state = ts::make_state(dir.path());

    // Throws instead of using ASSERT_TRUE, because gtest's fatal assertions only work in functions
    // returning void; gtest reports the exception as a failure of the running test.
    core::db::Conn conn() {
        auto c = state.db.conn();
        if (!c) throw std::runtime_error(c.error().text());
        return std::move(*c);
    }

    // A job row written directly, as an older version or the runner left it.
    void put(const std::string& id, const std::string& team, const std::string& st, const std::string& created,
             const std::string& counters = "{}", const std::string& scope = "{}") {
        // The placeholders are numbered, so the argument order follows ?1 to ?6 and not the column
        // list. ?4 fills both created_at and updated_at, which lets a test tell whether a later
        // call touched the row. The 7 among the steps is there for the reader to skip.
        auto c = conn();
        auto r = c.execute(
            "INSERT INTO mail_tidy_jobs (id, team_id, organization_id, profile_id, steps, scope, state, phase, counters, "
            "created_at, updated_at) VALUES (?1, ?2, 'org-1', 'p', '[\"relabel\",7]', ?5, ?3, 'relabel', ?6, ?4, ?4)",
            id, team, st, created, scope, counters);
        // A failure here returns from put() alone; the calling test goes on and fails at its own
        // checks as well.
        ASSERT_TRUE(r) << r.error().text();
    }

    std::vector<std::string> ids(const std::string& team) {
        auto c = conn();
        auto st = c.query("SELECT id FROM mail_tidy_jobs WHERE team_id = ?1 ORDER BY created_at", team);
        std::vector<std::string> out;
        while (*st->step()) out.push_back(st->text(0));
        return out;
    }

    // Gives nullopt both for a missing row and for a NULL column. The name is formatted into the
    // SQL because a column name cannot be bound, so pass literals only.
    std::optional<std::string> column(const std::string& id, const std::string& name) {
        auto c = conn();
        auto st = c.query(fmt::format("SELECT {} FROM mail_tidy_jobs WHERE id = ?1", name), id);
        if (!*st->step()) return std::nullopt;
        return st->text_opt(0);
    }
};

TEST_F(Store, ReadsCountersAndScopeByTheirRules) {
    // Valid JSON of the wrong types: counters as an array, an empty since, a number among the
    // mailbox ids and a string where a boolean belongs. Each falls back to its default or is
    // skipped, and the row still reads.
    put("a", kTeam, "done", "2026-01-01T00:00:00.000Z", "[1,2]",
        R"({"since":"","mailboxIds":[5,"mb-1"],"untaggedOnly":"true"})");
    put("b", kTeam, "done", "2026-01-02T00:00:00.000Z", R"({"changed":5,"emails":9})");
    put("c", kTeam, "done", "2026-01-03T00:00:00.000Z", "not json");

    auto c = store::current_job(state, kTeam);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, "c");  // only finished jobs: the newest
    EXPECT_EQ(c->counters, store::empty_counters());
    EXPECT_EQ(c->steps, std::vector<std::string>{"relabel"});  // the number is skipped

    // current_job returns just one job, so the two older rows are read directly. kColumns and
    // read_job belong together: the select list has to be the one read_job expects, and the
    // statement must already stand on a row.
    auto cn = conn();
    auto st = cn.query(fmt::format("SELECT {} FROM mail_tidy_jobs WHERE id IN ('a', 'b') ORDER BY id", store::kColumns));
    ASSERT_TRUE(*st->step());
    auto a = store::read_job(*st);
    EXPECT_EQ(a.counters, store::empty_counters());
    EXPECT_FALSE(a.scope.since);
    EXPECT_EQ(a.scope.mailbox_ids, std::vector<std::string>{"mb-1"});
    EXPECT_FALSE(a.scope.untagged_only);
    ASSERT_TRUE(*st->step());
    auto b = store::read_job(*st);
    // Stored counters are laid over the full empty set: the row holds two keys, yet the result has
    // all 14, the other twelve at their empty values.
    auto want = store::empty_counters();
    want["changed"] = 5;
    want["emails"] = 9;
    EXPECT_EQ(b.counters, want);
    EXPECT_EQ(b.counters.size(), 14u);
    // All three jobs are done, so none is active although current_job still finds one; the other
    // team has no rows and gets neither.
    EXPECT_FALSE(store::active_job(state, kTeam));
    EXPECT_FALSE(store::current_job(state, kOther));
}

TEST(TidyCounters, CountOnlyNonNegativeIntegers) {
    // An unusable value counts as 0 and is not added to: bumping -3 by 2 gives 2, not -1.
    const json cases[] = {-3, 2.5, "4", nullptr, json::array()};
    for (const auto& v : cases) {
        json c = {{"changed", v}};
        EXPECT_EQ(store::counter(c, "changed"), 0) << v;
        store::bump(c, "changed", 2);
        EXPECT_EQ(c["changed"], 2) << v;
    }
    json c = {{"changed", 7}};
    EXPECT_EQ(store::counter(c, "changed"), 7);
    EXPECT_EQ(store::counter(c, "missing"), 0);
    store::bump(c, "changed", 3);
    store::bump(c, "fresh", 1);
    // Comparing the whole object also proves that reading "missing" did not create the key, while
    // bumping "fresh" did, starting from 0.
    EXPECT_EQ(c, (json{{"changed", 10}, {"fresh", 1}}));
}

TEST_F(Store, InsertRefusesASecondUnfinishedJobOfTheTeamOnly) {
    // A paused job can still be continued, so it blocks a new one just as a running job would.
    put("paused", kTeam, "paused", "2026-01-01T00:00:00.000Z");
    // Filled by position: steps, scope, then 10, 12 and 3, which come back below as total,
    // "emails" and "fetchPlanned".
    store::NewJob fresh{{"relabel"}, {}, 10, 12, 3, std::nullopt};
    auto refused = store::insert_job(state, caller(kTeam), fresh);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 409);
    EXPECT_EQ(refused.error().message, "已经有一个整理任务在进行，请先看当前任务");

    auto other = store::insert_job(state, caller(kOther), fresh);
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ(other->state, "running");
    EXPECT_EQ(other->phase, "fetch");
    EXPECT_EQ(other->total, 10);
    EXPECT_EQ(store::counter(other->counters, "emails"), 12);
    EXPECT_EQ(store::counter(other->counters, "fetchPlanned"), 3);
    EXPECT_TRUE(core::util::is_uuid(other->id));
    // compact JSON with sorted keys
    EXPECT_EQ(column(other->id, "scope"), R"({"mailboxIds":[],"since":null,"untaggedOnly":false})");
    EXPECT_EQ(column(other->id, "steps"), R"(["relabel"])");
}

TEST_F(Store, PruningKeepsTheFiveNewestFinishedAndAnyWithPendingGrouping) {
    // Odd numbers are done and even ones cancelled, since both count as finished. Of the seven, j3
    // to j7 are the five newest, so only j1 and j2 are candidates for removal.
    for (int i = 1; i <= 7; ++i) put(fmt::format("j{}", i), kTeam, i % 2 ? "done" : "cancelled", fmt::format("2026-01-0{}T00:00:00.000Z", i));
    // Older than every job of the first team, yet it has to stay, because pruning looks at the
    // inserting team alone.
    put("other", kOther, "done", "2025-01-01T00:00:00.000Z");
    auto c = conn();
    ASSERT_TRUE(c.execute("INSERT INTO mail_tidy_group_items (job_id, email_id, status, created_at, updated_at) "
                          "VALUES ('j1', 'e1', 'pending', 'x', 'x'), ('j2', 'e2', 'completed', 'x', 'x')"));
    // The insert itself does the pruning. The new job is unfinished and takes none of the five
    // places, so five finished jobs, j1 and the new one remain.
    auto job = store::insert_job(state, caller(kTeam), {{"group"}, {}, 1, 1, 0, std::nullopt});
    ASSERT_TRUE(job);
    EXPECT_EQ(ids(kTeam), (std::vector<std::string>{"j1", "j3", "j4", "j5", "j6", "j7", job->id}));
    EXPECT_EQ(ids(kOther), std::vector<std::string>{"other"});
    EXPECT_EQ(*c.scalar("SELECT COUNT(*) FROM mail_tidy_group_items"), 1);  // j2's item went with it
}

TEST_F(Store, StateChangesLeaveFinishedJobsAlone) {
    put("x", kTeam, "cancelled", "2026-01-01T00:00:00.000Z");
    auto before = column("x", "updated_at");
    // Touching no row is a success with a count of 0, not an error, so callers must look at the
    // count to learn whether the state changed.
    auto n = store::set_state(state, "x", "paused", "已暂停");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
    EXPECT_EQ(column("x", "state"), "cancelled");
    EXPECT_EQ(column("x", "updated_at"), before);

    put("r", kOther, "running", "2026-01-01T00:00:00.000Z");
    // The job is found by its id alone, whatever its team. Moving to a finished state also stamps
    // finished_at.
    ASSERT_EQ(*store::set_state(state, "r", "cancelled", "已取消"), 1);
    EXPECT_EQ(column("r", "note"), "已取消");
    EXPECT_TRUE(column("r", "finished_at"));
    EXPECT_NE(column("r", "updated_at"), "2026-01-01T00:00:00.000Z");
}

TEST_F(Store, PauseAllPausesRunningJobsOfEveryTeam) {
    put("a", kTeam, "running", "2026-01-01T00:00:00.000Z");
    put("b", kOther, "running", "2026-01-01T00:00:00.000Z");
    put("c", "t3", "paused", "2026-01-01T00:00:00.000Z");
    // The count of 1 shows that update_active still reaches a paused job. The note set here would
    // be lost if pause_all wrote to jobs that are already paused.
    ASSERT_EQ(*store::update_active(state, "c", "note = ?1", {std::string("earlier")}), 1);
    account::mail_tidy::pause_all(state, "已退出登录，登录后点继续");
    EXPECT_EQ(column("a", "state"), "paused");
    EXPECT_EQ(column("b", "note"), "已退出登录，登录后点继续");
    EXPECT_EQ(column("c", "note"), "earlier");
}

// ---- scope helpers ----

TEST(TidySteps, KeepKnownStepsInTheirOrder) {
    // The result follows the fixed order of the steps, not that of the request: "group" came first
    // and twice, and ends up once, after "relabel". Unknown names are dropped as long as one known
    // step is left.
    EXPECT_EQ(*scope::read_steps(json{"group", "relabel", "group", "x"}), (std::vector<std::string>{"relabel", "group"}));
    // With no known step left the request is refused, and a value that is not a list gets the same
    // answer.
    for (const auto& bad : {json{"x"}, json::array(), json("relabel"), json(nullptr)}) {
        auto r = scope::read_steps(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().message, "请至少勾选一项整理内容");
    }
}

TEST(TidyRange, ReadsDaysMailboxesAndUntagged) {
    // The braced case below keeps 34 characters of this id and adds two braces, 36 in all, so a
    // check of the length alone would let it through. The z case has the right shape but no hex
    // digits.
    const std::string id = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
    const struct {
        json body;
        std::optional<std::string> error;  // none: accepted
    } cases[] = {
        {json::object(), std::nullopt},
        {{{"days", "all"}}, std::nullopt},
        {{{"days", nullptr}}, std::nullopt},
        {{{"days", 30}}, std::nullopt},
        {{{"days", 90}}, std::nullopt},
        {{{"days", 7}}, "时间范围只能选最近 30 天、最近 90 天或全部"},
        {{{"days", 30.0}}, "时间范围只能选最近 30 天、最近 90 天或全部"},
        {{{"days", -30}}, "时间范围只能选最近 30 天、最近 90 天或全部"},
        {{{"days", "30"}}, "时间范围只能选最近 30 天、最近 90 天或全部"},
        {{{"days", true}}, "时间范围只能选最近 30 天、最近 90 天或全部"},
        {{{"mailboxIds", {"zzzzzzzz-zzzz-4zzz-8zzz-zzzzzzzzzzzz"}}}, "邮箱编号不对"},
        {{{"mailboxIds", {"{" + id.substr(0, 34) + "}"}}}, "邮箱编号不对"},
        {{{"mailboxIds", {id, 3, " " + id + " "}}, {"untaggedOnly", true}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = scope::read_range(c.body);
        if (c.error) {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().status, 400);
            EXPECT_EQ(r.error().message, *c.error);
        } else {
            ASSERT_TRUE(r) << c.body << r.error().message;
        }
    }
    // Three entries become one id: the number is skipped, the padded copy is trimmed, and the
    // duplicate is then dropped.
    auto r = scope::read_range({{"mailboxIds", {id, 3, " " + id + " "}}, {"untaggedOnly", true}, {"days", 30}});
    EXPECT_EQ(r->mailbox_ids, std::vector<std::string>{id});
    EXPECT_TRUE(r->untagged_only);
    ASSERT_TRUE(r->since);
    auto since = core::util::parse_rfc3339(*r->since);
    ASSERT_TRUE(since);
    // The start is counted back from the current time, 30 * 86400 = 2592000 seconds, with 5
    // seconds of slack for the time between the call and this check.
    EXPECT_NEAR(std::chrono::duration<double>(std::chrono::system_clock::now() - *since).count(), 30 * 86400, 5);
    EXPECT_FALSE(scope::read_range({{"untaggedOnly", "true"}})->untagged_only);
}

TEST(TidyQueries, UntaggedAnalyzeTargetsAddTheEditedFilterOnlyThere) {
    auto remote = caller(kTeam);
    store::Range range;
    range.untagged_only = true;
    range.since = "2026-01-01T00:00:00.000Z";
    range.mailbox_ids = {"m1", "m2"};
    // The range asks for untagged mail, but in_range leaves that out; analyze_targets alone adds
    // those filters. Code that builds on in_range has to handle untagged_only itself.
    auto base = scope::in_range(remote, range);
    EXPECT_EQ(base.encode(),
              "organization_id.eq=org-1&team_id.eq=" + kTeam +
                  "&deleted_at.is=null&received_at.gte=2026-01-01T00%3A00%3A00.000Z&mailbox_id.in=m1%2Cm2");
    auto targets = scope::analyze_targets(remote, range);
    EXPECT_EQ(targets.get("labels_edited_at.is"), "null");
    EXPECT_EQ(targets.get("ai_labels.eq"), "[]");
    EXPECT_EQ(targets.get("processing_status.in"), "failed,ignored,pending");
    EXPECT_FALSE(base.has("labels_edited_at.is"));
    // With relabel alone the 4 and 1 count for nothing; once group is among the steps they are
    // added, 4 + 1 = 5.
    EXPECT_EQ(scope::screened_fetch({"relabel"}, 4, 1), 0u);
    EXPECT_EQ(scope::screened_fetch({"relabel", "group"}, 4, 1), 5u);
}

TEST(TidyMailboxes, UsableOnesSortedByIdWithoutPaused) {
    mail::MailboxCache cache;
    auto mb = [](std::string id, std::string status, bool password) {
        return mail::ServerMailbox{std::move(id), id + "@x.test", std::move(status),
                                   password ? std::optional<std::string>("pw") : std::nullopt,
                                   json{{"host", "imap.x.test"}, {"port", 993}, {"secure", true}, {"smtpHost", "smtp.x.test"},
                                        {"smtpPort", 465}, {"smtpSecurity", "tls"}}};
    };
    // Stored out of order, with one mailbox paused and one lacking a password; both of these are
    // left out, and m1 and m3 come back sorted.
    cache.store("k", {mb("m3", "connected", true), mb("m1", "connected", true), mb("m2", "paused", true),
                      mb("m0", "connected", false)});
    store::Range all;
    std::vector<std::string> got;
    for (const auto& m : scope::fetch_mailboxes(&cache, all)) got.push_back(m.id);
    EXPECT_EQ(got, (std::vector<std::string>{"m1", "m3"}));
    store::Range one;
    // Naming a mailbox narrows the choice but does not override the rules: m2 is asked for and
    // still left out because it is paused. An empty list, as in the range before, means all
    // mailboxes.
    one.mailbox_ids = {"m3", "m2"};
    got.clear();
    for (const auto& m : scope::fetch_mailboxes(&cache, one)) got.push_back(m.id);
    EXPECT_EQ(got, std::vector<std::string>{"m3"});
    EXPECT_TRUE(scope::fetch_mailboxes(nullptr, all).empty());
    // Storing under the same key replaces the earlier list; if it were merged, m3 would still be
    // returned.
    cache.store("k", {mb("m1", "paused", true)});
    EXPECT_TRUE(scope::fetch_mailboxes(&cache, all).empty());
}

}  // namespace
}  // namespace tidepost::tidy::store_cases
