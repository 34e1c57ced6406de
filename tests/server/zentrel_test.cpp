/*
 * Checks how the gateway client works out its settings and how it sends a request and reads the
 * answer. The settings tests write a zentrel.json into a temporary directory, set environment
 * variables around it and call the free functions or Zentrel::load, reading the reasons for
 * refusals from captured stderr. The sending tests run a client against a local gateway whose
 * prepared answers, faults and call log show both ends of an exchange, and one test compares the
 * request byte for byte. Tests that load settings create CleanEnv before they set a variable of
 * their own, so that scoped changes are undone in reverse order.
 */
#include "server/zentrel.hpp"

#include "support/env.hpp"
#include "support/gateway.hpp"
#include "support/raw_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tidepost {
namespace {

using testsupport::Answer;
using testsupport::Fault;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;
using nlohmann::json;

// Every gateway variable unset, so the machine's environment cannot leak in.
struct CleanEnv {
    // Passing nullopt unsets a variable, which differs from setting it to blank text: a blank
    // variable still hides the file's value.
    ScopedEnv a{"TIDEPOST_GATEWAY_URL", std::nullopt};
    ScopedEnv b{"TIDEPOST_GATEWAY_PROJECT", std::nullopt};
    ScopedEnv c{"DESKTOP_AI_SCREENING", std::nullopt};
    ScopedEnv d{"WORKS_BACKFILL_DAYS", std::nullopt};
    ScopedEnv e{"TIDEPOST_UPDATE_URL", std::nullopt};
    ScopedEnv f{"TIDEPOST_UPDATE_CHANNEL", std::nullopt};
};

TEST(ZentrelSettings, PickerPrefersTheVariableEvenWhenBlank) {
    struct Case {
        // Whether the variable is set decides which source is used; trimming comes afterwards. So
        // "   " selects the variable and then yields nothing, without going back to the file.
        std::optional<std::string> env;
        std::optional<std::string> file;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {std::nullopt, "  from-file ", "from-file"},
        {"from-env", "from-file", "from-env"},
        {"   ", "from-file", std::nullopt},  // a blank variable hides the file
        {"", "from-file", std::nullopt},
        {std::nullopt, "   ", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv env("TIDEPOST_TEST_SETTING", c.env);
        EXPECT_EQ(server::zentrel::picker("TIDEPOST_TEST_SETTING", c.file), c.want)
            << "env=" << c.env.value_or("<unset>") << " file=" << c.file.value_or("<none>");
    }
}

TEST(ZentrelSettings, ReadConfigTreatsAnyDamageAsEmpty) {
    TempDir dir;
    auto read = [&](const std::string& text) {
        write_file(dir / "zentrel.json", text);
        return server::zentrel::read_config(dir.path());
    };
    // A null counts as absent, and the unknown key `other` is ignored rather than treated as
    // damage.
    auto good = read(R"({"gatewayUrl":"https://a.example","gatewayProject":null,"desktopScreening":false,
                         "worksBackfillDays":12,"other":[1]})");
    EXPECT_EQ(good.gateway_url, "https://a.example");
    EXPECT_EQ(good.gateway_project, std::nullopt);
    EXPECT_EQ(good.desktop_screening, false);
    EXPECT_EQ(good.works_backfill_days, 12);

    // One wrong type discards the whole file, so the valid gatewayUrl beside it is lost too. Text
    // after the object, an array at the top and an empty file end the same way.
    for (const char* bad : {R"({"gatewayUrl":"https://a.example","desktopScreening":"true"})",
                            R"({"gatewayUrl":"https://a.example","worksBackfillDays":7.5})",
                            R"({"gatewayUrl":"https://a.example"} trailing)", R"(["https://a.example"])", "",
                            R"({"gatewayUrl":5})"}) {
        auto c = read(bad);
        // Tests whether the fields are present, not their values: a desktop_screening of false
        // would still count as set and fail here.
        EXPECT_FALSE(c.gateway_url || c.desktop_screening || c.works_backfill_days) << bad;
    }
    std::filesystem::remove(dir.path() / "zentrel.json");
    EXPECT_FALSE(server::zentrel::read_config(dir.path()).gateway_url);
}

TEST(ZentrelSettings, OriginForms) {
    CleanEnv clean;
    TempDir dir;
    struct Case {
        const char* origin;
        const char* want_base;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://gw.example", "https://gw.example/workflow/quillhub"},
        {"https://gw.example///", "https://gw.example/workflow/quillhub"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/workflow/quillhub"},
        {"  https://gw.example  ", "https://gw.example/workflow/quillhub"},
        {"https://gw.example/api", nullptr},
        {"gw.example", nullptr},
        {"HTTPS://gw.example", nullptr},
        {"https://", nullptr},
        {"http:///", nullptr},
        {"ftp://gw.example", nullptr},
    };
    for (const auto& c : cases) {
        ScopedEnv env("TIDEPOST_GATEWAY_URL", c.origin);
        // GoogleTest allows one stderr capture at a time, so it is ended right after load, before
        // an ASSERT could leave the test with the capture still open.
        testing::internal::CaptureStderr();
        auto client = server::zentrel::Zentrel::load(dir.path());
        auto err = testing::internal::GetCapturedStderr();
        if (c.want_base) {
            ASSERT_TRUE(client) << c.origin;
            EXPECT_EQ(client->workflow_base(), c.want_base);
            EXPECT_EQ(err.find("[ZENTREL]"), std::string::npos);
        } else {
            EXPECT_FALSE(client) << c.origin;
            EXPECT_NE(err.find("[ZENTREL] 没配网关域名（TIDEPOST_GATEWAY_URL，只填 https://域名）："), std::string::npos)
                << err;
        }
    }
}

TEST(ZentrelSettings, AddressesAndProjects) {
    CleanEnv clean;
    TempDir dir;
    // Letters, an underscore, a hyphen and a digit are all allowed in a project name. The slash
    // after the origin must not be doubled in the addresses below.
    write_file(dir / "zentrel.json", R"({"gatewayUrl":"https://file.example/","gatewayProject":"from_file-2"})");
    auto client = server::zentrel::Zentrel::load(dir.path());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->workflow_base(), "https://file.example/workflow/from_file-2");
    EXPECT_EQ(client->table_base(), "https://file.example/api/v1/from_file-2");
    // Unlike the other two addresses, the events address doesn't contain the project.
    EXPECT_EQ(client->events_url(), "https://file.example/events/tidepost-my-changes");

    {
        // a set but blank variable hides the file: the built-in origin applies
        ScopedEnv blank("TIDEPOST_GATEWAY_URL", "  ");
        auto builtin = server::zentrel::Zentrel::load(dir.path());
        ASSERT_TRUE(builtin);
        // The built-in origin isn't spelled out here; the test asks only that it is https and
        // isn't the file's.
        EXPECT_TRUE(builtin->workflow_base().starts_with("https://"));
        EXPECT_EQ(builtin->workflow_base().find("file.example"), std::string::npos);
    }
    // A space, a dot and non-ASCII letters each make load refuse, rather than being escaped into
    // the path.
    for (const char* bad : {"quill hub", "a.b", "项目"}) {
        ScopedEnv env("TIDEPOST_GATEWAY_PROJECT", bad);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(server::zentrel::Zentrel::load(dir.path())) << bad;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("[ZENTREL] 没配网关项目（TIDEPOST_GATEWAY_PROJECT）"),
                  std::string::npos);
    }
}

TEST(ZentrelSettings, ScreeningOverride) {
    CleanEnv clean;
    TempDir dir;
    // Returns the setting together with what load logged. The client is used unchecked because
    // with a clean environment the built-in origin lets load succeed.
    auto load = [&] {
        testing::internal::CaptureStderr();
        auto c = server::zentrel::Zentrel::load(dir.path());
        auto err = testing::internal::GetCapturedStderr();
        return std::make_pair(c->desktop_screening(), err);
    };
    {
        auto [v, log] = load();
        EXPECT_EQ(v, std::nullopt);
        EXPECT_EQ(log.find("DESKTOP_AI_SCREENING"), std::string::npos);
    }
    // Values are trimmed and compared without regard to case. An unknown word such as "maybe"
    // counts as false, not as unset, so it still overrides the server and is logged as doing so.
    for (auto [text, want] : {std::pair{" YES ", true}, {"on", true}, {"1", true}, {"0", false}, {"off", false},
                              {"maybe", false}}) {
        ScopedEnv env("DESKTOP_AI_SCREENING", text);
        auto [v, log] = load();
        EXPECT_EQ(v, want) << text;
        EXPECT_NE(log.find(std::string("[AI] 本机配了 DESKTOP_AI_SCREENING=") + (want ? "true" : "false") +
                           "，不跟服务端的初筛开关"),
                  std::string::npos);
    }
    // The loop's variable is gone by now, so this false comes from the file.
    write_file(dir / "zentrel.json", R"({"desktopScreening":false})");
    EXPECT_EQ(load().first, false);
}

TEST(ZentrelSettings, BackfillDays) {
    struct Case {
        const char* text;
        int want;
    };
    // Whole numbers are limited to 1 to 90, and anything else gives 30. Numbers too long for an
    // integer still follow their sign: the 25-digit one gives 90 and its negative gives 1. A plus
    // sign isn't accepted here, unlike in Retry-After.
    const Case cases[] = {{"0", 1},      {"-3", 1},   {"365", 90}, {"7.5", 30},  {"+5", 30},
                          {"word", 30},  {"-", 30},   {"1 2", 30}, {"45", 45},   {"1234567890123456789012345", 90},
                          {"-1234567890123456789012345", 1}};
    for (const auto& c : cases) EXPECT_EQ(server::zentrel::backfill_days(std::string(c.text)), c.want) << c.text;
    EXPECT_EQ(server::zentrel::backfill_days(std::nullopt), 30);

    CleanEnv clean;
    TempDir dir;
    // The limit applies to the file as well, so 120 becomes 90. The variable set below then wins
    // over the file and is trimmed to 12.
    write_file(dir / "zentrel.json", R"({"worksBackfillDays":120})");
    EXPECT_EQ(server::zentrel::Zentrel::load(dir.path())->works_backfill_days(), 90);
    ScopedEnv env("WORKS_BACKFILL_DAYS", " 12 ");
    EXPECT_EQ(server::zentrel::Zentrel::load(dir.path())->works_backfill_days(), 12);
}

TEST(ZentrelSettings, UpdateEndpoint) {
    CleanEnv clean;
    TempDir dir;
    // Trailing slashes are cut and the channel is trimmed and lower-cased, giving desk/beta. The
    // target and arch placeholders stay in the result as they are.
    write_file(dir / "zentrel.json", R"({"updateUrl":"https://dl.example/desk//","updateChannel":" Beta "})");
    EXPECT_EQ(server::zentrel::update_endpoint(dir.path()), "https://dl.example/desk/beta/{{target}}-{{arch}}.json");
    {
        // An unknown channel becomes stable; it doesn't fall back to the file's beta, because the
        // variable has already hidden that.
        ScopedEnv ch("TIDEPOST_UPDATE_CHANNEL", "nightly");
        EXPECT_EQ(server::zentrel::update_endpoint(dir.path()), "https://dl.example/desk/stable/{{target}}-{{arch}}.json");
    }
    // A plain http directory is refused with a log line and no endpoint, although the gateway
    // origin itself may be http.
    ScopedEnv url("TIDEPOST_UPDATE_URL", "http://dl.example/");
    testing::internal::CaptureStderr();
    EXPECT_EQ(server::zentrel::update_endpoint(dir.path()), std::nullopt);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[UPDATE] 下载目录要是 https 地址：http://dl.example"),
              std::string::npos);
}

TEST(ZentrelFaults, CodeInputs) {
    using K = server::zentrel::GatewayFault::Kind;
    struct Case {
        json body;
        std::optional<server::zentrel::GatewayFault> want;
    };
    // A fault code is a whole number of exactly five digits, given as a number or as text. So
    // 40110.0 counts, while 500, 100000 and "04011" with its leading zero don't. Here 40110 and
    // 40111 mean an invalid session and the other codes mean unavailable; an array around the
    // object gives no fault.
    const Case cases[] = {
        {{{"code", "40110"}}, server::zentrel::GatewayFault{K::SessionInvalid, 40110}},
        {{{"code", 40111}}, server::zentrel::GatewayFault{K::SessionInvalid, 40111}},
        {{{"code", "50301"}}, server::zentrel::GatewayFault{K::Unavailable, 50301}},
        {{{"code", 99999}}, server::zentrel::GatewayFault{K::Unavailable, 99999}},
        {{{"code", 40110.0}}, server::zentrel::GatewayFault{K::SessionInvalid, 40110}},
        {{{"code", "4011"}}, std::nullopt},
        {{{"code", "040110"}}, std::nullopt},
        {{{"code", "04011"}}, std::nullopt},
        {{{"code", 500}}, std::nullopt},
        {{{"code", 100000}}, std::nullopt},
        {{{"code", 40110.5}}, std::nullopt},
        {{{"code", -40110}}, std::nullopt},
        {{{"code", true}}, std::nullopt},
        {{{"code", "4011a"}}, std::nullopt},
        {{{"error", "40110"}}, std::nullopt},
        {json::array({{{"code", 40110}}}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(server::zentrel::gateway_fault(c.body), c.want) << c.body.dump();
}

TEST(ZentrelFaults, ErrorCode) {
    server::zentrel::Reply r;
    r.body = {{"error", "SESSION_INVALID"}, {"code", "X"}};
    EXPECT_EQ(r.error_code(), "SESSION_INVALID");
    // An `error` that isn't text is passed over in favour of `code`.
    r.body = {{"error", 5}, {"code", "AI_TIMEOUT"}};
    EXPECT_EQ(r.error_code(), "AI_TIMEOUT");
    // Only text serves as an error code; a numeric `code` like this one is for gateway_fault to
    // read.
    r.body = {{"code", 40110}};
    EXPECT_EQ(r.error_code(), std::nullopt);
    // A body that isn't an object must give nullopt rather than throw on the field lookup.
    r.body = "text";
    EXPECT_EQ(r.error_code(), std::nullopt);
}

class ZentrelSend : public testing::Test {
protected:
    testsupport::Gateway gw;
    // The added slash must be dropped by the constructor, or the requested paths would not match
    // the ones the gateway answers.
    server::zentrel::Zentrel client{gw.origin() + "/", gw.project()};
};

TEST_F(ZentrelSend, PostsCompactJsonWithHeadersInOrder) {
    // Echoes back the token the gateway received, so the reply shows that it arrived.
    gw.on_workflow("desktop-shell", [](const testsupport::Call& call) {
        return Answer::json({{"echo", call.body}, {"token", call.token.value_or("")}});
    });
    auto reply = client.send("desktop-shell", json{{"b", 1}, {"a", "x y"}}, "tok-1");
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body["token"], "tok-1");
    EXPECT_EQ(reply->retry_after, std::nullopt);

    auto log = gw.log_for(gw.workflow_path("desktop-shell"));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    // The keys come out sorted, not in the order written above, because nlohmann's default object
    // type is ordered by key.
    EXPECT_EQ(log[0].body, R"({"a":"x y","b":1})");
    // Version and system name are written out, so this line and the byte comparison below must
    // change along with the program's version.
    EXPECT_EQ(log[0].header("User-Agent"), "Tidepost-Desktop/0.1.9 (Linux)");
    // Sent without a token: both headers that would carry one must be left out, not sent empty.
    ASSERT_TRUE(client.send("desktop-shell", json::object()));
    auto anon = gw.log_for(gw.workflow_path("desktop-shell"));
    EXPECT_FALSE(anon.back().header("Authorization"));
    EXPECT_FALSE(anon.back().header("X-Mail-Session"));
}

TEST(ZentrelWire, ExactRequestBytes) {
    // The stated length of 2 matches the "{}" body, so the client gets a complete JSON answer and
    // send succeeds.
    testsupport::RawServer raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                           "Connection: close\r\n\r\n{}");
    server::zentrel::Zentrel client(raw.origin(), "proj");
    ASSERT_TRUE(client.send("morvane-email-screening", json{{"z", 1}, {"a", nullptr}}, "tok"));
    // Searches from the end, since the scheme has a colon of its own.
    auto port = raw.origin().substr(raw.origin().rfind(':') + 1);
    // The token is sent twice, as a bearer token and as X-Mail-Session. The length of 16 is the
    // byte count of the sorted compact body on the last line, and header order is part of the
    // comparison.
    EXPECT_EQ(raw.request(), "POST /workflow/proj/morvane-email-screening HTTP/1.1\r\n"
                             "Host: 127.0.0.1:" + port + "\r\n"
                             "User-Agent: Tidepost-Desktop/0.1.9 (Linux)\r\n"
                             "Authorization: Bearer tok\r\n"
                             "X-Mail-Session: tok\r\n"
                             "X-Tidepost-Version: 0.1.9\r\n"
                             "Accept: application/json\r\n"
                             "Content-Type: application/json\r\n"
                             "Content-Length: 16\r\n\r\n"
                             R"({"a":null,"z":1})");
}

TEST_F(ZentrelSend, StatusesAndBodies) {
    // An error status with a JSON body is still a reply, so callers must look at the status
    // themselves; send fails only when no usable JSON comes back.
    gw.on_workflow("w401", Answer::json({{"error", "SESSION_INVALID"}}, 401));
    auto r401 = client.send("w401", json::object());
    ASSERT_TRUE(r401);
    EXPECT_EQ(r401->status, 401);
    EXPECT_EQ(r401->error_code(), "SESSION_INVALID");

    gw.inject(Fault::html_502(gw.workflow_path("w502")));
    auto r502 = client.send("w502", json::object());
    ASSERT_FALSE(r502);
    EXPECT_TRUE(r502.error().text().starts_with("Zentrel 工作流 w502 返回 HTTP 502，内容不是 JSON：<html><head>"))
        << r502.error().text();

    // Longer than the part of a body that the message quotes: of 300 characters only the first 200
    // appear.
    std::string long_text(300, 'x');
    gw.on_workflow("long", Answer::text(long_text, 500));
    auto rlong = client.send("long", json::object());
    ASSERT_FALSE(rlong);
    EXPECT_EQ(rlong.error().text(), "Zentrel 工作流 long 返回 HTTP 500，内容不是 JSON：" + std::string(200, 'x'));

    // An empty body isn't JSON either, so even a successful status is an error, with nothing after
    // the colon.
    gw.inject(Fault::empty_204(gw.workflow_path("w204")));
    auto r204 = client.send("w204", json::object());
    ASSERT_FALSE(r204);
    EXPECT_EQ(r204.error().text(), "Zentrel 工作流 w204 返回 HTTP 204，内容不是 JSON：");

    // JSON nested deeper than the program reads is refused before anything
    // copies it; just within the limit is read
    gw.on_workflow("deep", Answer::text(std::string(200'000, '[') + std::string(200'000, ']'), 200));
    auto rdeep = client.send("deep", json::object());
    ASSERT_FALSE(rdeep);
    EXPECT_EQ(rdeep.error().text(), "Zentrel 工作流 deep 返回 HTTP 200，内容嵌套太深（超过 64 层）");
    // Sixty-four levels is the deepest nesting accepted, matching the limit named in the message
    // above.
    gw.on_workflow("edge", Answer::text(std::string(64, '[') + std::string(64, ']'), 200));
    EXPECT_TRUE(client.send("edge", json::object()));

    // JSON that isn't an object is accepted too, so callers can't assume that a reply has fields.
    gw.on_workflow("scalar", Answer::text("42", 200));
    auto scalar = client.send("scalar", json::object());
    ASSERT_TRUE(scalar);
    EXPECT_EQ(scalar->body, 42);
}

TEST_F(ZentrelSend, RetryAfter) {
    // Only whole seconds are read, with blanks or a plus sign allowed. A date or a negative gives
    // nothing, as does 18446744073709551616, one more than 64 unsigned bits can hold. A 0 is kept
    // as a value of its own, distinct from a missing header.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {" 30 ", 30}, {"+7", 7}, {"-1", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"18446744073709551616", std::nullopt}, {"0", 0}};
    for (const auto& [value, want] : cases) {
        Answer a = Answer::json({{"error", "AI_RATE_LIMITED"}}, 429);
        a.headers.emplace_back("Retry-After", value);
        gw.on_workflow("limited", a);
        auto r = client.send("limited", json::object());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->retry_after, want) << value;
    }
}

TEST_F(ZentrelSend, Failures) {
    // a token that cannot be a header value never leaves the program
    auto bad_token = client.send("x", json::object(), "tok\r\nX-Evil: 1");
    ASSERT_FALSE(bad_token);
    EXPECT_EQ(bad_token.error().message, "请求 Zentrel 工作流 x 失败");
    // Has to be checked before the sends below, which do reach the gateway and would raise the
    // count.
    EXPECT_EQ(gw.request_count(), 0u);

    // One byte over 10 MiB (10 × 1,048,576 + 1 = 10,485,761). The request itself succeeds, so the
    // error is the one for reading the answer.
    gw.on_workflow("huge", Answer::text(std::string((10u << 20) + 1, ' '), 200));
    auto huge = client.send("huge", json::object());
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message, "读取 Zentrel 响应失败");

    // Relies on nothing listening on port 1, so the connection is refused. The message names the
    // workflow, and the underlying reason is kept apart in cause.
    server::zentrel::Zentrel nowhere("http://127.0.0.1:1", "quillhub");
    auto refused = nowhere.send("desktop-shell", json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "请求 Zentrel 工作流 desktop-shell 失败");
    EXPECT_FALSE(refused.error().cause.empty());
}

}  // namespace
}  // namespace tidepost
