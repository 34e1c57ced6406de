// The gateway stand-in speaks the table API dialect the way the server does;
// these cases pin that down, so client tests against it mean something.
#include "support/gateway.hpp"
#include "support/gateway_screening.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "workflows/sink.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <set>

namespace tidepost {
namespace {

using nlohmann::json;
using testsupport::Gateway;

// The dialect's cases run over tables of their own, not the server's.
const std::vector<testsupport::TableDecl> kDialectTables = {
    {"works", "id text, n int, title text, due date, done bool, owner uuid"},
    {"slow", "id text"},
    {"open_works", "id text, n int"},
    {"notes", "id text"},
    {"events", "id text, kind text, created_at timestamptz"},
};

// A fresh gateway for each test, with four rows in "works". The counts and orders expected in the
// tests are worked out from these rows, so changing one means going through them all.
class StandIn : public testing::Test {
protected:
    // The options take a pointer to the declarations, so the list has to outlive the gateway;
    // kDialectTables is at namespace level and does.
    Gateway gw{Gateway::Options{.tables = &kDialectTables}};
    // Needs gw's port, so it is declared after gw.
    httplib::Client http{"127.0.0.1", gw.port()};

    void SetUp() override {
        http.set_bearer_token_auth(gw.issue_token());
        // Row d has neither "due" nor "done" and row a has a null "due". The filters treat a
        // missing column and a null alike, which is why both a and d answer to due.is=null.
        gw.seed("works", {
                             {{"id", "a"}, {"n", 3}, {"title", "Alpha"}, {"due", nullptr}, {"done", false}},
                             {{"id", "b"}, {"n", 1}, {"title", "beta"}, {"due", "2024-05-01"}, {"done", true}},
                             {{"id", "c"}, {"n", 2}, {"title", "Gamma ray"}, {"due", "2024-04-01"}, {"done", false}},
                             {{"id", "d"}, {"n", 10}, {"title", "delta"}},
                         });
    }

    // The ids in the order the server gives them, so the same helper checks filters and sorting. A
    // refused or failed request is reported as a test failure with its query; when no answer comes
    // at all the list is empty.
    std::vector<std::string> ids(const std::string& query, const httplib::Headers& headers = {}) {
        auto r = http.Get(gw.table_path("works") + "?" + query, headers);
        EXPECT_TRUE(r && r->status == 200) << query;
        std::vector<std::string> out;
        if (!r) return out;
        for (const auto& row : json::parse(r->body)) out.push_back(row.value("id", "?"));
        return out;
    }
};

TEST_F(StandIn, FiltersOrderAndPaging) {
    using V = std::vector<std::string>;
    // In the patterns both * and % (sent as %25) stand for any run of characters and _ for a
    // single one, so *ta* finds "beta" and "delta" while _eta finds "beta" alone. like minds the
    // letter case and ilike does not: g* finds "Gamma ray" with ilike. Paging comes after sorting:
    // by falling n the rows are d, a, c, b, so offset 3 leaves b.
    const std::pair<const char*, V> cases[] = {
        {"id.eq=b", {"b"}},
        {"due.neq=2024-05-01", {"c"}},  // nulls never compare
        {"n.gt=2", {"a", "d"}},         // numbers by value: 10 > 2
        {"n.gte=2&n.lte=3", {"a", "c"}},
        {"n.lt=2", {"b"}},
        {"due.lt=2024-04-15", {"c"}},
        {"title.like=*ta*", {"b", "d"}},
        {"title.like=G%25", {"c"}},
        {"title.ilike=g*", {"c"}},
        {"title.like=_eta", {"b"}},
        {"due.is=null", {"a", "d"}},
        {"done.is=true", {"b"}},
        {"done.eq=false", {"a", "c"}},
        {"id.in=a%2Cc%2Cz", {"a", "c"}},
        {"id.in=a,%22c%22", {"a"}},  // no quoting: the item is the text "c" with its quotes
        {"id.in=(b,d)", {}},         // nor parentheses: the items are "(b" and "d)"
        {"n.in=1,10", {"b", "d"}},   // numbers by value
        {"order=n.asc", {"b", "c", "a", "d"}},
        {"order=due.asc", {"c", "b", "a", "d"}},   // nulls last ascending
        {"order=due.desc", {"a", "d", "b", "c"}},  // nulls first descending
        {"order=due.asc.nullsfirst", {"a", "d", "c", "b"}},
        {"order=due.asc,id.desc", {"c", "b", "d", "a"}},  // the next key breaks the first's ties
        {"order=done.desc,n.asc", {"d", "b", "c", "a"}},
        {"order=n.desc&limit=2", {"d", "a"}},
        {"order=n.desc&limit=2&offset=3", {"b"}},
        {"order=n.asc&offset=9", {}},
        {"id.neq=00000000-0000-4000-8000-000000000000", {"a", "b", "c", "d"}},
    };
    for (const auto& [query, want] : cases) EXPECT_EQ(ids(query), want) << query;

    // "t:title" returns the column title under the name t.
    auto picked = http.Get(gw.table_path("works") + "?select=id,t:title&id.eq=a");
    ASSERT_TRUE(picked);
    EXPECT_EQ(json::parse(picked->body), json::parse(R"([{"id":"a","t":"Alpha"}])"));
    // the text as the server's JSON writer gives it: members by name, a
    // column the row lacks as null, a repeated alias showing its last column
    auto text = http.Get(gw.table_path("works") + "?select=title,id,x:id,x:n,due&id.in=d,a&order=id.asc");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->body, R"([{"due":null,"id":"a","title":"Alpha","x":3},{"due":null,"id":"d","title":"delta","x":10}])");

    // Rows a and c match and the limit lets one through: the range covers what is returned, 0-0,
    // and the total after the slash counts the matches before the limit.
    auto counted = http.Get(gw.table_path("works") + "?limit=1&done.eq=false", {{"Prefer", "count=exact"}});
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->get_header_value("Content-Range"), "0-0/2");  // a row without "done" is not false
    // With no match there is no range to give, so a star takes its place before the total.
    auto none = http.Get(gw.table_path("works") + "?id.eq=z", {{"Prefer", "count=exact"}});
    EXPECT_EQ(none->get_header_value("Content-Range"), "*/0");
    // Without "count=exact" the total is not given and a star stands after the slash.
    EXPECT_EQ(http.Get(gw.table_path("works") + "?limit=1")->get_header_value("Content-Range"), "0-0/*");
    // An unknown operator is refused rather than ignored.
    EXPECT_EQ(http.Get(gw.table_path("works") + "?n.near=1")->status, 400);
}

