// The change stream's reading, piece by piece: the server-sent-event lines,
// the judging of the stream's answer, the back-off between attempts and the
// reading of one change.
#include "feed/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidepost::feed::events {
namespace {

using namespace std::chrono_literals;

// What one pass over a stream gave: the events in the order they were delivered and, where the
// reader refused, its error text. Both can be filled, since events completed before a failure stay
// delivered.
struct Read {
    std::vector<std::string> events;
    std::optional<std::string> failure;
};

// Reads `stream` whole, or one byte at a time (lines and characters then
// arrive in pieces).
Read read_all(const std::string& stream, bool bytewise) {
    // One reader serves the whole stream, because it carries the unfinished line and event from
    // one feed to the next. A new reader for each byte would lose them.
    Reader reader;
    Read out;
    // Returning true asks the reader to go on; false would make feed fail, as FailureTexts shows.
    auto on_event = [&](std::string data) {
        out.events.push_back(std::move(data));
        return true;
    };
    if (!bytewise) {
        if (auto r = reader.feed(stream, on_event); !r) out.failure = r.error();
        return out;
    }
    for (char c : stream) {
        // The view covers a loop variable and is good just for this call, so the reader has to
        // keep its own copy of a partial line.
        if (auto r = reader.feed(std::string_view(&c, 1), on_event); !r) {
            out.failure = r.error();
            break;
        }
    }
    return out;
}

// Each stream is read whole and byte by byte with the same expectation, so the result must not
// depend on where the input is cut.
TEST(EventReader, Lines) {
    // "data:" takes 5 bytes of a line, so substr(5) makes a line of exactly kMaxLine bytes, which
    // passes, and substr(4) one byte more, which fails. The two half-size lines each fit, but
    // joined they hold 2 * 524288 bytes plus the newline between them, 1048577, so the joined data
    // is limited as well.
    const std::string mib(kMaxLine, 'x');
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> events;
        bool fails = false;
    };
    const std::vector<Case> cases = {
        {"json data", "data: {\"entity\":\"works\"}\n\n", {"{\"entity\":\"works\"}"}},
        {"no blank after the colon", "data:x\n\n", {"x"}},
        {"one blank removed", "data: x\n\n", {"x"}},
        {"second blank kept", "data:  x\n\n", {" x"}},
        {"field name alone", "data\n\n", {""}},
        {"lines joined", "data: a\ndata: b\n\n", {"a\nb"}},
        {"no data, no event", "event: works\n\n", {}},
        {"comments", ": keep-alive\n\n:data: x\n\n", {}},
        {"other fields ignored, names exact", "id: 7\nretry: 10\nDATA: y\ndata: x\n\n", {"x"}},
        {"carriage returns", "data: a\r\n\r\ndata: b\r\r\n\r\n", {"a", "b"}},
        {"lone carriage return is no line end", "data: a\rb\n\n", {"a\rb"}},
        {"two events", "data: 1\n\ndata: 2\n\n", {"1", "2"}},
        {"unfinished event dropped", "data: 1\n\ndata: 2\n", {"1"}},
        {"Chinese text", "data: 工作提醒\n\n", {"工作提醒"}},
        {"a line of 1 MiB", "data:" + mib.substr(5) + "\n\n", {mib.substr(5)}},
        {"a line of 1 MiB + 1", "data:" + mib.substr(4) + "\n\n", {}, true},
        {"a line of 1 MiB + 1 without its end", "data:" + mib, {}, true},
        {"data over 1 MiB in two lines", "data:" + mib.substr(kMaxLine / 2) + "\ndata:" + mib.substr(kMaxLine / 2) + "\n\n", {}, true},
        {"bytes that are not UTF-8", "data: 1\n\ndata: \xff\xfe\n\ndata: 3\n\n", {"1"}, true},
        {"a cut UTF-8 sequence", "data: \xe5\xb7\n\n", {}, true},
    };
    for (const auto& c : cases) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
            auto got = read_all(c.stream, bytewise);
            EXPECT_EQ(got.events, c.events);
            // Just the presence of a failure is compared here; FailureTexts checks the wording.
            EXPECT_EQ(got.failure.has_value(), c.fails);
        }
    }
}

