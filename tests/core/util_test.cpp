// The shared helpers at their edges: escaping twice, JSON columns of every
// kind, the identifier and timestamp forms, RFC 3339 parsing and the UTF-8 /
// UTF-16 measures that must never cut inside a character.
#include "core/util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>

namespace tidepost {
namespace {

using nlohmann::json;

TEST(Util, EscapeHtml) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain 文本", "plain 文本"},
        {"&lt;", "&amp;lt;"},
        {R"(<a href="x" title='y'>&</a>)", "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(core::util::escape_html(in), out) << in;
}

TEST(Util, JsonColumn) {
    const json fallback = json::array();
    const std::pair<std::optional<std::string>, json> cases[] = {
        {std::nullopt, fallback},
        {"null", json(nullptr)},
        {"[1", fallback},
        {"", fallback},
        {"42", json(42)},
        {R"({"a":[true]})", json{{"a", {true}}}},
        {"\"text\"", json("text")},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(core::util::json_column(in, fallback), out) << in.value_or("NULL");
}

// The integer reader behind stored numbers: whole numbers that fit 64 bits
// signed, whichever way the parser kept them; nothing else.
TEST(Util, JsonInt64) {
    const std::pair<json, std::optional<std::int64_t>> cases[] = {
        {json(-5), -5},
        {json(0u), 0},
        {json::parse("9223372036854775807"), INT64_MAX},
        {json::parse("-9223372036854775808"), INT64_MIN},
        {json::parse("9223372036854775808"), std::nullopt},
        {json(1.0), std::nullopt},
        {json("1"), std::nullopt},
        {json(nullptr), std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(core::util::json_int64(in), out) << in.dump();
}

TEST(Util, AsciiCase) {
    EXPECT_EQ(core::util::ascii_lower("HTTPS://Ex.COM/Ä"), "https://ex.com/Ä");
    EXPECT_TRUE(core::util::ascii_iequal("Content-Type", "content-TYPE"));
    EXPECT_FALSE(core::util::ascii_iequal("Ä", "ä"));
    EXPECT_FALSE(core::util::ascii_iequal("abc", "abcd"));
}

TEST(Util, NewIdIsARandomVersionFourUuid) {
    std::set<std::string> seen;
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 200; ++i) {
        auto id = core::util::new_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Util, TimestampsHaveMillisecondsAndZ) {
    using namespace std::chrono;
    const std::pair<system_clock::time_point, std::string> cases[] = {
        {sys_days(2024y / May / 1) + 8h + 30min + 5s, "2024-05-01T08:30:05.000Z"},
        {sys_days(2024y / May / 1) + 8h + 30min + 5s + 999999us, "2024-05-01T08:30:05.999Z"},
        {system_clock::time_point{} - 1ms, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(core::util::iso_millis(t), text);
    EXPECT_TRUE(std::regex_match(core::util::now_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST(Util, ParseRfc3339) {
    using namespace std::chrono;
    const auto base = sys_days(2024y / May / 1) + 8h + 30min + 5s;
    const std::pair<std::string, std::optional<system_clock::time_point>> cases[] = {
        {"2024-05-01T08:30:05Z", base},
        {"2024-05-01t08:30:05.25z", base + 250ms},
        {"2024-05-01 10:30:05+02:00", base},
        {"2024-05-01T07:00:05-01:30", base},
        {"2024-05-01T08:30:05", std::nullopt},
        {"2024-05-01T08:30:05.Z", std::nullopt},
        {"2024-02-30T08:30:05Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T08:30:05+0200", std::nullopt},
        {"2024-05-01T08:30:05Z trailing", std::nullopt},
        {"not a date", std::nullopt},
        // beyond the clock's nanosecond range: its last or first instant, never wrapped round
        {"2999-01-01T00:00:00Z", system_clock::time_point::max()},
        {"9999-12-31T23:59:59.999Z", system_clock::time_point::max()},
        {"1500-01-01T00:00:00Z", system_clock::time_point::min()},
        {"2262-04-11T23:47:15Z", sys_days(2262y / April / 11) + 23h + 47min + 15s},
        {"1677-09-21T00:12:45Z", sys_days(1677y / September / 21) + 12min + 45s},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(core::util::parse_rfc3339(in), out) << in;
}

TEST(Util, Utf16MeasuresNeverCutACharacter) {
    const std::string text = "a中😀b";  // 1 + 1 + 2 + 1 UTF-16 units; 1 + 3 + 4 + 1 bytes
    EXPECT_EQ(core::util::utf16_length(text), 5u);
    const std::pair<std::size_t, std::string> prefixes[] = {
        {0, ""}, {1, "a"}, {2, "a中"}, {3, "a中"}, {4, "a中😀"}, {9, text},
    };
    for (const auto& [units, out] : prefixes) EXPECT_EQ(core::util::utf16_prefix(text, units), out) << units;
    const std::pair<std::size_t, std::string> byte_prefixes[] = {
        {0, ""}, {1, "a"}, {3, "a"}, {4, "a中"}, {7, "a中"}, {8, "a中😀"}, {100, text},
    };
    for (const auto& [bytes, out] : byte_prefixes) EXPECT_EQ(core::util::utf8_prefix(text, bytes), out) << bytes;
}

TEST(Util, Utf8LossyAndHex) {
    EXPECT_EQ(core::util::utf8_lossy("ok 中"), "ok 中");
    // One replacement per byte that does not start a whole character.
    EXPECT_EQ(core::util::utf8_lossy("a\xff" "b\xe4\xb8"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(core::util::utf16_length("\xe4\xb8" "x"), 3u);
    EXPECT_EQ(core::util::utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "a surrogate is not UTF-8";
    EXPECT_EQ(core::util::hex(std::string("\x00\x7f\xff", 3)), "007fff");
}

// Each sequence is judged alone and after 0 to 16 ASCII bytes, so it falls
// at every place of the eight-byte steps, with ASCII after it too.
TEST(Util, Utf8ValidJudgesEveryPlaceAlike) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {std::string("a\0b", 3), true},
        {"\x7f", true},
        {"\xc2\x80", true},                  // U+0080, the first of two bytes
        {"\xdf\xbf", true},                  // U+07FF
        {"\xe0\xa0\x80", true},              // U+0800
        {"\xef\xbf\xbf", true},              // U+FFFF
        {"\xf0\x90\x80\x80", true},          // U+10000
        {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF, the last code point
        {"中文😀", true},
        {"\xc0\x80", false},                 // overlong NUL
        {"\xc1\xbf", false},                 // overlong two bytes
        {"\xe0\x9f\xbf", false},             // overlong three bytes
        {"\xf0\x8f\xbf\xbf", false},         // overlong four bytes
        {"\xed\xa0\x80", false},             // high surrogate
        {"\xed\xbf\xbf", false},             // low surrogate
        {"\xf4\x90\x80\x80", false},         // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\x80", false},                     // a continuation byte alone
        {"\xe4\xb8", false},                 // cut short
        {"\xf0\x9f\x98", false},
        {"\xe4" "a" "\xb8", false},          // broken by ASCII
        {"\xc2\xc2\x80", false},
    };
    for (const auto& [bytes, valid] : cases) {
        for (std::size_t lead = 0; lead <= 16; ++lead) {
            for (std::string tail : {"", "bcdefghijk"}) {
                auto text = std::string(lead, 'a') + bytes + tail;
                EXPECT_EQ(core::util::utf8_valid(text), valid) << core::util::hex(bytes) << " after " << lead;
            }
        }
    }
}

TEST(Util, FullLowerCaseAndCharacterCounts) {
    const std::pair<std::string, std::string> lowered[] = {
        {"ΟΔΟΣ", "οδος"},          // capital sigma ending a word: final sigma
        {"ΣΑ", "σα"},              // not at the end: the plain one
        {"İ", "i\xCC\x87"},        // one character becomes two
        {"ＡＢＣ", "ａｂｃ"},      // full-width letters stay full-width
        {"Straße", "straße"},
    };
    for (const auto& [in, out] : lowered) EXPECT_EQ(core::util::lower_full(in), out) << in;
    EXPECT_EQ(core::util::to_lower("ΟΔΟΣ"), "οδοσ") << "the one-at-a-time mapping knows no word end";
    EXPECT_EQ(core::util::char_length(""), 0u);
    EXPECT_EQ(core::util::char_length("a中😀"), 3u);
    EXPECT_EQ(core::util::char_length("\xe4\xb8" "x"), 3u) << "each stray byte counts one";
}

TEST(Util, UuidForm) {
    const std::pair<std::string, bool> cases[] = {
        {"4c5d6e7f-0000-4000-8000-0123456789ab", true},
        {"4C5D6E7F-0000-4000-8000-0123456789AB", true},
        {"4c5d6e7f000040008000 0123456789ab", false},
        {"4c5d6e7f0000400080000123456789ab", false},  // 32 bare digits
        {"4c5d6e7f-0000-4000-8000-0123456789ag", false},
        {"4c5d6e7f-0000-4000-8000-0123456789a", false},
        {"batch-state", false},
    };
    for (const auto& [text, uuid] : cases) EXPECT_EQ(core::util::is_uuid(text), uuid) << text;
}

}  // namespace
}  // namespace tidepost