// The demo's screening: mail whose subject holds a work word calls for
// action in every space, and carries a work item due in three days when
// screened for a personal space.
TEST(StandInScreening, WorkWordsGiveAWorkItem) {
    // The day is passed in, so the result does not depend on the clock. Three days after 27
    // February 2026 is 2 March, since that February has 28 days; the case thus crosses the end of
    // a month.
    const auto today = std::chrono::sys_days(std::chrono::year(2026) / 2 / 27);
    // Builds a screening request. "work" is left out, not set to false, when no work item is asked
    // for.
    const auto call = [](const char* subject, bool work) {
        json input = {{"email", {{"subject", subject}, {"sender_address", "a@b.test"}}}};
        if (work) input["work"] = true;
        return json{{"input", input}};
    };
    // A work word is looked for inside the subject without regard to letter case: "Overdue" is
    // found in "Invoice 7 OVERDUE", and the second word in a subject that has a reply prefix
    // before it.
    auto script = testsupport::read_workflow_script(json::parse(R"({"workFor": ["Overdue", "付款提醒"]})"));
    ASSERT_TRUE(script);
    const auto made = testsupport::screening_analysis(call("Invoice 7 OVERDUE", true), script->work_for, today);
    EXPECT_EQ(made["action_type"], "action_required");
    EXPECT_EQ(made["work"], json({{"title", "Invoice 7 OVERDUE"}, {"nextStep", "按邮件办理"}, {"dueDate", "2026-03-02"}}));
    EXPECT_EQ(testsupport::screening_analysis(call("回复：付款提醒", true), script->work_for, today)["work"]["dueDate"],
              "2026-03-02");
    // a team's mail (no work block asked for) is judged the same, without the work
    const auto team = testsupport::screening_analysis(call("Invoice 7 overdue", false), script->work_for, today);
    EXPECT_EQ(team["action_type"], "action_required");
    EXPECT_FALSE(team.contains("work"));
    // No work word in the subject: the result is exactly that of guided_analysis, and there is no
    // work item even though one was asked for.
    const auto plain = call("Weekly news", true);
    const auto a = testsupport::screening_analysis(plain, script->work_for, today);
    EXPECT_EQ(a, testsupport::guided_analysis(plain));
    EXPECT_FALSE(a.contains("work"));
    // The words must be a list of texts that are not empty. An empty word would be contained in
    // every subject and make all mail call for action.
    for (const char* bad : {R"({"workFor": "overdue"})", R"({"workFor": [""]})", R"({"workFor": [1]})"})
        EXPECT_FALSE(testsupport::read_workflow_script(json::parse(bad))) << bad;
}

TEST(StandInTables, ATableIsDeclaredOnce) {
    // The second declaration differs from the first, and the name alone decides: the constructor
    // throws instead of picking one of them.
    const std::vector<testsupport::TableDecl> twice = {{"works", "id text"}, {"works", "id text, n int"}};
    EXPECT_THROW(Gateway(Gateway::Options{.tables = &twice}), std::invalid_argument);
    // insert() reports false in `second` when the name was already in the set, so a table declared
    // twice in the server's list is reported by name.
    std::set<std::string_view> names;
    for (const auto& t : testsupport::server_tables()) EXPECT_TRUE(names.insert(t.name).second) << t.name;
    // Without options the gateway has the server's own tables. columns() gives each column as its
    // name and type, in the order declared.
    Gateway server;
    EXPECT_EQ(server.columns("team_work_rule_webhook_targets"),
              (std::vector<std::string>{"rule_id text", "channel_id text", "organization_id text", "team_id text",
                                        "created_at timestamptz"}));
}

TEST_F(StandIn, WritesPreferAndUniqueKeys) {
    // The four seeded titles differ, so the key holds from the start.
    gw.unique("works", {"title"});
    const httplib::Headers rep = {{"Prefer", "return=representation"}};
    // The row is sent without an id; the server gives it one, whose 36 characters are the length
    // of a UUID written with hyphens.
    auto made = http.Post(gw.table_path("works"), rep, R"({"title":"Epsilon"})", "application/json");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 201);
    auto row = json::parse(made->body).at(0);
    EXPECT_EQ(row["title"], "Epsilon");
    EXPECT_EQ(row["id"].get<std::string>().size(), 36u);

    // Takes a list as well as a single object; "return=minimal" leaves the body empty.
    auto minimal = http.Post(gw.table_path("works"), {{"Prefer", "return=minimal"}}, R"([{"title":"Zeta"}])",
                             "application/json");
    EXPECT_EQ(minimal->status, 201);
    EXPECT_EQ(minimal->body, "");

    // "Eta" is new but "Alpha" is the title of row a. 23505 is PostgreSQL's code for a broken
    // unique key. The batch is kept whole or not at all, so the count stays at six: four seeded
    // rows, Epsilon and Zeta.
    auto clash = http.Post(gw.table_path("works"), rep, R"([{"title":"Eta"},{"title":"Alpha"}])", "application/json");
    EXPECT_EQ(clash->status, 409);
    EXPECT_EQ(json::parse(clash->body)["code"], "23505");
    EXPECT_EQ(gw.rows("works").size(), 6u);  // nothing of the failed batch was kept

    // The filter makes the write conditional: b is changed only while its "done" is still true.
    // The same request sent again finds no row and gets 200 with an empty list, not an error, so a
    // client learns from the returned rows whether its change took place.
    auto patched = http.Patch(gw.table_path("works") + "?id.eq=b&done.eq=true", rep, R"({"done":false})", "application/json");
    EXPECT_EQ(patched->status, 200);
    EXPECT_EQ(json::parse(patched->body).at(0)["done"], false);
    auto stale = http.Patch(gw.table_path("works") + "?id.eq=b&done.eq=true", rep, R"({"done":false})", "application/json");
    EXPECT_EQ(stale->status, 200);
    EXPECT_EQ(stale->body, "[]");
    // Without a Prefer header a PATCH answers 204, with no rows in it. It also gives b the 5 that
    // the DELETE below counts on.
    auto quiet = http.Patch(gw.table_path("works") + "?id.eq=b", R"({"n":5})", "application/json");
    EXPECT_EQ(quiet->status, 204);
    // The unique key holds for changes too, not just for new rows.
    EXPECT_EQ(http.Patch(gw.table_path("works") + "?id.eq=b", R"({"title":"Alpha"})", "application/json")->status, 409);

    // Epsilon and Zeta have no n, and a null never matches a comparison, so they stay together
    // with c, whose n is 2.
    auto removed = http.Delete(gw.table_path("works") + "?n.gte=3", rep);
    EXPECT_EQ(removed->status, 200);
    EXPECT_EQ(json::parse(removed->body).size(), 3u);  // a (3), d (10), b (5)
    EXPECT_EQ(gw.rows("works").size(), 3u);

    // The handler gets the request's JSON body as its arguments, and what it returns is the
    // answer's body.
    gw.on_rpc("claim", [](const json& args) { return json{{"claimed", args.value("id", "")}}; });
    auto rpc = http.Post(gw.table_path("rpc/claim"), R"({"id":"j1"})", "application/json");
    EXPECT_EQ(json::parse(rpc->body), (json{{"claimed", "j1"}}));
    // A function that nobody registered is a 404.
    EXPECT_EQ(http.Post(gw.table_path("rpc/nope"), "{}", "application/json")->status, 404);
}

