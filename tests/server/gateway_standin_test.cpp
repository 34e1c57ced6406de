// The gateway stand-in speaks the table API dialect the way the server does;
// these cases pin that down, so client tests against it mean something.
#include "support/gateway.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>

namespace tidepost {
namespace {

using nlohmann::json;
using testsupport::Gateway;

class StandIn : public testing::Test {
protected:
    Gateway gw;
    httplib::Client http{"127.0.0.1", gw.port()};

    void SetUp() override {
        http.set_bearer_token_auth(gw.issue_token());
        gw.declare("works", "id text, n int, title text, due date, done bool, owner uuid");
        gw.seed("works", {
                             {{"id", "a"}, {"n", 3}, {"title", "Alpha"}, {"due", nullptr}, {"done", false}},
                             {{"id", "b"}, {"n", 1}, {"title", "beta"}, {"due", "2024-05-01"}, {"done", true}},
                             {{"id", "c"}, {"n", 2}, {"title", "Gamma ray"}, {"due", "2024-04-01"}, {"done", false}},
                             {{"id", "d"}, {"n", 10}, {"title", "delta"}},
                         });
    }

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
        {"order=n.asc", {"b", "c", "a", "d"}},
        {"order=due.asc", {"c", "b", "a", "d"}},   // nulls last ascending
        {"order=due.desc", {"a", "d", "b", "c"}},  // nulls first descending
        {"order=due.asc.nullsfirst", {"a", "d", "c", "b"}},
        {"order=n.desc&limit=2", {"d", "a"}},
        {"order=n.desc&limit=2&offset=3", {"b"}},
        {"order=n.asc&offset=9", {}},
        {"id.neq=00000000-0000-4000-8000-000000000000", {"a", "b", "c", "d"}},
    };
    for (const auto& [query, want] : cases) EXPECT_EQ(ids(query), want) << query;

    auto picked = http.Get(gw.table_path("works") + "?select=id,t:title&id.eq=a");
    ASSERT_TRUE(picked);
    EXPECT_EQ(json::parse(picked->body), json::parse(R"([{"id":"a","t":"Alpha"}])"));

    auto counted = http.Get(gw.table_path("works") + "?limit=1&done.eq=false", {{"Prefer", "count=exact"}});
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->get_header_value("Content-Range"), "0-0/2");  // a row without "done" is not false
    auto none = http.Get(gw.table_path("works") + "?id.eq=z", {{"Prefer", "count=exact"}});
    EXPECT_EQ(none->get_header_value("Content-Range"), "*/0");
    EXPECT_EQ(http.Get(gw.table_path("works") + "?limit=1")->get_header_value("Content-Range"), "0-0/*");
    EXPECT_EQ(http.Get(gw.table_path("works") + "?n.near=1")->status, 400);
}

