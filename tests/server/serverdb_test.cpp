/*
 * Exercises the client for the server's table interface, from building a query to reading the
 * answer. The first tests need no network: they pin query texts, order parsing, the local sort and
 * error texts. The rest send requests to a test gateway, which logs what arrives, answers from
 * seeded tables and can be told to fail, delay or hold a request. They cover the shared gate that
 * lets eight requests run at once, reads split into chunks, the memo that writes invalidate
 * through a generation number, and the raw pass-through with its path checks.
 */
#include "server/serverdb.hpp"

#include "support/gateway.hpp"
#include "support/gateway_mailboxes.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <future>
#include <regex>
#include <thread>

namespace tidepost {
namespace {

using nlohmann::json;
using server::serverdb::OrderKey;
using server::serverdb::Query;
using testsupport::Answer;
using testsupport::Fault;

// ---- query building and local order (no network) ----

TEST(ServerDbQuery, ParametersKeepTheOrderOfTheirLastSetting) {
    // Setting a name again removes the old entry and adds the new one at the end, so limit=7
    // follows select. For a filter the name is column plus operator: "score.gt" is replaced and
    // moves last, while created_at.gte and created_at.lte stand side by side.
    Query q;
    q.param("limit", std::uint64_t{5}).param("select", "id,name").param("limit", std::uint64_t{7});
    q.filter("archived", "is", false).filter("score", "gt", -5).filter("name", "eq", "a b");
    q.filter("created_at", "gte", "2024-01-01").filter("created_at", "lte", "2024-02-01");
    q.filter("score", "gt", 3);  // replaces the earlier "score.gt"
    q.is_in("id", {"a", "b"});
    EXPECT_EQ(q.encode(),
              "select=id%2Cname&limit=7&archived.is=false&name.eq=a+b&created_at.gte=2024-01-01&"
              "created_at.lte=2024-02-01&score.gt=3&id.in=a%2Cb");
    EXPECT_EQ(Query().encode(), "");
    // Form encoding leaves only letters, digits and "*-._" as they are: a space becomes "+", "~"
    // is escaped, and "é" is escaped as its two UTF-8 bytes.
    EXPECT_EQ(server::serverdb::form_encode("*-._~ /é"), "*-._%7E+%2F%C3%A9");
}

// The list is sent joined by commas, so "b,c@x" would arrive as two values. The whole filter is
// left out and the query marked invalid, which a caller has to check, as the rest of the query
// would then match more rows.
TEST(ServerDbQuery, InRefusesValuesWithCommas) {
    Query q;
    q.is_in("email", {"a@x", "b,c@x"});
    ASSERT_TRUE(q.invalid());
    EXPECT_FALSE(q.has("email.in"));
    // An empty list is valid and is still sent, as "id.in=", so the condition does not silently
    // disappear.
    EXPECT_FALSE(Query().is_in("id", {}).invalid());
    EXPECT_EQ(Query().is_in("id", {}).encode(), "id.in=");
}

TEST(ServerDbQuery, OrderTexts) {
    // The keys hold column, descending and nulls first. Without a third part, nulls come first
    // exactly when the order is descending; with one, even an empty one as in "x.desc.", only
    // "nullsfirst" puts them first. A direction other than lower-case "desc" means ascending. Only
    // the first key's column and direction are sent, so a second key, or nulls placed against that
    // default, calls for a local sort.
    struct Case {
        const char* text;
        std::vector<OrderKey> keys;
        bool local;
        const char* sent;
    };
    const Case cases[] = {
        {" created_at.desc , ,  id ", {{"created_at", true, true}, {"id", false, false}}, true, "order=created_at.desc"},
        {"x.DESC", {{"x", false, false}}, false, "order=x.asc"},
        {"x.", {{"x", false, false}}, false, "order=x.asc"},
        {"x.desc.", {{"x", true, false}}, true, "order=x.desc"},
        {"x.asc.nullsfirst", {{"x", false, true}}, true, "order=x.asc"},
        {"x.desc.nullsfirst.more", {{"x", true, true}}, false, "order=x.desc"},
        {"received_at.desc", {{"received_at", true, true}}, false, "order=received_at.desc"},
        {"received_at.desc,id.desc", {{"received_at", true, true}, {"id", true, true}}, true, "order=received_at.desc"},
        {"", {}, false, ""},
    };
    for (const auto& c : cases) {
        Query q;
        q.order(c.text);
        EXPECT_EQ(q.order_keys(), c.keys) << c.text;
        EXPECT_EQ(server::serverdb::needs_local_sort(q.order_keys()), c.local) << c.text;
        EXPECT_EQ(q.encode(), c.sent) << c.text;
    }
}

// A row without an id shows up as "?" instead of throwing, but an id that is not a string makes
// value() throw, so this suits only rows with text ids.
std::vector<std::string> ids(const std::vector<json>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.value("id", "?"));
    return out;
}

// A missing "t" and a null "t" count as the same, and ties keep their input order: "b" stays
// before "c", and "a" before "e", unless a second key decides.
TEST(ServerDbQuery, LocalSort) {
    const std::vector<json> rows = {
        {{"id", "a"}, {"t", 2}},
        {{"id", "b"}},
        {{"id", "c"}, {"t", nullptr}},
        {{"id", "d"}, {"t", 5}},
        {{"id", "e"}, {"t", 2}},
    };
    auto sorted = [&](const char* order) {
        // sort_rows works in place, so each order starts from a fresh copy; otherwise the ties
        // would depend on the order tried before.
        auto copy = rows;
        server::serverdb::sort_rows(copy, Query().order(order).order_keys());
        return ids(copy);
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(sorted("t.desc.nullsfirst"), (V{"b", "c", "d", "a", "e"}));
    EXPECT_EQ(sorted("t.desc.whatever"), (V{"d", "a", "e", "b", "c"}));
    EXPECT_EQ(sorted("t.asc.nullsfirst"), (V{"b", "c", "a", "e", "d"}));
    // Nulls are last under "t.asc". The second key then splits both ties: "e" before "a" at 2, "c"
    // before "b" among the nulls.
    EXPECT_EQ(sorted("t.asc,id.desc"), (V{"e", "a", "d", "c", "b"}));

    // values of different kinds compare through their JSON texts: "\"10\"" < "9"
    EXPECT_TRUE(server::serverdb::compare(json("10"), json(9)) < 0);
    // Two numbers compare by value, whole or not; as texts "9" would come after "10.5".
    EXPECT_TRUE(server::serverdb::compare(json(9), json(10.5)) < 0);
    EXPECT_TRUE(server::serverdb::compare(json(false), json(true)) < 0);
    EXPECT_TRUE(server::serverdb::compare(json("ab"), json("abc")) < 0);
    EXPECT_TRUE(server::serverdb::compare(json("z"), json("é")) < 0);  // bytes, not signed chars
    // Equal values of different number types must tie, or a later sort key would never be reached.
    EXPECT_TRUE(server::serverdb::compare(json(2), json(2.0)) == 0);
}

// A conflict is recognised by the status 409, by PostgreSQL's unique violation code 23505 in the
// detail, or by its message text, so it is found even when the status is a general 400 or 500.
TEST(ServerDbErrors, ConflictAndText) {
    EXPECT_TRUE((server::serverdb::DbError{409, "x"}.is_conflict()));
    EXPECT_TRUE((server::serverdb::DbError{400, R"({"code":"23505"})"}.is_conflict()));
    EXPECT_TRUE((server::serverdb::DbError{500, "ERROR: duplicate key value"}.is_conflict()));
    EXPECT_FALSE((server::serverdb::DbError{400, R"({"code":"22P02"})"}.is_conflict()));
    EXPECT_EQ((server::serverdb::DbError{0, "timeout"}.text()), "连不上数据表接口：timeout");
    // The detail is cut after 300 characters, not bytes. Each "错" takes three bytes in UTF-8, so
    // 900 of the 1200 bytes remain and no character is split.
    std::string long_detail;
    for (int i = 0; i < 400; ++i) long_detail += "错";
    EXPECT_EQ((server::serverdb::DbError{502, long_detail}.text()),
              "数据表接口返回 HTTP 502：" + long_detail.substr(0, 300 * 3));
}

// ---- requests against the stand-in ----

// The client's wire format is what these tests look at: a few of the
// server's tables are declared loosely, with the columns the cases use.
const std::vector<testsupport::TableDecl>& loose_tables() {
    // Static because the gateway options take a pointer to this list, which has to outlive each
    // gateway made from it. The lambda fills it once, on first use.
    static const std::vector<testsupport::TableDecl> tables = [] {
        const std::map<std::string_view, std::string_view> loose = {
            {"works", "id text, n int, r int, a int, title text, team_id text"},
            {"profiles", "id text, name text"},
            {"teams", "id text, name text"},
            {"work_emails", "id text, email_id text"},
            {"email_labels", "id text, organization_id text, name text"},
            {"organizations", "id text, tz text, a int"},
        };
        std::vector<testsupport::TableDecl> out;
        // Tables named in the map get their loose columns and the others keep their own
        // declaration. A name in the map that server_tables() lacks is not added, so a new loose
        // table must exist there first.
        for (const auto& t : testsupport::server_tables()) {
            auto it = loose.find(t.name);
            out.push_back(it == loose.end() ? t : testsupport::TableDecl{t.name, it->second});
        }
        return out;
    }();
    return tables;
}

class ServerDbTest : public testing::Test {
protected:
    // Declared before db and token, which are both made from it, and destroyed after them. Each
    // test gets its own gateway, so its log and request count start empty; the gate counts are not
    // part of the fixture and are shared by the whole process.
    testsupport::Gateway gw{testsupport::Gateway::Options{.tables = &loose_tables()}};
    // The extra slash at the end is deliberate: the targets compared below have no doubled slash,
    // so the client has to drop it when joining paths.
    server::serverdb::ServerDb db{gw.table_base() + "/"};
    const std::string token = gw.issue_token();

    ServerDbTest() { testsupport::serve_mail_tables(gw); }

    // Gives the newest logged request for the table. ASSERT cannot be used in a function that
    // returns a value, so an empty log records a failure and yields a blank entry instead of
    // calling back() on nothing.
    testsupport::Logged last(std::string_view table) {
        auto log = gw.log_for(gw.table_path(table));
        EXPECT_FALSE(log.empty());
        return log.empty() ? testsupport::Logged{} : log.back();
    }
};

TEST_F(ServerDbTest, WireFormatAndCacheBusting) {
    // Matches a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9, a
    // or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    ASSERT_TRUE(db.rows(token, "email_messages", Query().filter("organization_id", "eq", "o1").order("received_at.desc")));
    auto r = last("email_messages");
    ASSERT_EQ(r.params.size(), 3u);
    EXPECT_EQ(r.params[0], (std::pair<std::string, std::string>{"organization_id.eq", "o1"}));
    EXPECT_EQ(r.params[1], (std::pair<std::string, std::string>{"order", "received_at.desc"}));
    // The added condition excludes an id that no real row is expected to have. It leaves the
    // result alone but makes each URL new, so a cache on the way cannot answer with old rows.
    EXPECT_EQ(r.params[2].first, "id.neq");
    EXPECT_TRUE(std::regex_match(r.params[2].second, uuid)) << r.params[2].second;
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(r.header("X-Mail-Session"), token);
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.header("Prefer"));
    EXPECT_EQ(r.header("User-Agent"), "Tidepost-Desktop/0.1.9 (Linux)");

    // For this table the excluded id is a negative number of 13 digits instead of a UUID.
    ASSERT_TRUE(db.rows(token, "audit_logs", Query()));
    EXPECT_TRUE(std::regex_match(last("audit_logs").target, std::regex(".*/audit_logs\\?id\\.neq=-[0-9]{13}")))
        << last("audit_logs").target;
    // Here the condition goes on email_id, so the column too depends on the table.
    ASSERT_TRUE(db.rows(token, "work_emails", Query()));
    EXPECT_TRUE(last("work_emails").param("email_id.neq"));

    // A query that already excludes an id goes out as it is; a second id.neq would replace the
    // caller's own condition or clash with it.
    ASSERT_TRUE(db.rows(token, "teams", Query().filter("id", "neq", "x")));
    EXPECT_EQ(last("teams").query(), "id.neq=x");

    ASSERT_TRUE(db.rows(token, "profiles", Query().param("select", "id,name")));
    EXPECT_EQ(last("profiles").query(), "select=id%2Cname");

    // Writes get no cache-busting condition, and an empty query adds no "?". The Prefer header
    // asks for the changed rows back, which is where the rows returned by write() come from.
    ASSERT_TRUE(db.write(token, "DELETE", "email_messages", Query(), nullptr));
    EXPECT_EQ(last("email_messages").target, gw.table_path("email_messages"));  // no "?"
    EXPECT_EQ(last("email_messages").header("Prefer"), "return=representation");
    ASSERT_TRUE(db.write(token, "PATCH", "works", Query().filter("id", "eq", "w"), json{{"a", 1}}));
    EXPECT_EQ(last("works").query(), "id.eq=w");
    (void)db.rpc(token, "enqueue_worker_job", json{{"kind", "x"}});  // unregistered: 404, only the request matters
    auto rpc = gw.log_for(gw.table_path("rpc/enqueue_worker_job"));
    ASSERT_EQ(rpc.size(), 1u);
    EXPECT_EQ(rpc[0].target, gw.table_path("rpc/enqueue_worker_job"));
    EXPECT_EQ(rpc[0].body, R"({"kind":"x"})");
}

TEST_F(ServerDbTest, AnswersAndFaultMapping) {
    // Each case is one prepared answer and what rows() makes of it; the detail is compared by its
    // start only, since long bodies are cut.
    struct Case {
        Fault fault;
        std::uint16_t status;  // 0: success
        std::string detail_start;
    };
    const std::string path = gw.table_path("profiles");
    // A 2xx answer may still carry a fault: an object with a five-digit code and no "data" becomes
    // an error whose status is the first three digits, so 40110 gives 401 and the text "50301"
    // gives 503. With "data" beside the code it is a success. A real error status stays, whatever
    // code comes with it.
    std::vector<Case> cases = {
        {Fault::empty_204(path), 0, ""},
        {Fault::status(path, 200, {{"code", 40110}}), 401, R"({"code":40110})"},
        {Fault::status(path, 201, {{"code", "50301"}}), 503, R"({"code":"50301"})"},
        {Fault::status(path, 200, {{"code", 40110}, {"data", json::array({{{"id", "p"}}})}}), 0, ""},
        {Fault::status(path, 500, {{"message", "boom"}}), 500, R"({"message":"boom"})"},
        {Fault::status(path, 401, {{"code", "PGRST301"}}), 401, R"({"code":"PGRST301"})"},
        {Fault::html_502(path), 502, "<html>"},
    };
    // The same HTML page under status 200: it must not pass for an empty result, so it becomes an
    // error that keeps the 200 and quotes the start of the body.
    Fault html200 = Fault::html_502(path);
    html200.answer->status = 200;
    cases.push_back({html200, 200, "返回的不是 JSON：<html><head><title>502 Bad Gateway"});
    // a row holding a value nested 200,000 deep
    Fault deep = Fault::status(path, 200, nullptr);
    // The body is joined as text because nlohmann's dump() calls itself for each level and could
    // exhaust the stack at this depth. The client has to refuse such a value before other code
    // walks through it.
    deep.answer->body = R"([{"id":"p","settings":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}]";
    cases.push_back({deep, 200, "返回的 JSON 嵌套太深（超过 64 层）"});
    Fault blank = Fault::status(path, 200, nullptr);
    // A body of white space alone counts as no body, like the 204 answer above: success.
    blank.answer->body = "  \n ";
    cases.push_back({blank, 0, ""});

    for (auto& c : cases) {
        // An injected fault is used up by one matching request, so each pass sets its own just
        // before the call.
        gw.inject(c.fault);
        auto rows = db.rows(token, "profiles", Query());
        if (c.status == 0) {
            ASSERT_TRUE(rows) << rows.error().text();
        } else {
            ASSERT_FALSE(rows);
            EXPECT_EQ(rows.error().status, c.status);
            EXPECT_TRUE(rows.error().detail.starts_with(c.detail_start)) << rows.error().detail;
        }
    }
    // the 200 answer with a fault code and "data" is a success whose rows are the whole object
    gw.inject(Fault::status(path, 200, {{"code", 40110}, {"data", json::array()}}));
    // rows() wraps an object in a list of one, even when its "data" is an empty list. write()
    // differs: it takes the rows out of "data".
    EXPECT_EQ(db.rows(token, "profiles", Query())->size(), 1u);
}

TEST_F(ServerDbTest, NoAnswerAndBadRequests) {
    // Port 1 on the local host normally has no listener, so the connection is refused at once.
    // Status 0 stands for failures without an HTTP answer.
    server::serverdb::ServerDb nowhere("http://127.0.0.1:1/api/v1/x");
    auto refused = nowhere.rows(token, "profiles", Query());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 0);