// Requests the server refuses: with the status, the error code and the
// message it answers them with.
TEST_F(StandIn, RefusesWhatTheServerRefuses) {
    // `target` is the path with its query, just as it is sent. `code` and `message` are compared
    // in full, so a change in wording fails the case.
    struct Case {
        const char* method;
        std::string target;
        const char* body;
        int status;
        const char* code;
        const char* message;
    };
    const std::string works = gw.table_path("works");
    // The error depends on where the unknown column stands: in a filter, a selection or an order
    // it is PostgreSQL's 42703, in a written body it is PGRST204. A value is checked against its
    // column's type in both places, and in a list item by item: n.in=1,x is refused for its "x".
    // The parentheses of an in-list belong to the item, so a valid UUID inside them is still
    // refused.
    const Case cases[] = {
        {"GET", works + "?colour.eq=red", "", 400, "42703", "column works.colour does not exist"},
        {"GET", works + "?select=id,colour", "", 400, "42703", "column works.colour does not exist"},
        {"GET", works + "?order=colour.desc", "", 400, "42703", "column works.colour does not exist"},
        {"GET", works + "?n.eq=three", "", 400, "22P02", "invalid input syntax for type bigint: \"three\""},
        {"GET", works + "?n.in=1,x", "", 400, "22P02", "invalid input syntax for type bigint: \"x\""},
        {"GET", works + "?owner.eq=a", "", 400, "22P02", "invalid input syntax for type uuid: \"a\""},
        {"GET", works + "?owner.in=(00000000-0000-4000-8000-000000000000)", "", 400, "22P02",
         "invalid input syntax for type uuid: \"(00000000-0000-4000-8000-000000000000)\""},
        {"GET", works + "?due.gt=soon", "", 400, "22P02", "invalid input syntax for type date: \"soon\""},
        {"GET", works + "?done.eq=maybe", "", 400, "22P02", "invalid input syntax for type boolean: \"maybe\""},
        {"GET", works + "?n.like=1*", "", 400, "42883", "operator does not exist: bigint ~~ unknown"},
        {"GET", gw.table_path("nothing"), "", 404, "PGRST205", "Could not find the table 'public.nothing' in the schema cache"},
        {"POST", works, R"({"colour":"red"})", 400, "PGRST204", "Could not find the 'colour' column of 'works' in the schema cache"},
        {"POST", works, R"({"n":"many"})", 400, "22P02", "invalid input syntax for type bigint: \"many\""},
        {"PATCH", works + "?id.eq=a", R"({"owner":"me"})", 400, "22P02", "invalid input syntax for type uuid: \"me\""},
        {"PATCH", works + "?id.eq=a", R"({"colour":"red"})", 400, "PGRST204", "Could not find the 'colour' column of 'works' in the schema cache"},
        {"PATCH", works + "?colour.eq=red", R"({"n":1})", 400, "42703", "column works.colour does not exist"},
        {"DELETE", works + "?colour.eq=red", "", 400, "42703", "column works.colour does not exist"},
    };
    // The list of refusals is static, shared by the gateways of the whole test program, so the
    // test counts from what was there before it began.
    const auto recorded_before = Gateway::unknown_column_refusals().size();
    for (const auto& c : cases) {
        // The request is put together by hand because the method comes from the table; the
        // client's Get, Post and so on would need a branch for each.
        httplib::Request req;
        req.method = c.method;
        req.path = c.target;
        req.body = c.body;
        req.set_header("Content-Type", "application/json");
        auto r = http.send(req);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
        auto body = json::parse(r->body, nullptr, false);
        EXPECT_EQ(body.value("code", ""), c.code) << c.target;
        EXPECT_EQ(body.value("message", ""), c.message) << c.target;
    }
    // The four seeded rows are still the only ones.
    EXPECT_EQ(gw.rows("works").size(), 4u);  // nothing refused was written
    // Each unknown column is recorded for the check at the end of the test
    // program; these were sent on purpose, so they are taken back.
    const auto recorded = Gateway::unknown_column_refusals();
    // The seven are the cases with "colour": three GETs, one POST, two PATCHes and the DELETE. The
    // DELETE is last in the table, so the newest record must name it. A new case with an unknown
    // column changes this number.
    ASSERT_EQ(recorded.size() - recorded_before, 7u);
    EXPECT_NE(recorded.back().find("DELETE"), std::string::npos);
    Gateway::forget_unknown_column_refusals(recorded_before);

    // Written values are stored as their column's type has them.
    auto made = http.Post(works, {{"Prefer", "return=representation"}},
                          R"({"id":"e","n":"7","done":"true","owner":"0A1B2C3D-0000-4000-8000-00000000AAAA"})",
                          "application/json");
    ASSERT_TRUE(made);
    // "7" becomes a number, "true" a boolean, and the UUID is put in lower case.
    EXPECT_EQ(json::parse(made->body).at(0),
              (json{{"id", "e"}, {"n", 7}, {"done", true}, {"owner", "0a1b2c3d-0000-4000-8000-00000000aaaa"}}));
}

