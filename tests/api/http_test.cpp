/*
 * Checks how a raw request becomes a routed Req and how a handler's result becomes the final
 * answer. On the way in, the path, the query and two headers are decoded, and JSON or form content
 * is read from the stored body on demand. On the way out, into_http turns a JSON value, a file or
 * an ApiError into a status, the fixed headers and a body. The owner and timing headers are set on
 * that finished answer afterwards.
 */
#include "api/http.hpp"
#include "core/db.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tidepost::api::http;
using namespace std::string_literals;

namespace {

Request get(std::string uri, Headers headers = {}, std::string body = {}) {
    return Request{"GET", std::move(uri), std::move(headers), std::move(body)};
}

std::vector<std::string> segs(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

}  // namespace

// ---- paths ----

TEST(HttpReq, PathsBecomeDecodedSegments) {
    struct Case {
        std::string uri;
        bool routed;
        std::vector<std::string> segments;
    };
    // The path is split at slashes before it is decoded, so %2F stays inside one segment, and
    // empty segments vanish. A plus sign stays a plus here, unlike in a query. Broken escapes such
    // as %zz are kept as text, and a byte that is not UTF-8 becomes U+FFFD.
    std::vector<Case> cases = {
        {"quillhub://localhost/api/works", true, segs({"works"})},
        {"quillhub://localhost/api//works/", true, segs({"works"})},
        {"quillhub://localhost/api/", true, {}},
        {"quillhub://localhost/api", false, {}},
        {"quillhub://localhost/API/works", false, {}},
        {"quillhub://localhost/", false, {}},
        {"/api/a+b/%20x/%E6%8A%A5%E8%A1%A8", true, segs({"a+b", " x", "报表"})},
        {"/api/100%/%zz/%4", true, segs({"100%", "%zz", "%4"})},
        {"/api/a%2Fb/c", true, segs({"a/b", "c"})},
        {"/api/bad%FFbyte", true, segs({"bad\xEF\xBF\xBD" "byte"})},
        {"/api/works?x=/api/y#frag", true, segs({"works"})},
        {"quillhub://localhost/api/a=b", true, segs({"a=b"})},
    };
    for (auto& c : cases) {
        auto r = Req::from_http(get(c.uri));
        // No value means the URI is not an API call; the prefix needs its final slash and lower
        // case.
        ASSERT_EQ(r.has_value(), c.routed) << c.uri;
        if (r) {
            EXPECT_EQ(r->segments, c.segments) << c.uri;
        }
    }
}

TEST(HttpReq, QueryIsFormDecodedLastValueWins) {
    // The map keeps the decoded values, while query() also treats a blank value as absent. "tab"
    // comes twice and the later value wins; "=v" is stored under the empty key.
    auto r = Req::from_http(get("/api/inbox?q=a+b%21&tab=one&tab=two&blank=%20%20&bare&&=v&u=%E4%B8%AD"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->query_params.at("q"), "a b!");
    EXPECT_EQ(r->query("tab"), "two");
    EXPECT_EQ(r->query_params.at("blank"), "  ");
    EXPECT_EQ(r->query("blank"), std::nullopt);  // only blanks: absent
    EXPECT_EQ(r->query_params.at("bare"), "");
    EXPECT_EQ(r->query("bare"), std::nullopt);
    EXPECT_EQ(r->query("missing"), std::nullopt);
    EXPECT_EQ(r->query_params.at(""), "v");
    EXPECT_EQ(r->query("u"), "中");
    EXPECT_TRUE(Req::from_http(get("/api/inbox"))->query_params.empty());
}

TEST(HttpReq, LanguageAndContentTypeHeaders) {
    struct Case {
        Headers headers;
        std::string lang;
        std::string content_type;
    };
    // The language value is trimmed and then compared exactly, so "EN" and "en-US" fall back to
    // "zh". A content type with a non-ASCII byte or the control byte 01 is dropped as a whole,
    // while a tab is accepted.
    std::vector<Case> cases = {
        {{}, "zh", ""},
        {{{"X-UI-Lang", "  en \t"}}, "en", ""},
        {{{"x-ui-lang", "EN"}}, "zh", ""},
        {{{"x-ui-lang", "en-US"}}, "zh", ""},
        {{{"x-ui-lang", "zh"}}, "zh", ""},
        {{{"Content-Type", "application/json"}}, "zh", "application/json"},
        {{{"content-type", "text/plain; name=\"\xE4\xB8\xAD\""}}, "zh", ""},
        {{{"content-type", "a\x01" "b"}}, "zh", ""},
        {{{"content-type", "a\tb"}}, "zh", "a\tb"},
    };
    for (auto& c : cases) {
        auto r = Req::from_http(get("/api/x", c.headers));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->lang, c.lang);
        EXPECT_EQ(r->content_type, c.content_type);
    }
}

TEST(HttpReq, MethodAndBodyAreTakenOver) {
    auto r = Req::from_http(Request{"PATCH", "/api/emails", {}, R"({"id":"1"})"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "PATCH");
    ASSERT_TRUE(r->json());
    EXPECT_EQ((*r->json())["id"], "1");
    // json() works on the current body, so replacing the body changes its result.
    r->body = "{}";
    EXPECT_EQ(*r->json(), nlohmann::json::object());
    for (auto body : {""s, R"({"id":)"s, "not json"s}) {
        r->body = body;
        EXPECT_FALSE(r->json()) << body;
    }
}

// A body nests 64 levels deep at most, arrays and objects alike, whichever
// way it is read; brackets inside strings do not count.
TEST(HttpReq, BodiesNestSixtyFourLevelsAndNoMore) {
    auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // depth - 1 outer objects plus the innermost one make depth levels. The six brackets in the
    // string would push 64 up to 70 if they were counted.
    auto objects = [](int depth) {
        std::string s;
        for (int i = 0; i < depth - 1; ++i) s += R"({"a":)";
        s += R"({"b":"[[[{{{"})";
        return s + std::string(depth - 1, '}');
    };
    auto r = Req::from_http(Request{"POST", "/api/x", {}, ""});
    ASSERT_TRUE(r);
    for (int depth : {64, 65}) {
        for (const auto& body : {arrays(depth), objects(depth)}) {
            SCOPED_TRACE(body);
            // The text is valid JSON at both depths, so a refusal at 65 comes from the depth and
            // not from the syntax.
            ASSERT_TRUE(nlohmann::json::accept(body));
            const bool within = depth == 64;
            r->body = body;
            EXPECT_EQ(r->body_within_limits(), within);
            EXPECT_EQ(r->json().has_value(), within);
            EXPECT_EQ(read_json(body, true).has_value(), within);
        }
    }
}

// ---- multipart ----

namespace {

// The path is a routed one, so from_http has a Req to dereference.
Req multipart(std::string content_type, std::string body) {
    return *Req::from_http(Request{"POST", "/api/x", {{"content-type", std::move(content_type)}}, std::move(body)});
}

// Builds one part for the boundary BB. extra holds whole header lines with their line ends, and
// the blank line after it ends the headers. The closing "--BB--" is left to the caller.
std::string part(std::string disposition, std::string content, std::string extra = "") {
    return "--BB\r\nContent-Disposition: " + disposition + "\r\n" + extra + "\r\n" + content + "\r\n";
}

}  // namespace

TEST(HttpForm, MultipartDetection) {
    EXPECT_TRUE(multipart("multipart/form-data; boundary=BB", "").is_multipart());
    EXPECT_TRUE(multipart("MULTIPART/FORM-DATA; boundary=BB", "").is_multipart());
    // Detection looks at the media type alone; form() is what refuses a missing boundary.
    EXPECT_TRUE(multipart("multipart/form-data", "").is_multipart());
    EXPECT_FALSE(multipart("", "").is_multipart());
    EXPECT_FALSE(multipart("application/json", "").is_multipart());
}

TEST(HttpForm, TextsAndFilesInOrder) {
    // Text before and after the parts is ignored. Four of the seven parts declare a filename and
    // so become files, even when the name is empty; the other three are texts.
    std::string body = "preamble\r\n" +
                       part("form-data; name=\"to\"", "a@x.com") +
                       part("form-data; name=\"attachments\"; filename=\"r.pdf\"", "%PDF", "Content-Type: Application/PDF; x=1\r\n") +
                       part("form-data; name=\"to\"", "b@x.com") +
                       part("form-data; name=\"attachments\"; filename=\"\"", "raw") +
                       part("form-data; name=\"attachments\"; filename=\"empty.txt\"", "", "Content-Type: text/plain\r\n") +
                       part("form-data; name=\"attachments\"; filename=\"odd\"", "x", "Content-Type: not a type\r\n") +
                       part("form-data; name=\"note\"", "line1\r\nline2") + "--BB--\r\nepilogue";
    auto form = multipart("Multipart/Form-Data; boundary=\"BB\"", body).form();
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_EQ(form->texts("to"), (std::vector<std::string>{"a@x.com", "b@x.com"}));
    // A line break inside a part belongs to the text; the one before a boundary does not.
    EXPECT_EQ(form->texts("note"), (std::vector<std::string>{"line1\r\nline2"}));
    EXPECT_TRUE(form->texts("none").empty());
    // file_fields keeps the empty file and files() filters it out, so index 3 here is index 2
    // there.
    ASSERT_EQ(form->file_fields.size(), 4u);
    EXPECT_EQ(form->file_fields[0].content_type, "application/pdf");
    EXPECT_EQ(form->file_fields[0].file_name, "r.pdf");
    EXPECT_EQ(form->file_fields[0].bytes, "%PDF");
    EXPECT_EQ(form->file_fields[1].file_name, "");  // declared empty name: still a file
    EXPECT_EQ(form->file_fields[1].content_type, "application/octet-stream");
    // "not a type" does not parse as a media type, so the default is used, as for the part without
    // the header.
    EXPECT_EQ(form->file_fields[3].content_type, "application/octet-stream");
    auto files = form->files("attachments");
    ASSERT_EQ(files.size(), 3u);  // the empty file is left out
    EXPECT_EQ(files[1]->bytes, "raw");
    EXPECT_EQ(files[2]->file_name, "odd");
}

TEST(HttpForm, TextPartsDecodeByLabelOrByteOrderMark) {
    struct Case {
        std::string content_type;  // of the part; "" for none
        std::string bytes;
        std::string text;
    };
    // A byte order mark beats the charset label; without a mark the label decides, and an unknown
    // or missing label means UTF-8. Text with zero bytes is built with an explicit length, since a
    // plain literal would end at the first zero. The bytes FF FE 68 00 2D 4E are little-endian: h,
    // then 4E2D, which is 中. For iso-2022-kr the whole text becomes a single U+FFFD.
    std::vector<Case> cases = {
        {"", "plain \xE4\xB8\xAD", "plain 中"},
        {"text/plain; charset=GBK", "\xB1\xA8\xB1\xED", "报表"},
        {"text/plain; charset=\" gb2312 \"", "\xB1\xA8\xB1\xED", "报表"},
        {"text/plain; charset=x-unknown", "\xE4\xB8\xAD", "中"},
        {"text/plain; charset=windows-1252", "caf\xE9 \x80", "café €"},
        {"text/plain; charset=latin1", "\xE9", "é"},
        {"text/plain; charset=utf-16be", std::string("\x00h\x4E\x2D", 4), "h中"},
        {"text/plain; charset=gbk", std::string("\xFF\xFEh\x00\x2D\x4E", 6), "h中"},  // BOM overrides the label
        {"text/plain; charset=gbk", "\xEF\xBB\xBF\xE4\xB8\xAD", "中"},
        {"text/plain", "bad \xFF", "bad \xEF\xBF\xBD"},
        {"text/plain; charset=iso-2022-kr", "abc", "\xEF\xBF\xBD"},
        {"text/plain; charset=shift_jis", "\x93\xFA\x96\x7B", "日本"},
    };
    for (auto& c : cases) {
        auto extra = c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n";
        auto form = multipart("multipart/form-data; boundary=BB", part("form-data; name=\"t\"", c.bytes, extra) + "--BB--").form();
        ASSERT_TRUE(form) << c.content_type;
        ASSERT_EQ(form->text_fields.size(), 1u);
        EXPECT_EQ(form->text_fields[0].second, c.text) << c.content_type;
    }
}

TEST(HttpForm, MalformedBodiesAnswer400) {
    struct Case {
        std::string content_type;
        std::string body;
        std::string message;
    };
    const std::string ct = "multipart/form-data; boundary=BB";
    // A part without an end is reported by its kind: a text gives the general message, a file the
    // attachment message.
    std::vector<Case> cases = {
        {"multipart/form-data", "", "请求格式不对"},
        {"multipart/mixed; boundary=BB", "--BB--", "请求格式不对"},
        {"", "--BB--", "请求格式不对"},
        {ct, "no boundary here", "请求格式不对"},
        {ct, "--BB\r\nContent-Disposition: form-data; name=\"a\"\r\n", "请求格式不对"},    // headers cut short
        {ct, "--BB\r\nbroken header line\r\n\r\nx\r\n--BB--", "请求格式不对"},
        {ct, "--BB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ntext without end", "请求格式不对"},
        {ct, "--BB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nfile without end", "附件读取失败"},
    };
    for (auto& c : cases) {
        auto form = multipart(c.content_type, c.body).form();
        ASSERT_FALSE(form) << c.body;
        EXPECT_EQ(form.error().status, 400);
        EXPECT_EQ(form.error().message, c.message) << c.body;
        EXPECT_FALSE(form.error().code);
    }
    // A lone closing boundary is a valid form without parts.
    EXPECT_TRUE(multipart(ct, "--BB--").form());
}

TEST(HttpForm, FormLeavesTheBodyUnchanged) {
    auto r = multipart("multipart/form-data; boundary=BB", part("form-data; name=\"a\"", "1") + "--BB--");
    auto before = r.body;
    ASSERT_TRUE(r.form());
    EXPECT_EQ(r.body, before);
}

// ---- answers ----

TEST(HttpAnswer, ErrorStatusAndEnvelope) {
    // Statuses from 100 to 999 are kept and others become 500, so the table holds both edges and
    // their outer neighbours.
    for (auto [in, out] : std::vector<std::pair<long, int>>{{99, 500}, {1000, 500}, {0, 500}, {-404, 500}, {100, 100}, {999, 999}, {404, 404}})
        EXPECT_EQ(ApiError(in, "x").status, out) << in;

    auto full = ApiError(429, "慢一点").with_code("ai_rate_limited").with_request_id("r-1");
    // The members come out in alphabetical order, and an unset code or request id is left out of
    // the object rather than written as null.
    EXPECT_EQ(into_http(std::unexpected(full)).body, R"({"code":"ai_rate_limited","error":"慢一点","request_id":"r-1"})");
    EXPECT_EQ(into_http(std::unexpected(ApiError(404, "未找到该邮件"))).body, R"({"error":"未找到该邮件"})");
    auto replaced = ApiError(500, "x").with_request_id("a").with_request_id("b");
    EXPECT_EQ(replaced.request_id, "b");
}

TEST(HttpAnswer, FixedHeadersInOrderOnEveryAnswer) {
    const Headers fixed = {
        {"access-control-allow-origin", "*"},
        {"access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
        {"access-control-allow-headers", "*"},
        {"access-control-expose-headers", "Content-Disposition, x-tidepost-login, x-tidepost-starting, x-tidepost-took, x-tidepost-owner"},
        {"cache-control", "no-store"},
    };
    // The keys are sorted at both levels of the body. The content type follows the five fixed
    // headers, which makes six.
    auto json = into_http(Resp::json({{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}, 201));
    EXPECT_EQ(json.status, 201);
    EXPECT_EQ(json.body, R"({"a":{"y":2,"z":1},"b":1})");
    ASSERT_EQ(json.headers.size(), 6u);
    EXPECT_EQ(Headers(json.headers.begin(), json.headers.begin() + 5), fixed);
    EXPECT_EQ(json.headers[5], (std::pair<std::string, std::string>{"content-type", "application/json"}));
    // An answer built without a content type carries the fixed headers alone.
    EXPECT_EQ(builder(204).body("")->headers, fixed);
}

TEST(HttpAnswer, CodesThatAddHeaders) {
    struct Case {
        std::string code;
        std::string login;     // "" = absent
        std::string starting;  // "" = absent
    };
    // The code is compared as a whole, so "login_required_x" adds no header although it starts
    // with a known code.
    for (auto& c : std::vector<Case>{{"login_required", "required", ""},
                                     {"login_required_x", "", ""},
                                     {"starting", "", "1"},
                                     {"other", "", ""}}) {
        auto r = into_http(std::unexpected(ApiError(418, "e").with_code(c.code)));
        EXPECT_EQ(r.status, 418);
        auto* login = r.header("x-tidepost-login");
        auto* starting = r.header("x-tidepost-starting");
        EXPECT_EQ(login ? *login : "", c.login) << c.code;
        EXPECT_EQ(starting ? *starting : "", c.starting) << c.code;
    }
}

TEST(HttpAnswer, ContentDisposition) {
    struct Case {
        std::string name;
        bool is_inline;
        std::string value;
    };
    // The plain filename gets one underscore per character it cannot carry, so 报表 gives two, not
    // six. filename* percent-encodes the UTF-8 bytes instead: 报 is E6 8A A5. There a blank is %20,
    // and the star, hyphen, dot and underscore stay as they are, while ! and ~ are encoded.
    std::vector<Case> cases = {
        {"报表 Q3.xlsx", false, "attachment; filename=\"__ Q3.xlsx\"; filename*=UTF-8''%E6%8A%A5%E8%A1%A8%20Q3.xlsx"},
        {"a\"b\\c.txt", true, "inline; filename=\"a_b_c.txt\"; filename*=UTF-8''a%22b%5Cc.txt"},
        {"", false, "attachment; filename=\"\"; filename*=UTF-8''"},
        {"x~!*-._y", false, "attachment; filename=\"x~!*-._y\"; filename*=UTF-8''x%7E%21*-._y"},
        {"tab\there", false, "attachment; filename=\"tab_here\"; filename*=UTF-8''tab%09here"},
    };
    for (auto& c : cases) EXPECT_EQ(content_disposition(c.name, c.is_inline), c.value) << c.name;

    auto r = into_http(Resp::file("bytes", "application/pdf", "r.pdf", true));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "bytes");
    EXPECT_EQ(*r.header("content-type"), "application/pdf");
    EXPECT_EQ(*r.header("content-disposition"), "inline; filename=\"r.pdf\"; filename*=UTF-8''r.pdf");
}

TEST(HttpAnswer, RefusedAnswersBecomeAnEmpty500) {
    // The first two content types hold bytes not allowed in a header value: a line break and DEL.
    // The other two statuses lie outside 100 to 999. An ApiError with such a status turns into a
    // 500 that keeps its message, but here the body is dropped.
    std::vector<Result> refused = {
        Resp::file("x", "text/plain\r\nx-evil: 1", "a", false),
        Resp::file("x", "text/plain\x7F", "a", false),
        Resp::json({{"a", 1}}, 42),
        Resp::json({{"a", 1}}, 1000),
    };
    for (auto& r : refused) {
        auto a = into_http(r);
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, "");
        // The fixed headers stay, and the content type goes with the body.
        EXPECT_EQ(a.headers.size(), 5u);
        EXPECT_EQ(a.header("x-evil"), nullptr);
    }
    EXPECT_EQ(into_http(Resp::file("x", "text/plain;\tq=1", "a", false)).status, 200);  // a tab is allowed
}

TEST(HttpAnswer, OwnerAndTookHeaders) {
    auto r = into_http(Resp::json(nullptr));
    // The owner value is form-encoded: @ becomes %40, | becomes %7C, and a blank becomes a plus
    // sign.
    set_owner(r, "ann.lee@x.com|personal");
    EXPECT_EQ(*r.header("x-tidepost-owner"), "ann.lee%40x.com%7Cpersonal");
    set_owner(r, "a b@x|4c5d");
    EXPECT_EQ(*r.header("x-tidepost-owner"), "a+b%40x%7C4c5d");
    // No owner gives an empty header, not a missing one.
    set_owner(r, std::nullopt);
    EXPECT_EQ(*r.header("x-tidepost-owner"), "");
    set_took(r, 12);
    // 2 to the power 70 does not fit in 64 bits, so the number has to be printed from the full
    // 128-bit value.
    set_took(r, static_cast<unsigned __int128>(1) << 70);
    EXPECT_EQ(*r.header("x-tidepost-took"), "1180591620717411303424");
    int owners = 0, tooks = 0;
    // Three set_owner and two set_took calls must leave one header each, as a later call replaces
    // the earlier value.
    for (auto& [k, v] : r.headers) owners += k == "x-tidepost-owner", tooks += k == "x-tidepost-took";
    EXPECT_EQ(owners, 1);
    EXPECT_EQ(tooks, 1);
}

TEST(HttpAnswer, InternalErrorsCarryTheirCauses) {
    // The message joins the two texts with a colon and a blank; the number 5 does not show in it.
    tidepost::core::db::Error e{"读取邮件失败", "database is locked", 5};
    auto a = ApiError::from_db(e);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.message, "读取邮件失败: database is locked");
    EXPECT_FALSE(a.code);
}
