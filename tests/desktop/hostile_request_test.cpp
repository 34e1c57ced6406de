// The real program against requests a hostile page could send: a body or
// command argument nested far deeper than any real one is refused with the
// malformed-body answer on every route and command, and the program lives on.
#include "api/route.hpp"
#include "desktop/commands.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tidepost;
namespace ts = tidepost::testsupport;

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A concrete path for a route pattern ("{id}" filled in).
std::string path_of(std::string_view pattern) {
    std::string out = "/api/";
    std::string p(pattern);
    for (std::size_t at; (at = p.find("{id}")) != std::string::npos;) p.replace(at, 4, "x1");
    return out + p;
}

httplib::Result send(httplib::Client& c, std::string_view method, const std::string& path, const std::string& body) {
    if (method == "POST") return c.Post(path, body, "application/json");
    if (method == "PUT") return c.Put(path, body, "application/json");
    if (method == "PATCH") return c.Patch(path, body, "application/json");
    return c.Delete(path, body, "application/json");
}

}  // namespace

TEST(HostileRequests, DeeplyNestedBodiesAndArgumentsAreRefusedEverywhere) {
    ts::TempDir dir{"hostile"};
    ts::GatewayProgram gateway(dir.path() / "gateway");
    ts::HeadlessProgram program(dir.path() / "home", gateway.url());
    auto c = program.client();
    const auto deep = nested(200'000);
    const auto fine = nested(64);

    struct Case {
        std::string method, path;
    };
    // Named first: the routes that read their body themselves.
    std::vector<Case> cases = {{"POST", "/api/context/space"},    {"POST", "/api/context/team"},
                               {"POST", "/api/teams"},            {"POST", "/api/team"},
                               {"POST", "/api/invitations/accept"}, {"POST", "/api/mailboxes/imap"}};
    for (auto& r : api::routes())
        if (r.method != "GET") cases.push_back({std::string(r.method), path_of(r.path)});
    for (auto& name : desktop::commands::names()) cases.push_back({"COMMAND", "/__desktop/command/" + name});

    for (auto& k : cases) {
        SCOPED_TRACE(k.method + " " + k.path);
        if (k.method == "COMMAND") {
            auto r = c.Post(k.path, "{\"name\":\"x\",\"properties\":" + deep + "}", "application/json");
            ASSERT_TRUE(r) << "the program no longer answers";
            EXPECT_EQ(r->status, 400);
            EXPECT_EQ(r->body, "命令参数不是 JSON");
        } else {
            auto r = send(c, k.method, k.path, deep);
            ASSERT_TRUE(r) << "the program no longer answers";
            EXPECT_EQ(r->status, 400);
            EXPECT_EQ(r->body, R"({"error":"请求格式不对"})");
        }
    }
    // Nesting up to the limit is an ordinary body (answered by the route).
    auto ok = c.Post("/api/context/space", fine, "application/json");
    ASSERT_TRUE(ok);
    EXPECT_NE(ok->body, R"({"error":"请求格式不对"})");
    EXPECT_TRUE(program.running());
}