TEST_F(StandIn, TakesOnlyLiveTokens) {
    const auto works = gw.table_path("works");
    // The function exists, so a call to it that is turned away is turned away for its token and
    // not as a 404.
    gw.on_rpc("claim", [](const json&) { return json(true); });
    // Each call has a client of its own, so no token is left over from the one before; without a
    // token no Authorization header is sent. A 401 must carry the code PGRST301. No answer at all
    // gives 0, which matches none of the expected statuses.
    auto status_with = [&](std::optional<std::string> token, const std::string& path, bool post = false) {
        httplib::Client c("127.0.0.1", gw.port());
        if (token) c.set_bearer_token_auth(*token);
        auto r = post ? c.Post(path, "{}", "application/json") : c.Get(path);
        EXPECT_TRUE(r) << path;
        if (r && r->status == 401) {
            EXPECT_EQ(json::parse(r->body).value("code", ""), "PGRST301");
        }
        return r ? r->status : 0;
    };
    EXPECT_EQ(status_with(std::nullopt, works), 401);
    EXPECT_EQ(status_with("made-up", works), 401);
    EXPECT_EQ(status_with("made-up", gw.table_path("rpc/claim"), true), 401);

    // The token lasts one second, so the two calls that must succeed come right after it is
    // issued.
    auto brief = gw.issue_token(std::chrono::seconds(1));
    EXPECT_EQ(status_with(brief, works), 200);
    EXPECT_EQ(status_with(brief, gw.table_path("rpc/claim"), true), 200);
    // Asks the gateway whether the token still lives instead of sleeping for a fixed time, so the
    // test goes on as soon as it has expired.
    ASSERT_TRUE(testsupport::wait_until([&] { return !gw.live(brief); }, std::chrono::seconds(5)));
    EXPECT_EQ(status_with(brief, works), 401);  // expired

    // This token has not run out; taking it back is enough to have it refused.
    auto revoked = gw.issue_token();
    gw.revoke(revoked);
    EXPECT_EQ(status_with(revoked, works), 401);
}

TEST_F(StandIn, ChangeStream) {
    // Written by the reader thread alone and read here only after join(), so it needs no lock.
    std::string received;
    // Get() returns only when the stream ends, so it has to run on a thread of its own.
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", gw.port());
        c.Get("/events/tidepost-my-changes", [&](const char* data, size_t n) {
            received.append(data, n);
            return true;
        });
    });
    // The events are pushed only once the stream is open; pushed earlier, they could go out with
    // nobody listening.
    ASSERT_TRUE(testsupport::wait_until([&] { return gw.open_streams() == 1; }, std::chrono::seconds(10)));
    gw.push_event({{"entity", "works"}, {"op", "INSERT"}, {"id", "w1"}});
    // A raw event is passed on as it is, without the "data: " and the JSON that push_event writes.
    gw.push_raw_event(": keep-alive\n\n");
    // Ends the stream and with it the reader's Get(); without it join() would wait for a stream
    // that stays open.
    gw.close_streams();
    reader.join();
    // The members come out sorted by name (entity, id, op), not in the order they were pushed, and
    // a blank line ends the event.
    EXPECT_EQ(received, "data: {\"entity\":\"works\",\"id\":\"w1\",\"op\":\"INSERT\"}\n\n: keep-alive\n\n");
}