    // A line break in the token would start a new header line, so the request fails before
    // anything is sent.
    auto bad_token = db.rows("tok\nX: y", "profiles", Query());
    ASSERT_FALSE(bad_token);
    EXPECT_EQ(bad_token.error().status, 0);

    auto bad_path = db.rows(token, "pro files", Query());
    ASSERT_FALSE(bad_path);
    EXPECT_EQ(bad_path.error().status, 0);
    EXPECT_TRUE(bad_path.error().detail.starts_with("数据表接口地址不对：")) << bad_path.error().detail;
    // Both bad requests were stopped in the client; the gateway saw neither.
    EXPECT_EQ(gw.request_count(), 0u);
}

// The total is the number after the "/" in Content-Range, with spaces and a plus sign allowed:
// "0-0/ +12 " gives 12. A "*", a negative number, a missing slash or a missing header is an error,
// never a count of zero, which only a real "/0" gives.
TEST_F(ServerDbTest, CountFromContentRange) {
    const std::string path = gw.table_path("works");
    struct Case {
        const char* range;  // nullptr: header absent
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {{"0-0/57", 57}, {"*/0", 0}, {"0-0/ +12 ", 12}, {"0-0/*", std::nullopt},
                          {"57", std::nullopt}, {nullptr, std::nullopt}, {"0-0/-1", std::nullopt}};
    for (const auto& c : cases) {
        // The body is an empty list in each case, so the count can only have come from the header.
        Fault f = Fault::status(path, 200, json::array());
        if (c.range) f.answer->headers.emplace_back("Content-Range", c.range);
        gw.inject(f);
        auto n = db.count(token, "works", Query().filter("team_id", "eq", "t"));
        if (c.want) {
            ASSERT_TRUE(n) << c.range;
            EXPECT_EQ(*n, *c.want);
        } else {
            ASSERT_FALSE(n) << (c.range ? c.range : "<none>");
            EXPECT_EQ(n.error().status, 0);
            EXPECT_EQ(n.error().detail, "网关没有返回总数（Content-Range）");
        }
    }
    auto r = last("works");
    EXPECT_EQ(r.header("Prefer"), "count=exact");
    // One row is enough, as the total arrives in the header; the caller pays for no more data than
    // that.
    EXPECT_EQ(r.param("limit"), "1");
    EXPECT_EQ(r.param("select"), "team_id");  // derived from the first filter
    EXPECT_TRUE(r.param("id.neq"));           // a GET like any other

    // and through the stand-in's own table
    gw.seed("works", {{{"id", "1"}, {"team_id", "t"}}, {{"id", "2"}, {"team_id", "t"}}, {{"id", "3"}, {"team_id", "u"}}});
    EXPECT_EQ(db.count(token, "works", Query().filter("team_id", "eq", "t")), 2u);
    // A select given by the caller is kept rather than replaced by one taken from a filter.
    EXPECT_EQ(db.count(token, "works", Query().param("select", "id")), 3u);
    EXPECT_EQ(last("works").param("select"), "id");
}

TEST_F(ServerDbTest, NinthRequestWaitsAtTheGate) {
    gw.seed("profiles", {{{"id", "p1"}}});
    Fault hold = Fault::held(gw.table_path("profiles"));
    // Zero times means no limit: the fault holds each matching request until it is cleared, not
    // just the first.
    hold.times = 0;
    gw.inject(hold);

    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 9; ++i) {
        calls.push_back(std::async(std::launch::async, [&] { return db.rows(token, "profiles", Query()).has_value(); }));
    }
    // Waiting until eight requests are held at the gateway proves that the gate is full before the
    // ninth is looked for.
    ASSERT_TRUE(gw.wait_held(8));
    // the ninth stays in the gate: poll the gate until it is seen waiting
    ASSERT_TRUE(testsupport::wait_until([] { return server::serverdb::gate_counts().waiting == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(server::serverdb::gate_counts().running, 8u);
    EXPECT_EQ(server::serverdb::gate_counts().waiting, 1u);
    // The ninth call has not reached the gateway, so it is the client that holds it back.
    EXPECT_EQ(gw.request_count(), 8u);

    // The fault is cleared first, so that the ninth request is answered at once when it gets
    // through. Releasing one held request frees one place, and only after the ninth has arrived
    // are the other seven let go.
    gw.clear_faults();
    gw.release(1);
    ASSERT_TRUE(gw.wait_requests(9));
    gw.release();
    // Each get() waits for its call to return and so to give its place back; only then is zero
    // running a fair check.
    for (auto& c : calls) EXPECT_TRUE(c.get());
    EXPECT_EQ(server::serverdb::gate_counts().running, 0u);
}

// Requests that wait at the gate pass in the order they came, each one as a
// place comes free; a request under a place watch reports its place as soon
// as it is in line, before it is let in.
TEST_F(ServerDbTest, WaitingRequestsPassTheGateInTheOrderTheyCame) {
    for (const char* table : {"profiles", "works", "teams", "organizations"}) gw.seed(table, {{{"id", "1"}}});
    // The star matches all tables, so the requests that pass later are held as well and the gate
    // stays full.
    Fault hold = Fault::held(gw.table_path("") + "*");
    hold.times = 0;
    gw.inject(hold);

    std::vector<std::future<bool>> calls;
    auto call = [&](std::string table, const std::function<void()>& placed = {}) {
        // The table name and callback are copied, since call() has returned by the time the thread
        // uses them. The watch is set up on the thread that makes the request, and lives until
        // rows() returns.
        calls.push_back(std::async(std::launch::async, [&, table, placed] {
            server::serverdb::GatePlaceWatch watch(placed);
            return db.rows(token, table, Query()).has_value();
        }));
    };
    for (int i = 0; i < 8; ++i) call("profiles");
    ASSERT_TRUE(gw.wait_held(8));
    // Each waiting request asks for a different table, so the path in the gateway's log tells
    // which one was let in.
    const std::vector<std::string> line = {"works", "teams", "organizations"};
    // Atomic because the callbacks run on the request threads while this thread reads the count.
    std::atomic<int> placed{0};
    for (std::size_t i = 0; i < line.size(); ++i) {
        call(line[i], [&] { ++placed; });
        // the next one comes only once this one is in line
        ASSERT_TRUE(testsupport::wait_until([&] { return server::serverdb::gate_counts().waiting == i + 1; },
                                            std::chrono::seconds(10)));
        // No further wait is needed here: the place is reported by the time the waiting count
        // shows the request.
        EXPECT_EQ(placed.load(), static_cast<int>(i + 1)) << line[i] << " reported its place in line";
    }
    EXPECT_EQ(gw.request_count(), 8u);
    for (std::size_t i = 0; i < line.size(); ++i) {
        gw.release(1);  // one place comes free: the next in line takes it
        // The released request ends and the next in line is held in its stead, which brings the
        // held number back to eight. At i = 0 the gateway has then seen 9 requests, so the last
        // log entry is the newcomer.
        ASSERT_TRUE(gw.wait_held(8));
        ASSERT_EQ(gw.request_count(), 9 + i);
        EXPECT_EQ(gw.log().back().path, gw.table_path(line[i]));
    }
    gw.clear_faults();
    gw.release();
    for (auto& c : calls) EXPECT_TRUE(c.get());
    EXPECT_EQ(server::serverdb::gate_counts().running, 0u);
}

TEST_F(ServerDbTest, RowsInChunks) {
    // 215 distinct values, 30 repeats (v0 to v203 in steps of seven) and 5 blanks make 250. Blanks
    // and repeats are dropped before splitting, which leaves 215 and so chunks of 100, 100 and 15.
    std::vector<std::string> values;
    for (int i = 0; i < 215; ++i) values.push_back("v" + std::to_string(i));
    for (int i = 0; i < 30; ++i) values.push_back("v" + std::to_string(i * 7));  // repeats
    for (int i = 0; i < 5; ++i) values.insert(values.begin() + i * 40, "");        // blanks
    ASSERT_EQ(values.size(), 250u);
    std::vector<json> seeded;
    // Only the even numbers get a row, 108 in all. The size check below thus shows both that
    // values without a row are harmless and that repeats do not bring a row twice.
    for (int i = 0; i < 215; i += 2) seeded.push_back({{"id", "v" + std::to_string(i)}, {"n", i}});
    gw.seed("works", seeded);

    auto rows = db.rows_in(token, "works", "id", values, Query().order("n.desc"));
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(rows->size(), seeded.size());
    auto log = gw.log_for(gw.table_path("works"));
    ASSERT_EQ(log.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto& r : log) {
        auto in = r.param("id.in").value_or("");
        // The values hold no commas themselves, so the number of commas plus one is the number of
        // values in the chunk.
        sizes.push_back(static_cast<std::size_t>(std::count(in.begin(), in.end(), ',') + 1));
        EXPECT_EQ(r.param("order"), "n.desc");
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 15}));
    EXPECT_TRUE(log[0].param("id.in")->starts_with("v0,v1,v2,"));
    // the order holds within each chunk, not across them
    EXPECT_EQ(rows->front()["n"], 98);

    gw.clear_log();
    // With only blanks there is nothing to ask, so the answer is an empty success without a
    // request. The count of one further down includes this call.
    auto none = db.rows_in(token, "works", "id", {"", "", ""}, Query());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // A value with a comma is left out alone; the others are still asked for.
    std::vector<std::string> refused;
    // The last argument collects the values left out, so the caller can tell "not asked" from "not
    // found". Without it, as in the "a,b" call below, they are dropped without notice.
    auto comma = db.rows_in(token, "works", "id", {"v2", "v4,v6", "v8"}, Query(), &refused);
    ASSERT_TRUE(comma) << comma.error().text();
    EXPECT_EQ(ids(*comma), (std::vector<std::string>{"v2", "v8"}));
    EXPECT_EQ(refused, (std::vector<std::string>{"v4,v6"}));
    ASSERT_EQ(gw.request_count(), 1u);
    EXPECT_EQ(gw.log()[0].param("id.in"), "v2,v8");
    EXPECT_TRUE(db.rows_in(token, "works", "id", {"a,b"}, Query()).value().empty());
    EXPECT_EQ(gw.request_count(), 1u);  // nothing left to ask

    // a failing chunk fails the whole read
    gw.clear_log();
    Fault second = Fault::status(gw.table_path("works"), 500, {{"message", "boom"}});
    // The two faults are used in the order they were injected: the zero delay spends itself on the
    // first chunk, so the 500 meets the second.
    gw.inject(Fault::delayed(gw.table_path("works"), std::chrono::milliseconds(0)));  // lets the first chunk through
    gw.inject(second);
    auto failed = db.rows_in(token, "works", "id", values, Query());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 500);
    // Two requests, not three: reading stops at the first failing chunk, and the rows already read
    // are not returned.
    EXPECT_EQ(gw.log_for(gw.table_path("works")).size(), 2u);
}

