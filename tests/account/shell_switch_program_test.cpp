// The real program, headless, against the gateway stand-in program: after
// signing in, switching the space changes the owner key of the very answer
// that switched it, so the page files what it caches under the new space.
#include "support/accounts.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>

using namespace tidepost;
using nlohmann::json;
namespace ts = tidepost::testsupport;

namespace {

int port_of(const std::string& base) { return std::stoi(base.substr(base.rfind(':') + 1)); }

TEST(SpacesProgram, SwitchingTheSpaceChangesTheOwnerOfTheSameAnswer) {
    ts::TempDir data{"spaces-program"};
    ts::write_file(data.path() / "seed.json", ts::cast_json().dump());
    ts::Stopped gateway{ts::Process::spawn({(ts::program_path().parent_path() / "gateway_standin").string(), "--seed",
                                      (data.path() / "seed.json").string()},
                                     {{}, data.path() / "gateway.out", data.path() / "gateway.err"})};
    const auto gateway_url = ts::first_line(data.path() / "gateway.out");

    ts::SpawnOptions options;
    options.env = {{"HOME", data.path().string()},
                   {"XDG_DATA_HOME", (data.path() / "share").string()},
                   {"XDG_CONFIG_HOME", (data.path() / "config").string()},
                   {"TIDEPOST_GATEWAY_URL", gateway_url},
                   {"TIDEPOST_GATEWAY_PROJECT", "quillhub"}};
    options.stdout_file = data.path() / "program.out";
    options.stderr_file = data.path() / "program.err";
    ts::Stopped program{ts::Process::spawn({ts::program_path().string(), "--headless", "--port", "0"}, options)};
    httplib::Client c("127.0.0.1", port_of(ts::first_line(data.path() / "program.out")));
    c.set_read_timeout(30, 0);
    ts::wait_until(
        [&] {
            auto r = c.Get("/api/no/such/route");
            return r && r->status != 503;
        },
        std::chrono::seconds(30));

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