// Reads share the tables: while one reader is held inside a view's
// derivation, another reads a table and is answered (behind one lock for
// every request, it would wait until the first gave up).
TEST_F(StandIn, ReadsRunSideBySide) {
    // `mu` guards the three flags, which the view's derivation and the test's own thread both use.
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, other_done = false, saw_other = false;
    // Runs while the request for "slow" is being answered. wait_for gives up `mu` while it waits,
    // so the test can set other_done. If reads were answered one after another, the flag would not
    // come within the five seconds, saw_other would stay false, and the test would fail instead of
    // hanging.
    gw.view("slow", {"works"}, [&](const Gateway::Tables&) {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        saw_other = cv.wait_for(lock, std::chrono::seconds(5), [&] { return other_done; });
        return std::vector<json>{{{"id", "x"}}};
    });
    // The blocked read has its own thread and its own client, leaving the fixture's `http` free
    // for the second read.
    auto held = std::async(std::launch::async, [&] {
        httplib::Client c{"127.0.0.1", gw.port()};
        c.set_bearer_token_auth(gw.issue_token());
        auto r = c.Get(gw.table_path("slow"));
        return r ? r->status : 0;
    });
    {
        // Without this wait the second read could be over before the first had entered the view,
        // and the test would show nothing.
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    EXPECT_EQ(ids("id.eq=b"), std::vector<std::string>{"b"});
    {
        // The flag is set under the lock, so the waiting derivation cannot check it and then miss
        // the wake-up.
        std::lock_guard lock(mu);
        other_done = true;
    }
    cv.notify_all();
    // get() waits for the first read to finish, so saw_other is read below only after its last
    // write.
    EXPECT_EQ(held.get(), 200);
    EXPECT_TRUE(saw_other);
}

// A view is derived again only after a write to a table it reads.
TEST_F(StandIn, ViewsAreDerivedAgainOnlyAfterTheirTablesChange) {
    // Atomic, because the derivation runs while the server answers a request, on another thread
    // than the checks.
    std::atomic<int> derived{0};
    // The list names the tables whose writes make the result stale; a table the derivation reads
    // has to be in it, or the view would go on serving old rows.
    gw.view("open_works", {"works"}, [&](const Gateway::Tables& tables) {
        ++derived;
        std::vector<json> out;
        // A row without "done" counts as open, so d is in the view and b alone is left out. By
        // rising n that gives c (2), a (3), d (10).
        for (const auto& w : tables.at("works"))
            if (w.value("done", false) == false) out.push_back({{"id", w["id"]}, {"n", w.value("n", json())}});
        return out;
    });
    // Each call is a request over HTTP, so it goes through the same path that decides whether to
    // derive again.
    auto open = [&] {
        std::vector<std::string> out;
        auto r = http.Get(gw.table_path("open_works") + "?order=n.asc");
        for (const auto& row : json::parse(r->body)) out.push_back(row.value("id", "?"));
        return out;
    };
    using V = std::vector<std::string>;
    // The first read derives the rows and the second is answered from them: the count is 1 after
    // both.
    EXPECT_EQ(open(), (V{"c", "a", "d"}));
    EXPECT_EQ(open(), (V{"c", "a", "d"}));
    EXPECT_EQ(derived, 1);
    // "notes" is not among the view's tables, so writing to it leaves the count at 1.
    ASSERT_EQ(http.Post(gw.table_path("notes"), R"({"id":"n1"})", "application/json")->status, 201);
    EXPECT_EQ(open(), (V{"c", "a", "d"}));
    EXPECT_EQ(derived, 1);
    // Row a is done now and drops out. A write to "works" makes the next read derive again.
    ASSERT_EQ(http.Patch(gw.table_path("works") + "?id.eq=a", R"({"done":true})", "application/json")->status, 204);
    EXPECT_EQ(open(), (V{"c", "d"}));
    EXPECT_EQ(derived, 2);
    // A change made in the process, not over HTTP, counts as a write too. Row e has no "done" and
    // n 0, so it is open and comes first.
    gw.update("works", [](std::vector<json>& rows) { rows.push_back({{"id", "e"}, {"n", 0}}); });
    EXPECT_EQ(open(), (V{"e", "c", "d"}));
    EXPECT_EQ(derived, 3);
}

// A row written without its creation time gets the server's clock, as the
// column's default gives it; one that brings its own keeps it.
TEST_F(StandIn, InsertedRowsGetTheirCreationTime) {
    // Both kinds go in one batch, so the clock is filled in row by row and not for the request as
    // a whole.
    auto r = http.Post(gw.table_path("events"), httplib::Headers{{"Prefer", "return=representation"}},
                       R"([{"id":"e1","kind":"action"},{"id":"e2","created_at":"2024-01-01T00:00:00Z"}])", "application/json");
    ASSERT_TRUE(r && r->status == 201);
    auto rows = json::parse(r->body);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_TRUE(rows[0]["created_at"].is_string());
    const std::string created = rows[0]["created_at"].get<std::string>();
    EXPECT_TRUE(created.ends_with("Z")) << created;
    EXPECT_EQ(rows[1]["created_at"], "2024-01-01T00:00:00Z");
    // The time returned is the time stored, not a second reading of the clock.
    EXPECT_EQ(gw.rows("events")[0]["created_at"], rows[0]["created_at"]);
}

// The whole stand-in, as the program meets it: the server functions and
// keys of the mail tables.
class WholeStandIn : public testing::Test {
protected:
    // Built without options, so it has the server's own tables. `standin` is set up on `gw` and
    // `http` needs its port, so `gw` comes first.
    Gateway gw;
    testsupport::StandIn standin{gw};
    httplib::Client http{"127.0.0.1", gw.port()};

    void SetUp() override {
        http.set_bearer_token_auth(gw.issue_token());
        // The label is for listed members, and p-bob is the only one listed. The e-mail that
        // carries its key, e2, is therefore hidden from p-ann.
        gw.seed("email_labels", {{{"id", "l1"}, {"organization_id", "org-1"}, {"team_id", "t1"}, {"key", "secret"}, {"name", "Secret"},
                                  {"visibility", "members"}, {"visible_profile_ids", {"p-bob"}}, {"enabled", true}}});
        // Two e-mails go to mailbox m1 (e1 and the hidden e2) and one to m2 (e3), so the tests can
        // tell the effect of the mailbox from that of the label.
        auto email = [](const char* id, const char* mailbox, json labels) {
            return json{{"id", id}, {"organization_id", "org-1"}, {"team_id", "t1"}, {"mailbox_id", mailbox}, {"subject", id},
                        {"ai_labels", std::move(labels)}, {"received_at", "2024-05-01T08:00:00Z"}};
        };
        gw.seed("mailbox_connections", {{{"id", "m1"}, {"organization_id", "org-1"}, {"team_id", "t1"}, {"email", "a@x.test"}},
                                        {{"id", "m2"}, {"organization_id", "org-1"}, {"team_id", "t1"}, {"email", "b@x.test"}}});
        gw.seed("email_messages", {email("e1", "m1", json::array()), email("e2", "m1", {"secret"}), email("e3", "m2", json::array())});
    }
    // Returns the number of e-mails marked, or null JSON when the call fails, which equals no
    // expected number. A null mailbox means the inbox of the whole team, not of one mailbox.
    json mark_read(const std::string& profile, json mailbox = nullptr) {
        json args = {{"p_organization_id", "org-1"}, {"p_team_id", "t1"}, {"p_profile_id", profile}, {"p_mailbox_id", mailbox}};
        auto r = http.Post(gw.table_path("rpc/mark_inbox_read"), args.dump(), "application/json");
        return r && r->status == 200 ? json::parse(r->body) : json();
    }
    // Reads the stored rows directly, so it checks what was written and not what the function said
    // it did.
    std::set<std::string> read_by(const std::string& profile) {
        std::set<std::string> out;
        for (const auto& r : gw.rows("email_read_states"))
            if (r.value("profile_id", "") == profile && r.value("is_read", false)) out.insert(r.value("email_message_id", ""));
        return out;
    }
    // The inbox as a client gets it over HTTP, as a set because the order plays no part in these
    // tests.
    std::set<std::string> feed() {
        std::set<std::string> out;
        auto r = http.Get(gw.table_path("inbox_mail_workflow_feed") + "?select=email_id");
        for (const auto& row : json::parse(r->body)) out.insert(row.value("email_id", ""));
        return out;
    }
};

// Marking the inbox read marks only the mail the caller may see: a
// members-only label that does not list the caller hides its mail.
TEST_F(WholeStandIn, MarkingTheInboxReadLeavesHiddenMailAlone) {
    using S = std::set<std::string>;
    // Ann gets e1 and e3, two of three, as e2 is hidden from her. Bob may see all three but names
    // m1, so he gets e1 and e2 and not e3. Both counts are 2, so the sets are what tells the cases
    // apart.
    EXPECT_EQ(mark_read("p-ann"), 2);
    EXPECT_EQ(read_by("p-ann"), (S{"e1", "e3"}));
    EXPECT_EQ(mark_read("p-bob", "m1"), 2);
    EXPECT_EQ(read_by("p-bob"), (S{"e1", "e2"}));
}

// Deleting a mailbox takes its mail out of the inbox, with the rows that
// refer to that mail; the other mailbox's mail stays.
TEST_F(WholeStandIn, RemovingAMailboxTakesItsMail) {
    using S = std::set<std::string>;
    // Bob may see the hidden e-mail too, so all three have a read state before the mailbox goes.
    mark_read("p-bob");
    // One event on an e-mail of each mailbox: h1 has to go with e1, h3 has to stay with e3.
    gw.seed("email_handling_events", {{{"id", "h1"}, {"email_message_id", "e1"}}, {{"id", "h3"}, {"email_message_id", "e3"}}});
    EXPECT_EQ(feed(), (S{"e1", "e2", "e3"}));
    // Only the mailbox is deleted here; the rest follows from it: e1 and e2, their read states and
    // h1.
    ASSERT_EQ(http.Delete(gw.table_path("mailbox_connections") + "?id.eq=m1")->status, 204);
    EXPECT_EQ(feed(), S{"e3"});
    EXPECT_EQ(gw.rows("email_messages").size(), 1u);
    EXPECT_EQ(read_by("p-bob"), S{"e3"});
    ASSERT_EQ(gw.rows("email_handling_events").size(), 1u);
    EXPECT_EQ(gw.rows("email_handling_events")[0]["id"], "h3");
    // e3 is the one e-mail left for Ann to mark.
    EXPECT_EQ(mark_read("p-ann"), 1);
}

namespace {
// The stand-in program on `seed`; its address, or none with its error output.
struct StartedProgram {
    // Optional because the process is put in only once it has been spawned.
    std::optional<testsupport::Process> proc;
    std::string origin;
    std::string errors;
};
// `dir` holds the seed and both output files, so it has to outlive the returned program; callers
// declare it first. `flags` come after the seed on the command line.
StartedProgram start_program(const testsupport::TempDir& dir, const std::string& seed, std::vector<std::string> flags = {}) {
    testsupport::write_file(dir / "seed.json", seed);
    testsupport::SpawnOptions opts;
    opts.stdout_file = dir / "stdout";
    opts.stderr_file = dir / "stderr";
    StartedProgram p;
    std::vector<std::string> args = {(std::filesystem::path(TIDEPOST_BINARY_DIR) / "gateway_standin").string(), "--seed",
                                     (dir / "seed.json").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    p.proc.emplace(testsupport::Process::spawn(args, opts));
    std::string out;
    // Waits for a whole line, so that half an address is never taken for one, or for the program
    // to end, which is how a refused seed shows. The result is not checked: after 20 seconds
    // without a line `origin` simply stays empty, and callers test for that.
    testsupport::wait_until(
        [&] {
            out = testsupport::read_file(dir / "stdout");
            return out.find('\n') != std::string::npos || !p.proc->running();
        },
        std::chrono::seconds(20));
    // The first line of the output, without its line break, is the address.
    if (auto nl = out.find('\n'); nl != std::string::npos) p.origin = out.substr(0, nl);
    // What the program had written by now. For later messages the file must be read again, as the
    // card test does when its wait runs out.
    p.errors = testsupport::read_file(dir / "stderr");
    return p;
}
}  // namespace

// The program serves what the in-process stand-in serves: seeded tables,
// sign-in with tokens the table API takes, the mailbox workflows.
TEST(StandInProgram, ServesSeededDataOnItsOwn) {
    testsupport::TempDir dir("standin");
    auto p = start_program(dir, R"({
        "tables": {"teams": [{"id": "7e5d0000-0000-4000-8000-000000000001", "name": "Ops"}]},
        "unique": {"teams": [["name"]]},
        "accounts": [{"email": "ann@example.com", "code": "123456",
                      "personal": {"id": "7e5d0000-0000-4000-8000-0000000000a1",
                                   "organizationId": "7e5d0000-0000-4000-8000-0000000000a0"}}],
        "tokenLifetimeSeconds": 120,
        "workflows": {"desktop-app-list": {"status": 200, "body": {"ok": true}}}
    })");
    // On failure the message has both the address and the program's error output, which says why
    // it did not start.
    ASSERT_TRUE(p.origin.starts_with("http://127.0.0.1:")) << p.origin << p.errors;

    httplib::Client c(p.origin);
    EXPECT_EQ(c.Get("/api/v1/quillhub/teams")->status, 401);  // no token
    // The code is asked for before it is given to the verify call.
    ASSERT_EQ(c.Post("/workflow/quillhub/desktop-login-code-request", R"({"email":"ann@example.com"})", "application/json")->status,
              200);
    auto verified = c.Post("/workflow/quillhub/desktop-login-verify", R"({"email":"ann@example.com","code":"123456"})",
                           "application/json");
    ASSERT_TRUE(verified);
    auto tokens = json::parse(verified->body);
    // The seed's "tokenLifetimeSeconds" is what the sign-in reports.
    EXPECT_EQ(tokens.value("expires_in", 0), 120);
    c.set_bearer_token_auth(tokens.value("access_token", ""));

    auto teams = c.Get("/api/v1/quillhub/teams?select=id,name");
    ASSERT_TRUE(teams);
    EXPECT_EQ(json::parse(teams->body), json::parse(R"([{"id":"7e5d0000-0000-4000-8000-000000000001","name":"Ops"}])"));
    // The seed's "unique" entry makes the name a key, and "Ops" is taken.
    EXPECT_EQ(c.Post("/api/v1/quillhub/teams", R"({"name":"Ops"})", "application/json")->status, 409);
    // The seed's fixed answer for this workflow comes back as it was written.
    auto app_list = c.Post("/workflow/quillhub/desktop-app-list", "{}", "application/json");
    EXPECT_EQ(json::parse(app_list->body), (json{{"ok", true}}));
    // the mailbox workflows are there, and check the caller
    auto credentials = c.Post("/workflow/quillhub/desktop-mailbox-credentials", R"({"client_key":"x"})", "application/json");
    EXPECT_EQ(credentials->status, 400);  // signed in; the key is not one
    c.set_bearer_token_auth("made-up");
    EXPECT_EQ(c.Post("/workflow/quillhub/desktop-mailbox-credentials", R"({"client_key":"x"})", "application/json")->status, 401);

    // The program is expected to end in order on SIGTERM, with exit code 0 and within ten seconds.
    ASSERT_TRUE(p.proc->signal(SIGTERM));
    EXPECT_EQ(p.proc->wait_for(std::chrono::seconds(10)), 0);
}

// The program's loopback control adds a notification of a user now, in the
// space the user enters by default or one the user names; the user reads
// it with their own token. An unknown user, a space not theirs and a
// missing title are refused.
TEST(StandInProgram, AddsANotificationThroughItsControl) {
    testsupport::TempDir dir("standin-notify");
    auto p = start_program(dir, R"({
        "accounts": [{"email": "ann@example.com", "code": "123456", "profileId": "p-ann", "defaultPersonal": true,
                      "personal": {"id": "7e5d0000-0000-4000-8000-0000000000a1",
                                   "organizationId": "7e5d0000-0000-4000-8000-0000000000a0"},
                      "teams": [{"id": "7e5d0000-0000-4000-8000-0000000000b1",
                                 "organizationId": "7e5d0000-0000-4000-8000-0000000000a0"}]}]
    })");
    ASSERT_TRUE(p.origin.starts_with("http://127.0.0.1:")) << p.origin << p.errors;
    httplib::Client c(p.origin);
    // The status and the body of the answer; -1 with null JSON when there was none. The body is
    // parsed without exceptions, so an answer that is not JSON does not end the test here.
    auto add = [&](const json& body) {
        auto r = c.Post("/control/notifications", body.dump(), "application/json");
        return r ? std::make_pair(r->status, json::parse(r->body, nullptr, false)) : std::make_pair(-1, json());
    };
    // The address is found whatever its letter case. Neither a space nor a kind is given: the row
    // checked below is in Ann's personal space, which "defaultPersonal" makes the one she enters,
    // with the kind "notice".
    auto [status, added] = add({{"email", "Ann@example.com"}, {"title", "新通知"}, {"link", "/inbox"}});
    ASSERT_EQ(status, 200) << added;
    // Names the team's space and a kind of its own, but no link, which is then stored as an empty
    // text.
    auto [in_team, added_in_team] = add({{"email", "ann@example.com"}, {"title", "团队的"},
                                         {"spaceId", "7e5d0000-0000-4000-8000-0000000000b1"}, {"kind", "billing"}});
    ASSERT_EQ(in_team, 200) << added_in_team;
    // The three refusals: an address without an account, a space that is not among Ann's, and no
    // title. None of them may leave a row, since the list read below has to hold exactly two.
    EXPECT_EQ(add({{"email", "nobody@example.com"}, {"title", "x"}}).first, 400);
    EXPECT_EQ(add({{"email", "ann@example.com"}, {"title", "x"}, {"spaceId", "7e5d0000-0000-4000-8000-0000000000ff"}}).first, 400);
    EXPECT_EQ(add({{"email", "ann@example.com"}}).first, 400);

    c.Post("/workflow/quillhub/desktop-login-code-request", R"({"email":"ann@example.com"})", "application/json");
    auto verified = c.Post("/workflow/quillhub/desktop-login-verify", R"({"email":"ann@example.com","code":"123456"})",
                           "application/json");
    ASSERT_TRUE(verified);
    c.set_bearer_token_auth(json::parse(verified->body).value("access_token", ""));
    // Sorted by kind, "billing" comes before "notice", so the second notification added is the
    // first in the list.
    auto rows = c.Get("/api/v1/quillhub/notifications?select=id,profile_id,team_id,kind,title,link,read_at&order=kind.asc");
    ASSERT_TRUE(rows);
    // The ids are those the control returned, so its answer names the rows that were really
    // stored. "read_at" is null: both are unread.
    EXPECT_EQ(json::parse(rows->body),
              (json{{{"id", added_in_team["id"]}, {"profile_id", "p-ann"}, {"team_id", "7e5d0000-0000-4000-8000-0000000000b1"},
                     {"kind", "billing"}, {"title", "团队的"}, {"link", ""}, {"read_at", nullptr}},
                    {{"id", added["id"]}, {"profile_id", "p-ann"}, {"team_id", "7e5d0000-0000-4000-8000-0000000000a1"},
                     {"kind", "notice"}, {"title", "新通知"}, {"link", "/inbox"}, {"read_at", nullptr}}}));

    ASSERT_TRUE(p.proc->signal(SIGTERM));
    EXPECT_EQ(p.proc->wait_for(std::chrono::seconds(10)), 0);
}