TEST_F(ServerDbTest, LocalOrderOnlyWhenTheServerCannotGiveIt) {
    const std::string path = gw.table_path("works");
    // The rows are deliberately out of order for "r.desc", so the result shows who did the
    // sorting.
    json unsorted = json::array({{{"id", "1"}, {"r", 1}}, {{"id", "2"}, {"r", 3}}, {{"id", "3"}, {"r", 3}}});
    gw.inject(Fault::status(path, 200, unsorted));
    // A single key with default null placement is left to the server, and the rows keep the order
    // in which they came.
    EXPECT_EQ(ids(*db.rows(token, "works", Query().order("r.desc"))), (std::vector<std::string>{"1", "2", "3"}));
    gw.inject(Fault::status(path, 200, unsorted));
    // A second key cannot be sent, so the client sorts: 3 and 2 tie on r and are split by id, then
    // comes 1. The server still receives the first key.
    EXPECT_EQ(ids(*db.rows(token, "works", Query().order("r.desc,id.desc"))), (std::vector<std::string>{"3", "2", "1"}));
    EXPECT_EQ(last("works").param("order"), "r.desc");

    // A lone object counts as one row, and a null body as none.
    gw.inject(Fault::status(path, 200, {{"id", "only"}}));
    EXPECT_EQ(ids(*db.rows(token, "works", Query())), (std::vector<std::string>{"only"}));
    gw.inject(Fault::status(path, 200, nullptr));
    EXPECT_TRUE(db.rows(token, "works", Query())->empty());
    gw.seed("works", {{{"id", "a"}}, {{"id", "b"}}});
    // row() overrides the caller's limit of 50 with 1, as it uses only the first row.
    auto one = db.row(token, "works", Query().param("limit", std::uint64_t{50}));
    // Two layers: the outer one says whether the read worked, the inner one whether there was a
    // row. No match is therefore not an error.
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((**one)["id"], "a");
    EXPECT_EQ(last("works").param("limit"), "1");
}