TEST_F(StandIn, WritesPreferAndUniqueKeys) {
    gw.unique("works", {"title"});
    const httplib::Headers rep = {{"Prefer", "return=representation"}};
    auto made = http.Post(gw.table_path("works"), rep, R"({"title":"Epsilon"})", "application/json");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 201);
    auto row = json::parse(made->body).at(0);
    EXPECT_EQ(row["title"], "Epsilon");
    EXPECT_EQ(row["id"].get<std::string>().size(), 36u);

    auto minimal = http.Post(gw.table_path("works"), {{"Prefer", "return=minimal"}}, R"([{"title":"Zeta"}])",
                             "application/json");
    EXPECT_EQ(minimal->status, 201);
    EXPECT_EQ(minimal->body, "");

    auto clash = http.Post(gw.table_path("works"), rep, R"([{"title":"Eta"},{"title":"Alpha"}])", "application/json");
    EXPECT_EQ(clash->status, 409);
    EXPECT_EQ(json::parse(clash->body)["code"], "23505");
    EXPECT_EQ(gw.rows("works").size(), 6u);  // nothing of the failed batch was kept

    auto patched = http.Patch(gw.table_path("works") + "?id.eq=b&done.eq=true", rep, R"({"done":false})", "application/json");
    EXPECT_EQ(patched->status, 200);
    EXPECT_EQ(json::parse(patched->body).at(0)["done"], false);
    auto stale = http.Patch(gw.table_path("works") + "?id.eq=b&done.eq=true", rep, R"({"done":false})", "application/json");
    EXPECT_EQ(stale->status, 200);
    EXPECT_EQ(stale->body, "[]");
    auto quiet = http.Patch(gw.table_path("works") + "?id.eq=b", R"({"n":5})", "application/json");
    EXPECT_EQ(quiet->status, 204);
    EXPECT_EQ(http.Patch(gw.table_path("works") + "?id.eq=b", R"({"title":"Alpha"})", "application/json")->status, 409);

    auto removed = http.Delete(gw.table_path("works") + "?n.gte=3", rep);
    EXPECT_EQ(removed->status, 200);
    EXPECT_EQ(json::parse(removed->body).size(), 3u);  // a (3), d (10), b (5)
    EXPECT_EQ(gw.rows("works").size(), 3u);

    gw.on_rpc("claim", [](const json& args) { return json{{"claimed", args.value("id", "")}}; });
    auto rpc = http.Post(gw.table_path("rpc/claim"), R"({"id":"j1"})", "application/json");
    EXPECT_EQ(json::parse(rpc->body), (json{{"claimed", "j1"}}));
    EXPECT_EQ(http.Post(gw.table_path("rpc/nope"), "{}", "application/json")->status, 404);
}

// Requests the server refuses: with the status, the error code and the
// message it answers them with.
TEST_F(StandIn, RefusesWhatTheServerRefuses) {
    struct Case {
        const char* method;
        std::string target;
        const char* body;
        int status;
        const char* code;
        const char* message;
    };
    const std::string works = gw.table_path("works");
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
    };
    for (const auto& c : cases) {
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
    EXPECT_EQ(gw.rows("works").size(), 4u);  // nothing refused was written

    // Written values are stored as their column's type has them.
    auto made = http.Post(works, {{"Prefer", "return=representation"}},
                          R"({"id":"e","n":"7","done":"true","owner":"0A1B2C3D-0000-4000-8000-00000000AAAA"})",
                          "application/json");
    ASSERT_TRUE(made);
    EXPECT_EQ(json::parse(made->body).at(0),
              (json{{"id", "e"}, {"n", 7}, {"done", true}, {"owner", "0a1b2c3d-0000-4000-8000-00000000aaaa"}}));
}

TEST_F(StandIn, TakesOnlyLiveTokens) {
    const auto works = gw.table_path("works");
    gw.on_rpc("claim", [](const json&) { return json(true); });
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

    auto brief = gw.issue_token(std::chrono::seconds(1));
    EXPECT_EQ(status_with(brief, works), 200);
    EXPECT_EQ(status_with(brief, gw.table_path("rpc/claim"), true), 200);
    ASSERT_TRUE(testsupport::wait_until([&] { return !gw.live(brief); }, std::chrono::seconds(5)));
    EXPECT_EQ(status_with(brief, works), 401);  // expired

    auto revoked = gw.issue_token();
    gw.revoke(revoked);
    EXPECT_EQ(status_with(revoked, works), 401);
}

TEST_F(StandIn, ChangeStream) {
    std::string received;
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", gw.port());
        c.Get("/events/tidepost-my-changes", [&](const char* data, size_t n) {
            received.append(data, n);
            return true;
        });
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return gw.open_streams() == 1; }, std::chrono::seconds(10)));
    gw.push_event({{"entity", "works"}, {"op", "INSERT"}, {"id", "w1"}});
    gw.push_raw_event(": keep-alive\n\n");
    gw.close_streams();
    reader.join();
    EXPECT_EQ(received, "data: {\"entity\":\"works\",\"id\":\"w1\",\"op\":\"INSERT\"}\n\n: keep-alive\n\n");
}