// The screening and classification workflows answer as the seed and the
// flags script them: rate-limited first calls, queued answers, then a
// fixed one; a flag wins over the seed. The shell names the apps the
// seeded purchases switch on.
TEST(StandInProgram, ScriptsTheAIWorkflows) {
    testsupport::TempDir dir("standin-ai");
    auto p = start_program(dir, R"({
        "accounts": [{"email": "ann@example.com", "code": "123456", "defaultPersonal": true,
                      "personal": {"id": "7e5d0000-0000-4000-8000-0000000000a1",
                                   "organizationId": "7e5d0000-0000-4000-8000-0000000000a0"}}],
        "tables": {"organization_app_purchases": [
            {"organization_id": "7e5d0000-0000-4000-8000-0000000000a0", "app_id": "smart-inbox", "enabled": true},
            {"organization_id": "7e5d0000-0000-4000-8000-0000000000a0", "app_id": "bills", "enabled": false}]},
        "aiWorkflows": {
            "morvane-email-screening": {"rateLimited": 1, "answers": [{"status": 200, "body": {"n": 1}}],
                                        "fixed": {"status": 200, "body": {"n": "always"}}},
            "desktop-zul-classify": {"rateLimited": 5, "fixed": {"status": 200, "body": {"success": false, "code": "FIXED"}}}}
    })", {"--ai-rate-limited", "1", "--ai-delay", "1"});
    ASSERT_TRUE(p.origin.starts_with("http://127.0.0.1:")) << p.origin << p.errors;
    httplib::Client c(p.origin);
    // Status, body and the Retry-After header in one value, so a whole answer can be compared at
    // once; 0 with empty parts when none came.
    auto call = [&](const char* name, const std::string& body) {
        auto r = c.Post(std::string("/workflow/quillhub/") + name, body, "application/json");
        return r ? std::make_tuple(r->status, json::parse(r->body, nullptr, false), r->get_header_value("Retry-After"))
                 : std::make_tuple(0, json(), std::string());
    };
    const json limited = {{"success", false}, {"code", "AI_RATE_LIMITED"}, {"message", "AI 服务繁忙，请稍后再试"}};
    // The script runs in a fixed order. The first call is turned away with 429 and a Retry-After
    // of 5, the second gets the queued answer, which is then used up, and from the third on the
    // fixed answer comes back each time.
    EXPECT_EQ(call("morvane-email-screening", "{}"), std::make_tuple(429, limited, std::string("5")));
    EXPECT_EQ(std::get<1>(call("morvane-email-screening", "{}")), (json{{"n", 1}}));
    EXPECT_EQ(std::get<1>(call("morvane-email-screening", "{}")), (json{{"n", "always"}}));
    EXPECT_EQ(std::get<1>(call("morvane-email-screening", "{}")), (json{{"n", "always"}}));
    const std::string classify = R"({"access_token": "t", "space_id": "s", "email": {"subject": "x"}})";
    EXPECT_EQ(std::get<0>(call("desktop-zul-classify", classify)), 429);  // the flag's one, not the seed's five
    // With the seed's count of five this second call would still be a 429; the fixed answer shows
    // that the flag's count of one replaced it.
    EXPECT_EQ(std::get<1>(call("desktop-zul-classify", classify)), (json{{"success", false}, {"code", "FIXED"}}));

    ASSERT_EQ(std::get<0>(call("desktop-login-code-request", R"({"email":"ann@example.com"})")), 200);
    auto tokens = std::get<1>(call("desktop-login-verify", R"({"email":"ann@example.com","code":"123456"})"));
    c.set_bearer_token_auth(tokens.value("access_token", ""));
    auto shell = std::get<1>(call("desktop-shell", "{}"));
    // The seed also has "bills", but with "enabled" false, so it is not listed.
    EXPECT_EQ(shell["data"]["enabledAppIds"], (json{"smart-inbox"})) << shell.dump();

    ASSERT_TRUE(p.proc->signal(SIGTERM));
    EXPECT_EQ(p.proc->wait_for(std::chrono::seconds(10)), 0);
}