TEST_F(ServerDbTest, WritesAndConflicts) {
    // Uniqueness covers the pair, so "A" and "B" can both exist in organization "o", while a
    // second "A" there is refused.
    gw.unique("email_labels", {"organization_id", "name"});
    auto made = db.insert(token, "email_labels", json::array({{{"organization_id", "o"}, {"name", "A"}},
                                                              {{"organization_id", "o"}, {"name", "B"}}}));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->size(), 2u);
    EXPECT_TRUE((*made)[0].contains("id"));

    auto clash = db.insert(token, "email_labels", {{"organization_id", "o"}, {"name", "A"}});
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().status, 409);
    EXPECT_TRUE(clash.error().is_conflict());
    EXPECT_NE(clash.error().detail.find("23505"), std::string::npos);

    // An update can conflict just like an insert: renaming "B" to "A" would make the pair appear
    // twice.
    auto renamed = db.write(token, "PATCH", "email_labels", Query().filter("name", "eq", "B"), {{"name", "A"}});
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().is_conflict());

    // an optimistic update that matches nothing answers []
    auto stale = db.write(token, "PATCH", "email_labels",
                          Query().filter("name", "eq", "B").filter("organization_id", "eq", "other"), {{"name", "C"}});
    // Matching no row is a success with an empty list. A caller that puts the old value in the
    // filter has to look at the number of rows to learn that its update was lost.
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->empty());

    const std::string path = gw.table_path("works");
    // write() accepts several shapes: a list under "data" gives its elements, an object under
    // "data" or a bare object gives one row, and a null "data" gives none.
    gw.inject(Fault::status(path, 200, {{"data", json::array({{{"id", 1}}, {{"id", 2}}})}}));
    EXPECT_EQ(db.write(token, "PATCH", "works", Query(), {{"a", 1}})->size(), 2u);
    gw.inject(Fault::status(path, 200, {{"id", 1}}));
    EXPECT_EQ(db.write(token, "PATCH", "works", Query(), {{"a", 1}})->size(), 1u);
    gw.inject(Fault::status(path, 200, {{"data", nullptr}}));
    EXPECT_TRUE(db.write(token, "PATCH", "works", Query(), {{"a", 1}})->empty());
    gw.inject(Fault::status(path, 200, {{"data", {{"id", 3}}}}));
    EXPECT_EQ(db.write(token, "PATCH", "works", Query(), {{"a", 1}})->at(0)["id"], 3);

    // rpc() hands back the function's JSON as it is. An object whose only key is the function's
    // own name is not unwrapped, and a null result stays null instead of becoming an error.
    gw.on_rpc("enqueue_worker_job", [](const json& args) { return json{{"enqueue_worker_job", args["kind"]}}; });
    EXPECT_EQ(*db.rpc(token, "enqueue_worker_job", {{"kind", "k"}}), (json{{"enqueue_worker_job", "k"}}));
    gw.on_rpc("nothing", [](const json&) { return json(nullptr); });
    EXPECT_EQ(*db.rpc(token, "nothing", json::object()), nullptr);
}

