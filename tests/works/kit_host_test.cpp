// The kit host's answers, operation by operation: the reply's two forms,
// the checks before anything runs, hashing, zone times, the table API
// pass-through (and the paths it refuses, a list of requests item by
// item), extraction and the screening
// preview against the gateway stand-in.
#include "works/kit/host.hpp"

#include "screening/world.hpp"
#include "support/logs.hpp"
#include "works/kit_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace tidepost::works::kit {
namespace {

using testing::json;
using testing::KitWorld;

// A reply that is not JSON makes the parse throw, so the test fails at that call instead of
// comparing a half-read value.
json parsed(const std::string& reply) { return json::parse(reply); }

// Builds the whole error reply, so comparing against it also fails on an extra or missing key. The
// code is taken as json rather than text because many refusals carry null there, while a bad zone
// carries "RangeError".
json error_of(std::string message, json code, int status) {
    return {{"error", {{"message", std::move(message)}, {"code", std::move(code)}, {"status", status}}}};
}

// Operation names are matched with their case: "UUID" and "Log" are refused with 400 although
// "uuid" and "log" work, and the message repeats the name that was asked for.
TEST(KitHost, CheckedBeforeAnyOperation) {
    KitWorld world;
    const auto host = world.host();
    EXPECT_EQ(parsed(host.reply("UUID", "null")), error_of("桌面端没有 UUID", nullptr, 400));
    EXPECT_EQ(parsed(host.reply("Log", "{}")), error_of("桌面端没有 Log", nullptr, 400));
    const auto uuid = parsed(host.reply("uuid", "null"))["ok"].get<std::string>();
    EXPECT_EQ(uuid.size(), 36u);
    // Eight hex digits, a dash, four digits and a dash fill positions 0 to 13, so position 14 is
    // the first digit of the third group, which is the version: 4 for a random UUID.
    EXPECT_EQ(uuid[14], '4');

    // A copy of the state: resetting the pointer here drops only the copy's hold on the table
    // server, and the world keeps its own.
    auto no_tables = world.state;
    no_tables.server_db.reset();
    const Host bare(no_tables, world.credentials, world.services);
    // The table address is checked before the operation is even looked up. That is why "uuid",
    // which needs no table, gets the 503, and why the unknown "nothing" gets it too instead of the
    // 400 an unknown name gets above.
    for (const char* op : {"uuid", "log", "hash", "nothing"}) {
        EXPECT_EQ(parsed(bare.reply(op, "{}")), error_of("没有配置数据表接口地址", nullptr, 503)) << op;
    }
}

// Arguments that cannot be read count as missing, so each operation answers with its own complaint
// about an empty value. The zone and algorithm messages therefore end right after the colon or the
// space, with no name behind them.
TEST(KitHost, UnparsableOrMistypedArgumentsTakeTheirDefaults) {
    KitWorld world;
    const auto host = world.host();
    EXPECT_EQ(parsed(host.reply("tz", "{not json")), error_of("Invalid time zone specified: ", "RangeError", 400));
    EXPECT_EQ(parsed(host.reply("hash", "[1,2]")), error_of("桌面端不支持 ", nullptr, 400));
    // The url is a number, so it is read as if none had been given and falls into the ordinary
    // refusal; a type error must not escape from the host.
    EXPECT_EQ(parsed(host.reply("fetch", R"({"url": 5})")), error_of("后台任务只能访问数据表接口", nullptr, 400));
    // This is well-formed JSON, 100000 arrays deep, but not an object holding a zone. Depth alone
    // must neither bring the host down nor change the answer, so it gets the same reply as broken
    // text.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(parsed(host.reply("tz", deep)), error_of("Invalid time zone specified: ", "RangeError", 400));
    // Logging has no required argument: even unreadable input is answered with ok and null, so a
    // script's log call does not fail over it.
    EXPECT_EQ(parsed(host.reply("log", "{")), json({{"ok", nullptr}}));
}

TEST(KitHost, LogWritesOneLineForEveryLevelButLogAndDebug) {
    KitWorld world;
    const auto host = world.host();
    testsupport::LogSince since;
    host.reply("log", R"({"level": "debug", "text": "kit-debug-line"})");
    host.reply("log", R"({"level": "log", "text": "kit-log-line"})");
    // In this raw string the \r\n are JSON escapes, so the host receives a real carriage return
    // and line feed. Each becomes one space, which gives the two spaces expected below, and the
    // text after them cannot start a log line of its own.
    host.reply("log", R"({"level": "warn", "text": "kit-warn\r\n[AUTH] forged"})");
    // A missing level is neither "debug" nor "log", so the line is written.
    host.reply("log", R"({"text": "kit-no-level"})");
    const auto text = since.text();
    EXPECT_EQ(text.find("kit-debug-line"), std::string::npos);
    EXPECT_EQ(text.find("kit-log-line"), std::string::npos);
    EXPECT_NE(text.find("[工作] kit-warn  [AUTH] forged"), std::string::npos) << text;
    EXPECT_NE(text.find("[工作] kit-no-level"), std::string::npos) << text;
}

TEST(KitHost, Hash) {
    // An empty or unknown encoding such as "latin1" falls back to hex, unlike an unknown
    // algorithm, which is refused. The base64url row is the base64 one with "+" turned into "-"
    // and the closing "=" dropped.
    struct Case {
        const char* algorithm;
        const char* encoding;
        json expected;
    } cases[] = {
        {"sha256", "hex", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
        {"sha256", "", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
        {"sha256", "latin1", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
        {"sha256", "base64", "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ="},
        {"sha256", "base64url", "LPJNul-wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ"},
    };
    for (const auto& c : cases) {
        auto digest = hash(c.algorithm, "hello", c.encoding);
        ASSERT_TRUE(digest) << c.encoding;
        EXPECT_EQ(*digest, c.expected) << c.encoding;
    }
    // A sha256 digest has 32 bytes: two hex digits each make 64 characters. In base64, ten groups
    // of three bytes make 40, and the two bytes left over make three more plus one "=", so 44 with
    // padding and 43 without.
    EXPECT_EQ(hash("sha256", "hello", "hex")->get<std::string>().size(), 64u);
    EXPECT_EQ(hash("sha256", "hello", "base64")->get<std::string>().size(), 44u);
    EXPECT_EQ(hash("sha256", "hello", "base64url")->get<std::string>().size(), 43u);
    // The algorithm must be spelled exactly "sha256"; other case, a dash or an empty name is a
    // 400, and the message ends with the name as it was given.
    for (const char* refused : {"SHA256", "sha-256", "md5", ""}) {
        auto r = hash(refused, "hello", "hex");
        ASSERT_FALSE(r) << refused;
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().message, std::string("桌面端不支持 ") + refused);
    }
    KitWorld world;
    // With no encoding in the arguments the digest comes back as hex. It is taken over the UTF-8
    // bytes of the text, six of them for these two characters.
    EXPECT_EQ(parsed(world.host().reply("hash", R"({"algorithm": "sha256", "text": "你好"})"))["ok"],
              "670d9743542cae3ea7ebe36af56bd53648b0a1126162e78d81a32934a711302e");
}

TEST(KitHost, ZoneTimes) {
    KitWorld world;
    const auto host = world.host();
    // An answer is six numbers: year, month counted from 1, day, hour, minute, second. Times
    // before 1970 round down to the second: -1001 ms lies in the second that starts at -2 s, hence
    // 23:59:58, while -1 ms gives 23:59:59. The New York row is 07:00 UTC on the day the clocks go
    // forward, the instant when local time jumps from 2:00 to 3:00.
    struct Case {
        const char* payload;
        json expected;
    } cases[] = {
        {R"({"zone": "Asia/Shanghai", "at": 0})", {{"ok", {1970, 1, 1, 8, 0, 0}}}},
        {R"({"zone": "UTC", "at": 0})", {{"ok", {1970, 1, 1, 0, 0, 0}}}},
        {R"({"zone": "UTC"})", {{"ok", {1970, 1, 1, 0, 0, 0}}}},
        {R"({"zone": "UTC", "at": null})", {{"ok", {1970, 1, 1, 0, 0, 0}}}},  // NaN reaches the host as null
        {R"({"zone": "UTC", "at": -1.9})", {{"ok", {1969, 12, 31, 23, 59, 59}}}},  // truncated to -1 ms
        {R"({"zone": "UTC", "at": -1001})", {{"ok", {1969, 12, 31, 23, 59, 58}}}},
        {R"({"zone": "America/New_York", "at": 1710054000000})", {{"ok", {2024, 3, 10, 3, 0, 0}}}},
        {R"({"zone": "UTC", "at": 1e300})", error_of("Invalid time value", nullptr, 400)},
        {R"({"zone": "UTC", "at": -1e300})", error_of("Invalid time value", nullptr, 400)},
        {R"({"zone": "UTC", "at": 18446744073709551615})", error_of("Invalid time value", nullptr, 400)},
        {R"({"zone": "asia/shanghai", "at": 0})", error_of("Invalid time zone specified: asia/shanghai", "RangeError", 400)},
        {R"({"zone": "../../../etc/passwd"})", error_of("Invalid time zone specified: ../../../etc/passwd", "RangeError", 400)},
        {R"({"zone": "/usr/share/zoneinfo/UTC"})", error_of("Invalid time zone specified: /usr/share/zoneinfo/UTC", "RangeError", 400)},
        {R"({"zone": "Mars/Base", "at": 1e300})", error_of("Invalid time zone specified: Mars/Base", "RangeError", 400)},
    };
    // The zone is checked before the time, so "Mars/Base" with an impossible time reports the
    // zone. Names are matched with their case, and a path is refused like any unknown name. A time
    // too large either as a floating number or as the greatest unsigned 64-bit integer gives
    // "Invalid time value", not a wrapped date.
    for (const auto& c : cases) EXPECT_EQ(parsed(host.reply("tz", c.payload)), c.expected) << c.payload;
}

TEST(KitHost, FetchRefusesWhatWouldLeaveTheTableApi) {
    KitWorld world;
    std::vector<std::string> forwarded;
    // Set before the host is built from these services. The double records each request that gets
    // through, so an empty list afterwards proves that a refusal came before anything was sent.
    world.services.table = [&](const account::remote::Remote&, std::string_view method, std::string_view path,
                               const std::optional<std::string>&, std::optional<std::string_view>)
        -> std::expected<server::serverdb::RawResponse, api::http::ApiError> {
        forwarded.push_back(std::string(method) + " " + std::string(path));
        return server::serverdb::RawResponse{200, std::nullopt, "[]"};
    };
    const auto host = world.host();
    const std::string base(kSentinelBase);
    const json refused = error_of("后台任务只能访问数据表接口", nullptr, 400);
    // The cases cover a foreign host or scheme, a base without a path behind it, dot segments,
    // empty segments, backslashes and "@" in the path, their percent-encoded forms in either
    // letter case, fragments, and control characters in the url or in the prefer header. One line
    // feed at the very end of prefer is enough for a refusal.
    const std::vector<json> payloads = {
        {{"url", "https://evil.example/db/works"}},
        {{"url", base + "works"}},  // no "/" after the base
        {{"url", "http://kit-tables.tidepost.invalid/db/works"}},
        {{"url", base + "/"}},
        {{"url", base + "/../auth/v1/user"}},
        {{"url", base + "/works/./x"}},
        {{"url", base + "/works/.."}},
        {{"url", base + "//evil.example/x"}},
        {{"url", base + "/works\\x"}},
        {{"url", base + "/@evil.example/x"}},
        {{"url", base + "/%2e%2e/auth"}},
        {{"url", base + "/%2E%2E/auth"}},
        {{"url", base + "/works%2fx"}},
        {{"url", base + "/works%5cx"}},
        {{"url", base + "/works#x"}},
        {{"url", base + "/works?select=id#x"}},
        {{"url", base + "/works?select=id\r\nX-Evil: 1"}},
        {{"url", base + "/works\tx"}},
        {{"url", base + "/works"}, {"prefer", "return=minimal\r\nAuthorization: Bearer other"}},
        {{"url", base + "/works"}, {"prefer", "count=exact\n"}},
    };
    for (const auto& p : payloads) EXPECT_EQ(parsed(host.reply("fetch", p.dump())), refused) << p.dump();
    EXPECT_TRUE(forwarded.empty());

    // The host takes methods only in capitals, so "get" is as unsupported as "PUT". Scripts may
    // still write them small, because the prelude's fetch raises the case before it calls the
    // host.
    EXPECT_EQ(parsed(host.reply("fetch", json{{"url", base + "/works"}, {"method", "get"}}.dump())),
              error_of("不支持的请求方法：get", nullptr, 400));
    EXPECT_EQ(parsed(host.reply("fetch", json{{"url", base + "/works"}, {"method", "PUT"}}.dump())),
              error_of("不支持的请求方法：PUT", nullptr, 400));
    EXPECT_TRUE(forwarded.empty());

    // what may pass: a query holding "@", dots and encoded slashes after "?"
    for (const char* rest : {"works?select=id&owner.eq=a@b.example", "rpc/enqueue_worker_job",
                             "works?title.like=%2F..%2F", "work_events?id.neq=-1"}) {
        // The method is a number here, so it counts as missing and becomes GET, as the forwarded
        // list below shows.
        auto r = parsed(host.reply("fetch", json{{"url", base + "/" + rest}, {"method", 5}}.dump()));
        EXPECT_EQ(r["ok"]["status"], 200) << rest;
    }
    // What follows the base and its slash is passed on character for character: "%2F..%2F" in the
    // query is not decoded on the way.
    EXPECT_EQ(forwarded, (std::vector<std::string>{"GET works?select=id&owner.eq=a@b.example", "GET rpc/enqueue_worker_job",
                                                   "GET works?title.like=%2F..%2F", "GET work_events?id.neq=-1"}));
}

TEST(KitHost, AListOfFetchesIsAnsweredItemByItemAndBounded) {
    KitWorld world;
    // The items of one list are sent at the same time, so the double can be entered from several
    // threads: the lock guards the record, and a multiset is used because the order of arrival is
    // not fixed.
    std::mutex mu;
    std::multiset<std::string> forwarded;
    world.services.table = [&](const account::remote::Remote&, std::string_view method, std::string_view path,
                               const std::optional<std::string>&, std::optional<std::string_view>)
        -> std::expected<server::serverdb::RawResponse, api::http::ApiError> {
        std::lock_guard lock(mu);
        forwarded.insert(std::string(method) + " " + std::string(path));
        // Just one path fails, which shows that a failure stays in its own place in the list and
        // does not spoil the other answers.
        if (path == "down") return std::unexpected(api::http::ApiError(502, "连不上"));
        return server::serverdb::RawResponse{200, std::nullopt, "[\"" + std::string(path) + "\"]"};
    };
    const auto host = world.host();
    const std::string base(kSentinelBase);
    // Five items: two good requests, one the service fails, one whose path climbs out of the base,
    // and one that is not an object. All five get a reply at their own index, but only three reach
    // the service.
    const json list = json::array({json{{"url", base + "/works"}}, json{{"url", base + "/../auth"}},
                                   json{{"url", base + "/down"}, {"method", "POST"}}, json("not a request"),
                                   json{{"url", base + "/teams"}, {"method", "DELETE"}}});
    auto replies = parsed(host.reply("fetch", list.dump()));
    ASSERT_TRUE(replies.contains("ok")) << replies.dump();
    const json refused = error_of("后台任务只能访问数据表接口", nullptr, 400);
    ASSERT_EQ(replies["ok"].size(), 5u);
    // The double puts the path into the body, so this also proves that the reply at index 0
    // belongs to the request at index 0.
    EXPECT_EQ(replies["ok"][0]["ok"]["body"], "[\"works\"]");
    EXPECT_EQ(replies["ok"][1], refused);
    EXPECT_EQ(replies["ok"][2], error_of("连不上", nullptr, 502));
    EXPECT_EQ(replies["ok"][3], refused);
    EXPECT_EQ(replies["ok"][4]["ok"]["body"], "[\"teams\"]");
    EXPECT_EQ(forwarded, (std::multiset<std::string>{"GET works", "POST down", "DELETE teams"}));

    forwarded.clear();
    EXPECT_EQ(parsed(host.reply("fetch", json::array().dump())), (json{{"ok", json::array()}}));
    // One item over the limit refuses the list as a whole: a single error instead of a list of
    // replies, and not even the first kFetchList requests are sent.
    EXPECT_EQ(parsed(host.reply("fetch", json(std::vector<json>(kFetchList + 1, json{{"url", base + "/works"}})).dump())),
              error_of(fmt::format("一次最多发 {} 个数据表请求", kFetchList), nullptr, 400));
    EXPECT_TRUE(forwarded.empty());
}

// The host against the gateway stand-in, with the program's own services.
class KitHostOnStandIn : public ::testing::Test {
protected:
    screening::testing::World world;

    Host host() {
        auto remote = world.remote();
        return Host(world.state, remote.credentials(), program_services());
    }
};

TEST_F(KitHostOnStandIn, FetchPassesTheTableApiAnswerThrough) {
    world.mail("e-fetch");
    const std::string base(kSentinelBase);
    auto found = parsed(host().reply(
        "fetch", json{{"url", base + "/email_messages?select=id,subject&id.eq=e-fetch"}, {"prefer", "count=exact"}}.dump()));
    ASSERT_TRUE(found.contains("ok")) << found.dump();
    EXPECT_EQ(found["ok"]["status"], 200);
    EXPECT_TRUE(found["ok"]["headers"]["content-range"].is_string()) << found.dump();
    // The body travels as text inside the reply, so it has to be parsed a second time.
    EXPECT_EQ(json::parse(found["ok"]["body"].get<std::string>())[0]["subject"], "询价 e-fetch");

    // An HTTP failure from the table API is still an "ok" reply with its status inside; "error" is
    // kept for refusals and for requests that got no answer. The content-range key stays present
    // with null when the server sent none.
    auto missing = parsed(host().reply("fetch", json{{"url", base + "/no_such_table?select=id"}}.dump()));
    ASSERT_TRUE(missing.contains("ok")) << missing.dump();
    EXPECT_EQ(missing["ok"]["status"], 404);
    EXPECT_TRUE(missing["ok"]["headers"].contains("content-range"));
    EXPECT_TRUE(missing["ok"]["headers"]["content-range"].is_null());
    EXPECT_NE(missing["ok"]["body"].get<std::string>().find("PGRST205"), std::string::npos);

    auto written = parsed(host().reply(
        "fetch", json{{"url", base + "/email_messages?id.eq=e-fetch"},
                      {"method", "PATCH"},
                      {"prefer", "return=representation"},
                      {"body", json{{"subject", "改过"}}.dump()}}
                     .dump()));
    EXPECT_EQ(written["ok"]["status"], 200) << written.dump();
    EXPECT_EQ(world.email("e-fetch")["subject"], "改过");
}

TEST_F(KitHostOnStandIn, ExtractNeedsTheGatewayAndReadsTheLocalBody) {
    world.mail("e-bill", json::object(), "本地正文：应付 300 元");
    auto remote = world.remote();
    const auto services = program_services();
    const json args = {{"kind", "bill"},
                       {"mode", "preview"},
                       {"input", {{"email", {{"id", "e-bill"}, {"team_id", screening::testing::kTeam}, {"body_text", "旧"}}}}}};
    // without a gateway: the AI error, and neither the local database nor the server is touched
    testsupport::TempDir elsewhere{"kit-no-db"};
    auto no_gateway = world.state;
    no_gateway.gateway.reset();
    no_gateway.db = core::db::Db::at(elsewhere.path() / "missing" / "quillhub.db");
    // Read before the call and compared after it, to show that the missing gateway is noticed
    // before any request goes out.
    const auto requests = world.gw.request_count();
    auto off = parsed(Host(no_gateway, remote.credentials(), services).reply("extract", args.dump()));
    EXPECT_EQ(off["error"]["code"], "AI_SERVICE_UNAVAILABLE") << off.dump();
    EXPECT_EQ(off["error"]["status"], 503);
    EXPECT_EQ(world.gw.request_count(), requests);

    EXPECT_EQ(parsed(Host(world.state, remote.credentials(), services).reply("extract", R"({"kind": "Bill"})")),
              error_of("不认识的读邮件插件：Bill", nullptr, 400));

    auto& extractions = world.w.standin.extractions;
    // The answer must be queued before the call. The script then receives the data itself, without
    // the wrapping the gateway puts around it.
    extractions.push_data("morvane-bill-extraction", {{"amount", 300}});
    auto done = parsed(Host(world.state, remote.credentials(), services).reply("extract", args.dump()));
    ASSERT_TRUE(done.contains("ok")) << done.dump();
    EXPECT_EQ(done["ok"], (json{{"amount", 300}}));
    const auto calls = extractions.calls("morvane-bill-extraction");
    ASSERT_EQ(calls.size(), 1u);
    const auto& sent = calls[0];
    EXPECT_EQ(sent["mode"], "preview") << sent.dump();
    EXPECT_TRUE(sent["request_id"].get<std::string>().starts_with("bill_extraction:")) << sent.dump();
    EXPECT_EQ(sent["resource"]["id"], "e-bill");
    // The local body has replaced the one the script passed in, and the preview goes out as null.
    EXPECT_EQ(sent["input"]["email"]["body_text"], "本地正文：应付 300 元");
    EXPECT_TRUE(sent["input"]["email"]["body_preview"].is_null());

    // with nothing queued the workflow finds nothing; its failure is the answer
    auto plain = parsed(Host(world.state, remote.credentials(), services)
                            .reply("extract", json{{"kind", "trip"}, {"input", args["input"]}}.dump()));
    EXPECT_EQ(plain, json({{"ok", json::object()}}));
    // No mode was given for this trip, so it ran as "execute"; a preview has to be asked for by
    // name.
    EXPECT_EQ(extractions.calls("morvane-trip-extraction")[0]["mode"], "execute");
    extractions.push_error("morvane-custom-extraction", "AI_TOKEN_EXHAUSTED", "额度用完了", 402);
    auto failed = parsed(Host(world.state, remote.credentials(), services)
                             .reply("extract", json{{"kind", "custom"}, {"input", args["input"]}}.dump()));
    EXPECT_EQ(failed["error"]["code"], "AI_TOKEN_EXHAUSTED") << failed.dump();
}

TEST_F(KitHostOnStandIn, PreviewScreeningOnlyInTheCallersTeam) {
    world.mail("e-prev");
    auto other = parsed(host().reply("previewScreening", json{{"teamId", "another-team"}, {"emailId", "e-prev"}}.dump()));
    // The email does exist, but the team asked for is not the caller's, so the answer is the plain
    // 404. The empty call list below shows that this is decided before the model is asked.
    EXPECT_EQ(other, error_of("未找到该邮件", nullptr, 404));
    EXPECT_TRUE(world.ai.calls().empty());

    // Queued only now, after the refused call. The model's "action_type" comes back to the script
    // as "actionType".
    world.ai.push_data({{"action_type", "fyi"}, {"importance", "low"}, {"summary", "通知"}, {"enforcement", "none"}});
    auto own = parsed(host().reply(
        "previewScreening",
        json{{"teamId", screening::testing::kTeam}, {"emailId", "e-prev"}, {"guidance", {{"background", "我们卖茶叶"}}}}.dump()));
    ASSERT_TRUE(own.contains("ok")) << own.dump();
    EXPECT_EQ(own["ok"]["analysis"]["actionType"], "fyi");
    ASSERT_EQ(world.ai.calls().size(), 1u);
    EXPECT_NE(world.ai.calls()[0]["input"]["guidanceText"].get<std::string>().find("我们卖茶叶"), std::string::npos);
}

TEST_F(KitHostOnStandIn, AttachmentTextsOfAnEmailWithoutAny) {
    world.mail("e-att");
    // An email without attachments gives an empty list, not an error or null.
    EXPECT_EQ(parsed(host().reply("attachments", R"({"emailId": "e-att"})")), json({{"ok", json::array()}}));
}

}  // namespace
}  // namespace tidepost::works::kit