// The program's workflow cards go out as its channel test does: to the
// seed's "deliveryLocalHosts" over plain http. Team mail screened for
// action under a workflow's label gets a pending run, and the card of its
// notice reaches the workflow's webhook on such a host.
TEST(StandInProgram, PostsWorkflowCardsToTheSeedsLocalHosts) {
    // Receives the cards. Declared before the program, so it is destroyed after it and can take a
    // card for as long as the program runs.
    workflows::Sink sink;
    testsupport::TempDir dir("standin-cards");
    const std::string org = "7e5d0000-0000-4000-8000-0000000000a0", team = "7e5d0000-0000-4000-8000-0000000000b1";
    const std::string mail = "7e5d0000-0000-4000-8000-0000000000e1", flow = "7e5d0000-0000-4000-8000-0000000000f1";
    const std::string hook = "7e5d0000-0000-4000-8000-0000000000c1";
    // The rows form a chain: the workflow watches the label "quotes", the target row joins it to
    // the channel, and the channel's address is the sink's port on localhost, the host that
    // "deliveryLocalHosts" lists. With one link missing no card arrives and the wait below runs
    // out. The e-mail starts without labels or an action, so nothing is due before the PATCH.
    const json seed = {
        {"deliveryLocalHosts", {"localhost"}},
        {"accounts", {{{"email", "ann@example.com"}, {"code", "123456"}, {"profileId", "p-ann"},
                       {"personal", {{"id", "7e5d0000-0000-4000-8000-0000000000a1"}, {"organizationId", org}}},
                       {"teams", {{{"id", team}, {"organizationId", org}}}}}}},
        {"tables",
         {{"teams", {{{"id", team}, {"organization_id", org}, {"name", "Ops"}, {"space_kind", "team"}}}},
          {"email_messages", {{{"id", mail}, {"organization_id", org}, {"team_id", team}, {"subject", "询价 三号仓"}}}},
          {"mail_workflows", {{{"id", flow}, {"organization_id", org}, {"team_id", team}, {"name", "询价流"}, {"enabled", true},
                               {"priority", 1}, {"label_keys", {"quotes"}}, {"assignee_profile_id", "p-ann"}}}},
          {"mail_alert_group_channels",
           {{{"id", hook}, {"organization_id", org}, {"team_id", team}, {"provider", "generic"}, {"name", "仓库群"},
             {"enabled", true}, {"encrypted_webhook_url", "http://localhost:" + std::to_string(sink.port()) + "/ok"}}}},
          {"mail_workflow_webhook_targets",
           {{{"workflow_id", flow}, {"channel_id", hook}, {"organization_id", org}, {"team_id", team}}}}}}};
    auto p = start_program(dir, seed.dump());
    ASSERT_TRUE(p.origin.starts_with("http://127.0.0.1:")) << p.origin << p.errors;
    httplib::Client c(p.origin);
    c.Post("/workflow/quillhub/desktop-login-code-request", R"({"email":"ann@example.com"})", "application/json");
    auto verified = c.Post("/workflow/quillhub/desktop-login-verify", R"({"email":"ann@example.com","code":"123456"})",
                           "application/json");
    ASSERT_TRUE(verified);
    c.set_bearer_token_auth(json::parse(verified->body).value("access_token", ""));
    // What sets it off: one write gives the e-mail both the workflow's label and
    // "action_required".
    auto screened = c.Patch("/api/v1/quillhub/email_messages?id.eq=" + mail,
                            R"({"ai_labels":["quotes"],"action_type":"action_required"})", "application/json");
    ASSERT_TRUE(screened);
    ASSERT_EQ(screened->status, 204) << screened->body;

    // The card is sent apart from the PATCH's answer, so the test waits for it. If none comes, the
    // program's error output is read again for the message.
    ASSERT_TRUE(testsupport::wait_until([&] { return !sink.bodies().empty(); }, std::chrono::seconds(20)))
        << testsupport::read_file(dir / "stderr");
    // The subject comes from the e-mail and the assignee from the workflow.
    const auto card = json::parse(sink.bodies()[0]);
    EXPECT_EQ(card["subject"], "询价 三号仓");
    EXPECT_EQ(card["assigneeProfileId"], "p-ann");
    auto runs = c.Get("/api/v1/quillhub/mail_workflow_runs?select=email_id,status,notify_channel");
    ASSERT_TRUE(runs);
    // Exactly one run, still pending: sending the card does not complete it.
    EXPECT_EQ(json::parse(runs->body), (json{{{"email_id", mail}, {"status", "pending"}, {"notify_channel", "auto"}}}));

    ASSERT_TRUE(p.proc->signal(SIGTERM));
    EXPECT_EQ(p.proc->wait_for(std::chrono::seconds(10)), 0);
}