// The part of a memo key before the "|" decides which writes drop the value. It need not be the
// table's name: "label" values go when email_labels is written or when apply_label_changes is
// called.
TEST_F(ServerDbTest, MemoIsDroppedByWritesThatTouchItsTable) {
    const auto ttl = std::chrono::seconds(60);
    auto stored = [&](const char* key) { return db.memo(key, ttl).value.has_value(); };
    auto fill = [&] {
        // remember() needs the generation that memo() gave out before the value was read; taking
        // both in one go here means that no write can come between them.
        for (const char* k : {"label|o1|t1", "organizations|o1", "plainkey"}) db.remember(k, db.memo(k, ttl).generation, k);
    };
    struct Case {
        const char* method;
        const char* path;
        bool label_kept;
    };
    // The POST to organization_app_enabled counts as a read, so the method alone does not decide.
    // Deleting from works keeps the label value but still raises the generation.
    const Case cases[] = {
        {"GET", "email_labels", true},
        {"PATCH", "email_labels", false},
        {"POST", "rpc/apply_label_changes", false},
        {"POST", "rpc/organization_app_enabled", true},
        {"DELETE", "works", true},
    };
    for (const auto& c : cases) {
        fill();
        // The generation is read through a key that is never filled: there is one number for the
        // whole memo, not one for each key.
        auto before = db.memo("x", ttl).generation;
        (void)db.exchange(token, c.method, c.path, Query());
        EXPECT_EQ(stored("label|o1|t1"), c.label_kept) << c.method << " " << c.path;
        EXPECT_TRUE(stored("plainkey"));  // keys without "|" are never dropped
        EXPECT_EQ(stored("organizations|o1"), true);
        bool raised = db.memo("x", ttl).generation != before;
        EXPECT_EQ(raised, std::string(c.method) != "GET" && std::string(c.path) != "rpc/organization_app_enabled");
    }
    // a failed write forgets too
    fill();
    // An error answer does not prove that the table is unchanged, so the value is forgotten as if
    // the write had worked.
    gw.inject(Fault::status(gw.table_path("organizations"), 500, {{"message", "no"}}));
    EXPECT_FALSE(db.write(token, "PATCH", "organizations", Query(), {{"a", 1}}));
    EXPECT_FALSE(stored("organizations|o1"));

    // The age limit is applied when reading. With 0 ms the entry counts as too old, yet it is not
    // removed, so the next read with 60 seconds still finds it.
    db.remember("label|short", db.memo("label|short", ttl).generation, 1);
    EXPECT_FALSE(db.memo("label|short", std::chrono::milliseconds(0)).value);
    EXPECT_TRUE(db.memo("label|short", ttl).value);
}