// Covers the three ways a read ends early. In the last the stream itself is valid: the callback's
// false alone stops the reading, and it comes back as an error too.
TEST(EventReader, FailureTexts) {
    EXPECT_EQ(read_all("data: \xff\n\n", false).failure, "事件流含有不是 UTF-8 的字节");
    EXPECT_EQ(read_all("data:" + std::string(kMaxLine, 'x') + "\n", false).failure, "事件流的一行超过 1048576 字节");
    Reader reader;
    auto refused = reader.feed("data: x\n\n", [](std::string) { return false; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "已退出");
}

// The judging has two steps: opens_stream looks at status and content type, and the body is used
// for the refusal text once the stream is refused. The type is matched in lower case as written,
// with parameters allowed after it.
TEST(StreamAnswer, Judging) {
    struct Case {
        std::uint16_t status;
        std::optional<std::string> content_type;
        std::string body;
        std::optional<std::string> failure;  // none: the stream is open
    };
    // The leading blank tells the two texts apart: at status 200 the body is quoted as it came,
    // blank included, while other statuses trim it, as "  denied \n" shows.
    const std::string long_body = " " + std::string(300, 'y');
    // Each of these characters takes 3 bytes, so 200 of them are 600 bytes. The cut therefore
    // counts characters; a cut at byte 200 would fall inside the 67th.
    std::string chinese;
    for (int i = 0; i < 300; ++i) chinese += "字";
    std::string chinese_200;
    for (int i = 0; i < 200; ++i) chinese_200 += "字";
    const std::vector<Case> cases = {
        {200, "text/event-stream", "", std::nullopt},
        {200, "text/event-stream; charset=utf-8", "", std::nullopt},
        {200, "TEXT/EVENT-STREAM", "<html>x</html>", "不是事件流：<html>x</html>"},
        {200, "Text/Event-Stream; charset=UTF-8", "", "不是事件流："},
        {200, std::nullopt, "data: x", "不是事件流：data: x"},
        {200, "application/json", long_body, "不是事件流：" + long_body.substr(0, 200)},
        {200, "text/event-stream; charset=\xc3\xbc", "", "不是事件流："},
        {200, "text/event-stream\x01", "", "不是事件流："},
        {200, "\ttext/event-stream", "", "不是事件流："},
        {401, "text/plain", "  denied \n", "HTTP 401：denied"},
        {401, "text/event-stream", "", "HTTP 401"},
        {204, std::nullopt, "", "HTTP 204"},
        {500, "text/plain", chinese, "HTTP 500：" + chinese_200},
        {502, "text/html", "\xff\xfe bad", "HTTP 502"},
        {301, std::nullopt, "moved", "HTTP 301：moved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.content_type.value_or("(none)"));
        std::optional<std::string> got;
        if (!opens_stream(c.status, c.content_type)) got = refusal(c.status, c.body);
        EXPECT_EQ(got, c.failure);
    }
}

// The wait doubles from 2 seconds and stops at 60, so 32 is followed by 60 and not 64. A stream
// that lived 60 seconds or longer puts the next wait back to 2.
TEST(Backoff, Sequences) {
    using Step = std::chrono::seconds;  // > 0: an attempt that lived so long; 0: a token failure
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::int64_t> waits;
    };
    const std::vector<Case> cases = {
        {"short-lived streams", std::vector<Step>(8, 10s), {2, 4, 8, 16, 32, 60, 60, 60}},
        {"a 90-second stream after the delay reached 60",
         {10s, 10s, 10s, 10s, 10s, 10s, 90s, 10s},
         {2, 4, 8, 16, 32, 60, 2, 4}},
        {"59 seconds is short, 60 starts again", {10s, 10s, 59s, 60s}, {2, 4, 8, 2}},
        {"token failures share the delay", {0s, 10s, 0s, 10s}, {2, 4, 8, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The delay is carried from step to step, so every case needs a new object to start at 2.
        Backoff backoff;
        std::vector<std::int64_t> waits;
        for (auto step : c.steps)
            waits.push_back((step == 0s ? backoff.after_token_failure() : backoff.after_attempt(step)).count());
        EXPECT_EQ(waits, c.waits);
    }
}

TEST(ChangeEvent, Reading) {
    auto full = read_change(
        R"({"entity":"notifications","op":"INSERT","id":"n1","team_id":"t1","kind":"work_reminder","unread":true,"x":1})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->entity, "notifications");
    EXPECT_EQ(full->op, "INSERT");
    EXPECT_EQ(full->id, "n1");
    EXPECT_EQ(full->team_id, "t1");
    EXPECT_EQ(full->kind, "work_reminder");
    EXPECT_TRUE(full->unread);

    // A field of the wrong type reads as its empty value and does not refuse the change: the
    // string "true" leaves unread false.
    auto odd = read_change(R"({"entity":5,"op":null,"team_id":["t"],"unread":"true"})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->entity, "");
    EXPECT_EQ(odd->op, "");
    EXPECT_EQ(odd->team_id, "");
    EXPECT_FALSE(odd->unread);

    // This text is well-formed JSON, so its refusal comes from the 200 nested arrays alone. The
    // others are no object at the top, a cut object, and text after the object.
    std::string deep = R"({"entity":"works","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    for (const std::string& refused : {std::string("[]"), std::string("\"works\""), std::string("{"), deep,
                                       std::string("{\"entity\":\"works\"} x")}) {
        SCOPED_TRACE(refused.substr(0, 40));
        EXPECT_FALSE(read_change(refused));
    }
}

}  // namespace
}  // namespace tidepost::feed::events
