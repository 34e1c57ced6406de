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
        {"id.in=(b,d)", {"b", "d"}},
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

TEST(StandInProgram, ServesSeededDataOnItsOwn) {
    testsupport::TempDir dir("standin");
    testsupport::write_file(dir / "seed.json", R"({
        "tables": {"teams": [{"id": "t1", "name": "Ops"}]},
        "unique": {"teams": [["name"]]},
        "workflows": {"desktop-shell": {"status": 200, "body": {"ok": true}}}
    })");
    testsupport::SpawnOptions opts;
    opts.stdout_file = dir / "stdout";
    opts.stderr_file = dir / "stderr";
    auto proc = testsupport::Process::spawn(
        {(std::filesystem::path(TIDEPOST_BINARY_DIR) / "gateway_standin").string(), "--seed", (dir / "seed.json").string()},
        opts);
    std::string out;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            out = testsupport::read_file(dir / "stdout");
            return out.find('\n') != std::string::npos;
        },
        std::chrono::seconds(20)))
        << testsupport::read_file(dir / "stderr");
    auto origin = out.substr(0, out.find('\n'));
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;

    httplib::Client c(origin);
    auto teams = c.Get("/api/v1/quillhub/teams");
    ASSERT_TRUE(teams);
    EXPECT_EQ(json::parse(teams->body), json::parse(R"([{"id":"t1","name":"Ops"}])"));
    EXPECT_EQ(c.Post("/api/v1/quillhub/teams", R"({"name":"Ops"})", "application/json")->status, 409);
    auto shell = c.Post("/workflow/quillhub/desktop-shell", "{}", "application/json");
    EXPECT_EQ(json::parse(shell->body), (json{{"ok", true}}));

    ASSERT_TRUE(proc.signal(SIGTERM));
    EXPECT_EQ(proc.wait_for(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace tidepost