TEST_F(ServerDbTest, MemoRaceKeepsNoValueReadAcrossAWrite) {
    gw.seed("organizations", {{{"id", "o1"}, {"tz", "Asia/Shanghai"}}});
    const auto ttl = std::chrono::seconds(60);
    gw.inject(Fault::held(gw.table_path("organizations")));

    // a reader misses, starts its read, and is held at the server ...
    auto reader = std::async(std::launch::async, [&] {
        // The generation is noted before the read starts. If a write raises it in the meantime,
        // remember() sees the old number and discards the value, which might predate that write.
        auto hit = db.memo("organizations|o1", ttl);
        auto rows = db.rows(token, "organizations", Query().filter("id", "eq", "o1"));
        db.remember("organizations|o1", hit.generation, rows ? json(*rows) : json());
    });
    // Without this wait the write could finish before the reader has noted its generation, and the
    // test would no longer show the race.
    ASSERT_TRUE(gw.wait_held(1));
    // ... while a write on any table finishes
    ASSERT_TRUE(db.write(token, "PATCH", "works", Query().filter("id", "eq", "w"), {{"a", 1}}));
    gw.release();
    reader.get();
    // The write went to another table and is still enough: the check compares one common number,
    // so at worst a good value is thrown away and read again later.
    EXPECT_FALSE(db.memo("organizations|o1", ttl).value);

    // without a write in between the value is kept
    auto hit = db.memo("organizations|o1", ttl);
    db.remember("organizations|o1", hit.generation, *db.rows(token, "organizations", Query()));
    EXPECT_TRUE(db.memo("organizations|o1", ttl).value);
}