TEST(StandInProgram, RefusesASeedItCannotServe) {
    // Each seed with a part of the error it must give. The part names the table, the column or the
    // setting at fault, so whoever wrote the seed can find the place.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"aiWorkflows": {"desktop-shell": {}}})", "no AI workflow desktop-shell to script"},
        {R"({"aiWorkflows": {"desktop-zul-classify": {"delayMs": -1}}})", "aiWorkflows.desktop-zul-classify: \"delayMs\""},
        {R"({"aiWorkflows": {"morvane-email-screening": {"answers": [{"status": 200}]}}})", "an answer is not"},
        {R"({"tables": {"nothing": []}})", "table nothing is not one the stand-in serves"},
        {R"({"tables": {"works": [{"due_at": "soon"}]}})", "invalid input syntax for type timestamp with time zone"},
        {R"({"tables": {"teams": [{"colour": "red"}]}})", "Could not find the 'colour' column of 'teams'"},
        {R"({"tokenLifetimeSeconds": -5})", "tokenLifetimeSeconds is not a positive whole number"},
        {R"({"accounts": [{"name": "no address"}]})", "an account without \"email\""},
    };
    for (const auto& [seed, error] : cases) {
        // A new directory for each seed, so the error output of one case cannot satisfy the next.
        testsupport::TempDir dir("standin-bad");
        auto p = start_program(dir, seed);
        EXPECT_EQ(p.proc->wait_for(std::chrono::seconds(10)), 2) << seed;
        EXPECT_TRUE(p.origin.empty()) << seed;
        EXPECT_NE(testsupport::read_file(dir / "stderr").find(error), std::string::npos)
            << seed << ": " << testsupport::read_file(dir / "stderr");
    }
}

}  // namespace
}  // namespace tidepost
