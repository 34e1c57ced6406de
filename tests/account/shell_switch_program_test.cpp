// The real program, headless, against the gateway stand-in program: after
// signing in, switching the space changes the owner key of the very answer
// that switched it, so the page files what it caches under the new space.
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

using namespace tidepost;
using nlohmann::json;
namespace ts = tidepost::testsupport;

namespace {

TEST(SpacesProgram, SwitchingTheSpaceChangesTheOwnerOfTheSameAnswer) {
    ts::TempDir data{"spaces-program"};
    ts::GatewayProgram gateway(data.path());
    ts::HeadlessProgram program(data.path(), gateway.url());
    auto c = program.client();

    auto post = [&](const std::string& path, const json& body) {
        auto r = c.Post(path, body.dump(), "application/json");
        if (!r) throw std::runtime_error("no answer to " + path);
        return *r;
    };
    ASSERT_EQ(post("/api/email-login/request-code", {{"email", "alice@example.com"}}).status, 200);
    auto signed_in = post("/api/email-login/verify", {{"email", "alice@example.com"}, {"code", "123456"}});
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;

    auto shell = c.Get("/api/desktop/shell");
    ASSERT_TRUE(shell);
    ASSERT_EQ(shell->status, 200) << shell->body;
    EXPECT_EQ(json::parse(shell->body)["activeTeamId"], "aaaaaaaa-0000-4000-8000-000000000001");
    const auto before = shell->get_header_value("x-tidepost-owner");
    EXPECT_NE(before.find("alice"), std::string::npos) << before;

    auto switched = post("/api/context/space", {{"spaceId", "aaaaaaaa-0000-4000-8000-000000000002"}});
    ASSERT_EQ(switched.status, 200) << switched.body;
    const auto after = switched.get_header_value("x-tidepost-owner");
    EXPECT_NE(after, before);
    EXPECT_NE(after.find("aaaaaaaa-0000-4000-8000-000000000002"), std::string::npos) << after;

    auto again = c.Get("/api/desktop/shell");
    ASSERT_TRUE(again);
    EXPECT_EQ(json::parse(again->body)["activeTeamId"], "aaaaaaaa-0000-4000-8000-000000000002");
    EXPECT_EQ(again->get_header_value("x-tidepost-owner"), after);

    // Back to the personal space: the owner key follows again.
    auto back = post("/api/context/space", {{"spaceId", "AAAAAAAA-0000-4000-8000-000000000001"}});
    ASSERT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(back.get_header_value("x-tidepost-owner"), before);
}

}  // namespace