// raw() sends the caller's path and query unchanged and returns status, body and Content-Range
// unparsed, but it shares the fault mapping and the memo rules with the other calls.
TEST_F(ServerDbTest, RawPassThrough) {
    gw.seed("works", {{{"id", "w1"}, {"n", 1}}, {{"id", "w2"}, {"n", 2}}});
    // Leading slashes are dropped before the path is joined to the base address; the query is not
    // encoded again, as the logged target shows.
    auto r = db.raw(token, "GET", "//works?select=id&n.gt=1", std::nullopt, "count=exact");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"([{"id":"w2"}])");
    EXPECT_EQ(r->content_range, "0-0/1");
    auto logged = last("works");
    EXPECT_EQ(logged.target, gw.table_path("works") + "?select=id&n.gt=1");  // no cache-busting, unchanged
    EXPECT_EQ(logged.header("Prefer"), "count=exact");

    // Without a Prefer argument no such header is sent, unlike with write(), so the gateway
    // answers 201 with no rows.
    auto posted = db.raw(token, "POST", "works", std::string(R"({"id":"w3"})"));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(posted->body, "");
    EXPECT_FALSE(last("works").header("Prefer"));

    // The fault code in a 200 body changes the status to 401 here too, but the result is still an
    // answer with its body, not an error as from rows(). Callers of raw() must look at the status
    // themselves.
    gw.inject(Fault::status(gw.table_path("works"), 200, {{"code", "40111"}}));
    auto fault = db.raw(token, "GET", "works");
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->status, 401);
    EXPECT_EQ(fault->body, R"({"code":"40111"})");

    // The table is found from the path before the "?", so a raw write drops remembered values as
    // well.
    db.remember("works|w1", db.memo("works|w1", std::chrono::seconds(60)).generation, 1);
    ASSERT_TRUE(db.raw(token, "PATCH", "works?id=eq.w1", std::string("{}")));
    EXPECT_FALSE(db.memo("works|w1", std::chrono::seconds(60)).value);
}

