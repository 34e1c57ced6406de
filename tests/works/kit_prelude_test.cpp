// The kit's prelude and module shims run inside the real engine, where no
// built-in of node can stand in for a shim's fault: URLSearchParams, URL,
// both Intl formatters, console, timers, the host wrapper, fetch, the node
// crypto shim, the scene context and the previews (through the probe
// bundle built beside the program).
#include "support/logs.hpp"
#include "works/kit_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tidepost::works::kit {
namespace {

using testing::json;
using testing::KitWorld;
using testing::probe_bundle;

class KitPrelude : public ::testing::Test {
protected:
    KitWorld world;

    // A fatal failure in SetUp keeps the test body from running, so a missing bundle is reported
    // once per test with this message instead of as a row of script errors.
    void SetUp() override { ASSERT_FALSE(probe_bundle().empty()) << "the probe bundle was not built"; }

    // The source text is handed as the one argument to the bundle's "evaluate" entry. The run goes
    // through call_script with a new Host made from the world, so services that a test sets
    // beforehand are in force.
    std::expected<json, std::string> eval(const std::string& source) {
        return world.run(probe_bundle(), "evaluate", {source});
    }
    // A script error is recorded without stopping the test, and null is returned so that the
    // caller still has something to compare. A table of cases therefore goes on to its remaining
    // rows after one of them fails.
    json value(const std::string& source) {
        auto out = eval(source);
        if (!out) {
            ADD_FAILURE() << source << "\n" << out.error();
            return json();
        }
        return *out;
    }
};

TEST_F(KitPrelude, UrlSearchParams) {
    // In the first row the leading "?" and the empty piece between the two "&" vanish, and "c"
    // gains its "=". Escapes that do not decode, "%zz" and the cut-off "%E4", are kept as text, so
    // their percent sign is itself written as "%25". A lone surrogate in a value becomes the
    // replacement character, "%EF%BF%BD".
    struct Case {
        const char* source;
        json expected;
    } cases[] = {
        {"new URLSearchParams('?a=1&b=x+y&&c&a=2&d=%E4%BD%A0&e=%zz&f=%E4').toString()",
         "a=1&b=x+y&c=&a=2&d=%E4%BD%A0&e=%25zz&f=%25E4"},
        {"new URLSearchParams({ q: \"!'()~*-._ 你\", n: 5 }).toString()", "q=%21%27%28%29%7E*-._+%E4%BD%A0&n=5"},
        {"new URLSearchParams('a=%F0%9F%98%80').get('a')", "😀"},
        {"new URLSearchParams({ s: 'x\\uD800y' }).toString()", "s=x%EF%BF%BDy"},
        {"(() => { const p = new URLSearchParams('x=1&y=a&x=2&x=3'); p.set('x', 9);"
         " return [p.toString(), p.get('x'), p.get('z'), p.has('y'), p.has('z')]; })()",
         json::array({"x=9&y=a", "9", nullptr, true, false})},
        {"(() => { const p = new URLSearchParams(); p.set('k', 'v'); p.append('k', 'w'); p.delete('nope');"
         " const seen = []; p.forEach((v, k) => seen.push(k + v));"
         " return [seen, [...p.keys()], [...p.values()], [...p.entries()], [...p].length]; })()",
         json::array({json::array({"kv", "kw"}), json::array({"k", "k"}), json::array({"v", "w"}),
                      json::array({json::array({"k", "v"}), json::array({"k", "w"})}), 2})},
        {"(() => { const p = new URLSearchParams('a=1&b=2&a=3'); p.delete('a'); return p.toString(); })()", "b=2"},
    };
    // With repeated names, set keeps the place of the first and drops the rest: x=1&y=a&x=2&x=3
    // becomes x=9&y=a. By contrast delete removes every pair of that name, and get gives null for
    // a name that is absent.
    for (const auto& c : cases) EXPECT_EQ(value(c.source), c.expected) << c.source;
}

TEST_F(KitPrelude, Url) {
    // The scheme is lowered but the host keeps its case. The query is written out again by the
    // search parameters, so "%20" comes back as "+". A relative path replaces the last segment of
    // the base and drops the base's query and fragment: "c/d?e=1" against "/a/b?z=1#f" gives
    // "/a/c/d?e=1". Changing searchParams changes the address, in JSON as well.
    struct Case {
        const char* source;
        json expected;
    } cases[] = {
        {"(() => { const u = new URL('HTTPS://Host.example:8443/a/b?x=1&y=%20#frag');"
         " return [u.protocol, u.host, u.hostname, u.pathname, u.search, u.hash, u.origin, u.href]; })()",
         json::array({"https:", "Host.example:8443", "Host.example", "/a/b", "?x=1&y=+", "#frag",
                      "https://Host.example:8443", "https://Host.example:8443/a/b?x=1&y=+#frag"})},
        {"new URL('https://h.example').pathname", "/"},
        {"new URL('https://h.example?').search", ""},
        {"new URL('c/d?e=1', 'https://h.example/a/b?z=1#f').href", "https://h.example/a/c/d?e=1"},
        {"new URL('/root', 'https://h.example/a/b?z=1').href", "https://h.example/root"},
        {"new URL('x', 'https://h.example').href", "https://h.example/x"},
        {"new URL('http://other.example/p', 'https://h.example/a').href", "http://other.example/p"},
        {"(() => { const u = new URL('https://h.example/p?a=1'); u.searchParams.set('b', 'c d');"
         " return [u.toString(), JSON.stringify({ u })]; })()",
         json::array({"https://h.example/p?a=1&b=c+d", "{\"u\":\"https://h.example/p?a=1&b=c+d\"}"})},
        {"(() => { try { new URL('nope'); } catch (e) { return [e instanceof TypeError, e.message]; } })()",
         json::array({true, "Invalid URL: nope"})},
        {"(() => { try { new URL('x', 'no base'); } catch (e) { return e.message; } })()", "Invalid URL: no base"},
        {"(() => { try { new URL('mailto:a@b'); } catch (e) { return e.message; } })()", "Invalid URL: mailto:a@b"},
    };
    // The failing rows name the part that could not be read: with a bad base the message shows the
    // base, not the relative address. An address without "//" and a host, such as mailto, is
    // refused too.
    for (const auto& c : cases) EXPECT_EQ(value(c.source), c.expected) << c.source;
}

TEST_F(KitPrelude, NumberFormat) {
    // Without options at most three decimals are kept and trailing zeros are dropped. Rounding can
    // carry through the whole number: 999.9999 becomes 1000 and so gains a comma. The result is
    // text even for NaN and the infinities.
    struct Case {
        const char* call;
        const char* expected;
    } cases[] = {
        {"1.0005", "1.001"},  // half away from zero in decimal, where 1.0005 * 1000 gives 1000.4999…
        {"-1.0005", "-1.001"},
        {"1.0004", "1"},
        {"-0.0004", "0"},  // rounds to zero: never "-0"
        {"-0", "0"},
        {"0.1 + 0.2", "0.3"},
        {"1234567.891", "1,234,567.891"},
        {"-1234.5", "-1,234.5"},
        {"999.9999", "1,000"},
        {"1e21", "1,000,000,000,000,000,000,000"},
        {"1e24", "1,000,000,000,000,000,000,000,000"},  // the shortest digits, not the binary value's
        {"NaN", "NaN"},
        {"-Infinity", "-Infinity"},
        {"'12.5'", "12.5"},
    };
    for (const auto& c : cases) {
        // The call is pasted into the script as source, so "0.1 + 0.2" is computed by the engine
        // and "'12.5'" arrives as a string that format has to turn into a number.
        EXPECT_EQ(value(std::string("new Intl.NumberFormat('en-US').format(") + c.call + ")"), c.expected) << c.call;
    }
    // Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3. A minimum of 2 alone
    // leaves the maximum at 3, so 1.23456 gives 1.235; where the minimum is above the maximum the
    // maximum wins, and 1 gives 1.00. As a double 1.005 lies just below the half, so 1.01 comes
    // only from rounding its decimal digits.
    struct Options {
        const char* options;
        const char* call;
        const char* expected;
    } with_options[] = {
        {"{ maximumFractionDigits: 0 }", "2.5", "3"},
        {"{ maximumFractionDigits: 0 }", "-2.5", "-3"},
        {"{ maximumFractionDigits: 0 }", "-0.4", "0"},
        {"{ minimumFractionDigits: 2 }", "1.5", "1.50"},
        {"{ minimumFractionDigits: 2 }", "1.23456", "1.235"},
        {"{ minimumFractionDigits: 5, maximumFractionDigits: 2 }", "1", "1.00"},
        {"{ maximumFractionDigits: 2 }", "1.005", "1.01"},
    };
    for (const auto& c : with_options) {
        EXPECT_EQ(value(std::string("new Intl.NumberFormat('en-US', ") + c.options + ").format(" + c.call + ")"),
                  c.expected)
            << c.options << " " << c.call;
    }
}

TEST_F(KitPrelude, DateTimeFormat) {
    EXPECT_EQ(value("new Intl.DateTimeFormat('en-US', { timeZone: 'Asia/Shanghai' }).format(0)"), "01/01/1970, 08:00:00");
    // No zone given means UTC. Months count from 0 in Date.UTC, so 1 is February and this is the
    // leap day.
    EXPECT_EQ(value("new Intl.DateTimeFormat().format(new Date(Date.UTC(2024, 1, 29, 23, 5, 9)))"), "02/29/2024, 23:05:09");
    // The locale does not change the layout: "zh" still gives month, day, year and a 24-hour
    // clock. The comma part ends in a space and join adds another, hence the two spaces before
    // "hour".
    EXPECT_EQ(value("new Intl.DateTimeFormat('zh', { timeZone: 'America/New_York' }).formatToParts(1710054000000)"
                    ".map(p => p.type + '=' + p.value).join(' ')"),
              "month=03 literal=/ day=10 literal=/ year=2024 literal=,  hour=03 literal=: minute=00 literal=: second=00");
    EXPECT_EQ(value("new Intl.DateTimeFormat('en-US', { timeZone: 'Asia/Shanghai' }).resolvedOptions()"),
              (json{{"locale", "en-US"}, {"timeZone", "Asia/Shanghai"}}));
    // Only the constructor stands inside the try, so a bad zone is reported there and not at the
    // first format. The code and status of the host's error arrive on the exception.
    EXPECT_EQ(value("(() => { try { new Intl.DateTimeFormat('en-US', { timeZone: 'asia/shanghai' }); }"
                    " catch (e) { return [e.message, e.code, e.status]; } })()"),
              json::array({"Invalid time zone specified: asia/shanghai", "RangeError", 400}));
    // A time that is not a number throws a real RangeError, which scripts can test with
    // instanceof.
    EXPECT_EQ(value("(() => { try { new Intl.DateTimeFormat().format(NaN); }"
                    " catch (e) { return [e instanceof RangeError, e.message]; } })()"),
              json::array({true, "Invalid time value"}));
    EXPECT_EQ(value("(() => { try { new Intl.DateTimeFormat().format(1e300); } catch (e) { return e.message; } })()"),
              "Invalid time value");
    // Without an argument the current time is formatted, so only the type of the result can be
    // checked.
    EXPECT_TRUE(value("new Intl.DateTimeFormat().format()").is_string());
}

TEST_F(KitPrelude, ConsoleWritesOneLineWithTheErrorsMessage) {
    // Taken before the script runs, so that its lines fall into the text read back afterwards.
    testsupport::LogSince since;
    auto out = world.run(probe_bundle(), "evaluate",
                         {"console.error(new TypeError('kit-bad-input'), { a: 1 }, 'plain', [1n].length, undefined);"
                          " console.debug('kit-debug-hidden'); console.log('kit-log-hidden'); console.info('kit-info-shown')"});
    ASSERT_TRUE(out) << out.error();
    const auto text = since.text();
    // The arguments are looked for in two pieces, because an error's text may carry its stack
    // between the message and the next argument. Objects appear as JSON, and undefined as the
    // word.
    EXPECT_NE(text.find("[工作] TypeError: kit-bad-input"), std::string::npos) << text;
    EXPECT_NE(text.find("{\"a\":1} plain 1 undefined"), std::string::npos) << text;
    EXPECT_NE(text.find("[工作] kit-info-shown"), std::string::npos) << text;
    EXPECT_EQ(text.find("kit-debug-hidden"), std::string::npos);
    EXPECT_EQ(text.find("kit-log-hidden"), std::string::npos);
    auto piece = world.run(probe_bundle(), "logText", {"TypeError", "bad"});
    ASSERT_TRUE(piece) << piece.error();
    // The text for an error is its name and message followed by the stack lines, which vary with
    // the bundle, so only the beginning is compared.
    EXPECT_TRUE(piece->get<std::string>().starts_with("TypeError: bad\n    at ")) << *piece;
}

TEST_F(KitPrelude, HostWrapperTimersAndGlobals) {
    // Arguments after the delay are handed on to the callback, which joins them to "xy".
    EXPECT_EQ(value("new Promise(r => setTimeout((a, b) => r(a + b), 5000, 'x', 'y'))"), "xy");
    // The timer's handle is 0 even when a string is passed instead of a function, and clearTimeout
    // accepts that 0. It returns undefined, which turns into null inside a JSON array.
    EXPECT_EQ(value("[setTimeout(() => {}, 10), clearTimeout(0), setTimeout('code')]"), json::array({0, nullptr, 0}));
    // The script sees the sentinel base and the placeholder key, not the "token-1" of the world's
    // credentials. The sentinel base is also the prefix that the host's fetch demands of a url.
    EXPECT_EQ(value("[Buffer.isBuffer('x'), process.env.CAIRN_DB_REST_BASE_URL, process.env.CAIRN_DB_API_KEY]"),
              json::array({false, std::string(kSentinelBase), std::string(kPlaceholderKey)}));
    EXPECT_EQ(value("crypto.randomUUID().length"), 36);
    // The wrapper looks up __host at each call, so a replacement made by the script is used at
    // once. JSON has no text for a missing argument or a function; both must reach the host as
    // "null", since the host is given its payload as text.
    EXPECT_EQ(value("(() => { const seen = []; const h = __host;"
                    " globalThis.__host = (op, j) => { seen.push(op + ' ' + j); return h(op, j); };"
                    " __kitHost('uuid'); __kitHost('log', () => 1); return seen; })()"),
              json::array({"uuid null", "log null"}));
    // An empty message is replaced by a general one, so the exception says something, while the
    // code and status pass through unchanged.
    EXPECT_EQ(value("(() => { globalThis.__host = () => '{\"error\":{\"message\":\"\",\"code\":\"X1\",\"status\":409}}';"
                    " try { __kitHost('uuid'); } catch (e) { return [e.message, e.code, e.status]; } })()"),
              json::array({"桌面端调用失败", "X1", 409}));
    // A reply of plain null has neither "ok" nor "error"; the wrapper must return undefined here
    // and not fail while reading a property of null.
    EXPECT_EQ(value("(() => { globalThis.__host = () => 'null'; return __kitHost('uuid') === undefined; })()"), true);
}

TEST_F(KitPrelude, FetchSendsOnlyMethodPreferAndATextBody) {
    // Keeps its own copies, because method, path and prefer arrive as views that need not outlive
    // the call.
    struct Sent {
        std::string method, path;
        std::optional<std::string> body, prefer;
    };
    std::vector<Sent> sent;
    world.services.table = [&](const account::remote::Remote&, std::string_view method, std::string_view path,
                               const std::optional<std::string>& body, std::optional<std::string_view> prefer)
        -> std::expected<server::serverdb::RawResponse, api::http::ApiError> {
        sent.push_back({std::string(method), std::string(path), body,
                        prefer ? std::optional<std::string>(*prefer) : std::nullopt});
        return server::serverdb::RawResponse{206, "0-1/5", "[{\"id\":1}]"};
    };
    // The small "patch" is raised to capitals, and the prefer header is found whatever its case.
    // The service takes no other header, so Authorization has nowhere to go. On the reply, 206
    // counts as ok, header names again ignore case, and an unknown header reads as null.
    const auto answer = value(
        "fetch(process.env.CAIRN_DB_REST_BASE_URL + '/works?select=id', { method: 'patch', body: '{}',"
        " headers: { PREFER: 'return=representation', Authorization: 'Bearer nope' } })"
        ".then(async r => [r.ok, r.status, r.headers.get('Content-Range'), r.headers.get('x'), await r.json()])");
    EXPECT_EQ(answer, json::parse(R"([true, 206, "0-1/5", null, [{"id": 1}]])"));
    // The other forms of input: a URL object as the address, headers as a list of pairs, and no
    // method, which means GET. The body is an object and not text, so it is left out entirely
    // instead of being turned into a string, and the service sees no body.
    value("fetch(new URL(process.env.CAIRN_DB_REST_BASE_URL + '/teams?id.eq=1'), { body: { not: 'text' },"
          " headers: [['prefer', 'count=exact']] }).then(r => r.text())");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "PATCH");
    EXPECT_EQ(sent[0].path, "works?select=id");
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(sent[0].prefer, "return=representation");
    EXPECT_EQ(sent[1].method, "GET");
    EXPECT_EQ(sent[1].path, "teams?id.eq=1");
    EXPECT_EQ(sent[1].body, std::nullopt);
    EXPECT_EQ(sent[1].prefer, "count=exact");
    // A refusal by the host rejects the promise, with message and status on the error, and does
    // not throw out of fetch itself. The count checked afterwards is still 2, so nothing was sent.
    EXPECT_EQ(value("fetch('https://elsewhere.example/db/x').then(() => 'sent', e => [e.message, e.status])"),
              json::array({"后台任务只能访问数据表接口", 400}));
    EXPECT_EQ(sent.size(), 2u);
}