namespace {
// The stand-in program on `seed`; its address, or none with its error output.
struct StartedProgram {
    std::optional<testsupport::Process> proc;
    std::string origin;
    std::string errors;
};
StartedProgram start_program(const testsupport::TempDir& dir, const std::string& seed) {
    testsupport::write_file(dir / "seed.json", seed);
    testsupport::SpawnOptions opts;
    opts.stdout_file = dir / "stdout";
    opts.stderr_file = dir / "stderr";
    StartedProgram p;
    p.proc.emplace(testsupport::Process::spawn(
        {(std::filesystem::path(TIDEPOST_BINARY_DIR) / "gateway_standin").string(), "--seed", (dir / "seed.json").string()},
        opts));
    std::string out;
    testsupport::wait_until(
        [&] {
            out = testsupport::read_file(dir / "stdout");
            return out.find('\n') != std::string::npos || !p.proc->running();
        },
        std::chrono::seconds(20));
    if (auto nl = out.find('\n'); nl != std::string::npos) p.origin = out.substr(0, nl);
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
    ASSERT_TRUE(p.origin.starts_with("http://127.0.0.1:")) << p.origin << p.errors;

    httplib::Client c(p.origin);
    EXPECT_EQ(c.Get("/api/v1/quillhub/teams")->status, 401);  // no token
    ASSERT_EQ(c.Post("/workflow/quillhub/desktop-login-code-request", R"({"email":"ann@example.com"})", "application/json")->status,
              200);
    auto verified = c.Post("/workflow/quillhub/desktop-login-verify", R"({"email":"ann@example.com","code":"123456"})",
                           "application/json");
    ASSERT_TRUE(verified);
    auto tokens = json::parse(verified->body);
    EXPECT_EQ(tokens.value("expires_in", 0), 120);
    c.set_bearer_token_auth(tokens.value("access_token", ""));

    auto teams = c.Get("/api/v1/quillhub/teams?select=id,name");
    ASSERT_TRUE(teams);
    EXPECT_EQ(json::parse(teams->body), json::parse(R"([{"id":"7e5d0000-0000-4000-8000-000000000001","name":"Ops"}])"));
    EXPECT_EQ(c.Post("/api/v1/quillhub/teams", R"({"name":"Ops"})", "application/json")->status, 409);
    auto app_list = c.Post("/workflow/quillhub/desktop-app-list", "{}", "application/json");
    EXPECT_EQ(json::parse(app_list->body), (json{{"ok", true}}));
    // the mailbox workflows are there, and check the caller
    auto credentials = c.Post("/workflow/quillhub/desktop-mailbox-credentials", R"({"client_key":"x"})", "application/json");
    EXPECT_EQ(credentials->status, 400);  // signed in; the key is not one
    c.set_bearer_token_auth("made-up");
    EXPECT_EQ(c.Post("/workflow/quillhub/desktop-mailbox-credentials", R"({"client_key":"x"})", "application/json")->status, 401);

    ASSERT_TRUE(p.proc->signal(SIGTERM));
    EXPECT_EQ(p.proc->wait_for(std::chrono::seconds(10)), 0);
}

TEST(StandInProgram, RefusesASeedItCannotServe) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"tables": {"nothing": []}})", "table nothing is not one the stand-in serves"},
        {R"({"tables": {"teams": [{"created_at": "soon"}]}})", "invalid input syntax for type timestamp with time zone"},
        {R"({"tables": {"teams": [{"colour": "red"}]}})", "Could not find the 'colour' column of 'teams'"},
        {R"({"tokenLifetimeSeconds": -5})", "tokenLifetimeSeconds is not a positive whole number"},
        {R"({"accounts": [{"name": "no address"}]})", "an account without \"email\""},
    };
    for (const auto& [seed, error] : cases) {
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