TEST_F(ServerDbTest, RawRefusesPathsThatLeaveTheTableApi) {
    // URL handling treats "%2e" in either case as a dot, so the encoded forms are refused along
    // with the plain ones. An encoded "?", a fragment, a backslash or a line break is refused too,
    // since each could make the request go somewhere other than the path appears to say.
    const char* refused[] = {
        "../admin",
        "works/../../workflow/quillhub/desktop-shell",
        "%2e%2e/admin",
        "%2E./admin",
        "works/.%2E/x",
        "./works",
        "works%2F..%2Fadmin",
        "works%3Fselect=*",
        "works?select=*?x=../../a",
        "works?select=*\r\nX-Evil: 1",
        "works\n",
        "works#frag",
        "works\\..\\admin",
    };
    for (const char* path : refused) {
        auto r = db.raw(token, "GET", path);
        ASSERT_FALSE(r) << path;
        // Status 0 together with the unchanged request count shows that the refusal happens in the
        // client, before anything is sent.
        EXPECT_EQ(r.error().status, 0);
        EXPECT_TRUE(r.error().detail.starts_with("数据表接口路径不对：")) << r.error().detail;
    }
    EXPECT_EQ(gw.request_count(), 0u);
    // dots inside names and values are fine
    ASSERT_TRUE(db.raw(token, "GET", "works?select=id&title.eq=a..b&x=..%2F"));
    EXPECT_EQ(gw.request_count(), 1u);
}

}  // namespace
}  // namespace tidepost