// Host calls block the script, so fetches started in one turn reach the
// host as one list, which sends them at the same time: each request here
// waits until all three are on their way. Each settles with its own answer.
TEST_F(KitPrelude, FetchesStartedTogetherAreSentAtOnce) {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool together = true;
    world.services.table = [&](const account::remote::Remote&, std::string_view method, std::string_view path,
                               const std::optional<std::string>&, std::optional<std::string_view>)
        -> std::expected<server::serverdb::RawResponse, api::http::ApiError> {
        // Waiting on the condition releases this lock, which is what lets the other requests come
        // in and be counted; a plain sleep under the lock would keep them out.
        std::unique_lock lock(mu);
        ++arrived;
        // The third arrival finds its own condition already met and does not wait, so it has to
        // wake the two that are waiting.
        cv.notify_all();
        // generous: only a request sent alone waits this out
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= 3; })) together = false;
        if (path == "down") return std::unexpected(api::http::ApiError(502, "连不上"));
        return server::serverdb::RawResponse{200, std::nullopt, json::array({std::string(method), std::string(path)}).dump()};
    };
    // The promise settles only when all three have, so the failure of "down" does not hide the
    // other two answers. They are compared in the order the fetches were written, whatever order
    // they arrived in.
    const auto answer = value(
        "const b = process.env.CAIRN_DB_REST_BASE_URL;"
        "Promise.allSettled([fetch(b + '/works'), fetch(b + '/down'), fetch(b + '/teams', { method: 'POST', body: '{}' })])"
        ".then(rs => Promise.all(rs.map(r => r.status === 'fulfilled' ? r.value.json() : [r.reason.message, r.reason.status])))");
    EXPECT_TRUE(together);
    EXPECT_EQ(answer, json::parse(R"([["GET", "works"], ["连不上", 502], ["POST", "teams"]])"));
    // Exactly three: none of the requests was sent a second time.
    EXPECT_EQ(arrived, 3);
}

TEST_F(KitPrelude, CreateHashAndRandomUuid) {
    // The text is given in two pieces, and the digest equals that of "hello" in one, so pieces are
    // joined with nothing between them. With no encoding given the result is hex.
    auto hex = world.run(probe_bundle(), "hash", {"sha256", json::array({"hel", "lo"})});
    ASSERT_TRUE(hex) << hex.error();
    EXPECT_EQ(*hex, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    // Pieces that are not text, even null, are accepted. Only the length is checked, the 43
    // characters of an unpadded base64url digest.
    auto numbers = world.run(probe_bundle(), "hash", {"sha256", json::array({1, nullptr, true}), "base64url"});
    ASSERT_TRUE(numbers) << numbers.error();
    EXPECT_EQ(numbers->get<std::string>().size(), 43u);
    auto refused = world.run(probe_bundle(), "hash", {"SHA256", json::array({"x"}), "hex"});
    ASSERT_FALSE(refused);
    // The message is followed by a line break and then the script's stack, which is why only the
    // start is compared.
    EXPECT_TRUE(refused.error().starts_with("Error: 桌面端不支持 SHA256\n")) << refused.error();
    auto uuid = world.run(probe_bundle(), "uuid");
    ASSERT_TRUE(uuid) << uuid.error();
    EXPECT_EQ(uuid->get<std::string>().size(), 36u);
}

TEST_F(KitPrelude, SceneContextAndPreviews) {
    std::vector<std::pair<Extraction, json>> runs;
    // Records what the scene hands over and answers with the feature key; no gateway takes part.
    world.services.extract = [&](const auto&, const auto&, const Extraction& e, json input) -> std::expected<json, api::http::ApiError> {
        runs.emplace_back(e, input);
        return json{{"kind", std::string(e.feature_key)}};
    };
    std::vector<std::string> asked;
    world.services.attachments = [&](const auto&, const auto&, std::string_view id) {
        asked.emplace_back(id);
        return std::vector<json>{{{"filename", "a.pdf"}, {"extracted_text", "x"}, {"analysis_summary", nullptr}, {"parsed_by", "pdf"}}};
    };
    world.services.preview = [&](const auto&, const auto&, std::string_view id, const json& guidance) -> std::expected<json, api::http::ApiError> {
        return json{{"email", std::string(id)}, {"guidance", guidance}};
    };
    const json input = {{"email", {{"id", "e1"}, {"team_id", "team-1"}}}};
    // The order of these runs matters: entries 0 to 2 of the record are the three kinds in preview
    // mode, and entry 3 is the run below, made without options.
    for (const char* kind : {"extractBill", "extractTrip", "extractCustom"}) {
        auto r = world.run(probe_bundle(), "scene", {kind, json::array({input, {{"mode", "preview"}}})});
        ASSERT_TRUE(r) << kind << ": " << r.error();
    }
    auto plain = world.run(probe_bundle(), "scene", {"extractBill", json::array({input})});
    ASSERT_TRUE(plain) << plain.error();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].first.workflow, "morvane-bill-extraction");
    EXPECT_EQ(runs[1].first.workflow, "morvane-trip-extraction");
    EXPECT_EQ(runs[2].first.feature_key, "custom_extraction");
    EXPECT_EQ(runs[0].first.mode, "preview");
    // Without options an extraction is "execute", the same default the host applies when the mode
    // is missing.
    EXPECT_EQ(runs[3].first.mode, "execute");
    EXPECT_EQ(runs[0].first.email_id, "e1");
    EXPECT_EQ(runs[0].first.team_id, "team-1");
    EXPECT_EQ(runs[0].second, input);

    auto texts = world.run(probe_bundle(), "scene", {"attachmentTexts", json::array({"e9"})});
    ASSERT_TRUE(texts) << texts.error();
    EXPECT_EQ((*texts)[0]["filename"], "a.pdf");
    EXPECT_EQ(asked, std::vector<std::string>{"e9"});
    EXPECT_EQ(*world.run(probe_bundle(), "scene", {"language", json::array()}), "zh");

    auto query = world.run(probe_bundle(), "scene", {"query", json::array()});
    ASSERT_FALSE(query);
    // Calling query on the scene throws with an explanation instead of answering; the label
    // preview below does the same.
    EXPECT_TRUE(query.error().starts_with("Error: 桌面端不直连模型：读邮件只走 Zentrel 业务流")) << query.error();
    auto relabel = world.run(probe_bundle(), "scene", {"previewLabelReclassify", json::array()});
    ASSERT_FALSE(relabel);
    EXPECT_TRUE(relabel.error().starts_with("Error: 桌面端不重新打分类：在定时工作流 worker-work-rule 里做")) << relabel.error();

    auto own = world.run(probe_bundle(), "scene", {"previewScreening", json::array({"team-1", "e5"})});
    ASSERT_TRUE(own) << own.error();
    // Guidance that was left out reaches the service as null, not as an empty object.
    EXPECT_EQ(*own, (json{{"email", "e5"}, {"guidance", nullptr}}));
    // The double would answer for any email, so this refusal comes from the team check made before
    // the service is called: the world's credentials belong to "team-1".
    auto other = world.run(probe_bundle(), "scene", {"previewScreening", json::array({"team-2", "e5", {{"background", "b"}}})});
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().starts_with("Error: 未找到该邮件")) << other.error();
}

}  // namespace
}  // namespace tidepost::works::kit
