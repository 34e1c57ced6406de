// The page's text semantics: its trim, Number(), UTF-16 cut, message choice
// and label-key lists; and reading a time-zone name.
#include "core/page_text.hpp"
#include "core/time_zone.hpp"
#include "core/util.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tidepost::core {
namespace {

using nlohmann::json;
using page_text::js_number;

TEST(PageText, TheTwoTrims) {
    // util::trim takes Unicode white space; the page's trim also the byte order mark.
    struct Case {
        // One input with the expected result of each trim, so a row shows at once where the two
        // differ.
        std::string in, util, js;
    };
    // In the first row util::trim removes the outer U+3000 and stops at the byte order mark, while
    // js_trim goes on through both. White space inside the text is never touched.
    const Case cases[] = {
        {"\u3000\uFEFFword\uFEFF\u3000", "\uFEFFword\uFEFF", "word"},
        {"\u200Bword\u200B", "\u200Bword\u200B", "\u200Bword\u200B"},  // zero width space is no white space
        {"word\u0085", "word", "word"},
        {"\u00A0 \t\r\nword x\u2028", "word x", "word x"},
        {"\uFEFF\u3000", "\uFEFF", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::trim(c.in), c.util) << c.in;
        EXPECT_EQ(page_text::js_trim(c.in), c.js) << c.in;
    }
    // A named string, because the returned view points into it and must not outlive it.
    const std::string text = " x ";
    auto view = page_text::js_trim(text);
    // The view starts one byte in, past the leading blank, which proves that nothing was copied.
    EXPECT_EQ(view.data(), text.data() + 1) << "a view into the input";
}

TEST(PageText, NumberOfAText) {
    const double inf = std::numeric_limits<double>::infinity();
    // Blank text counts as 0, not as an error. A value too large for a double becomes infinity
    // with its sign.
    const std::pair<std::string, double> cases[] = {
        {" 42 ", 42},       {"4.5e1", 45},     {".5", 0.5},         {"5.", 5},         {"+5", 5},
        {"", 0},            {"   ", 0},        {"1e400", inf},      {"-1e400", -inf},  {"Infinity", inf},
        {"+Infinity", inf}, {"-Infinity", -inf}, {"\u3000\uFEFF7\u0085", 7}, {"1E3", 1000}, {"00012", 12},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(js_number(std::string_view(in)), out) << in;
    // The whole trimmed text must be a number: a trailing unit, a second point, an exponent
    // without digits or a radix prefix gives NaN. Infinity is matched with exact case. NaN equals
    // nothing, itself included, hence isnan in place of a comparison.
    for (std::string in : {".", "+", "-", "1.2.3", "1-2", "1e", "e5", "infinity", "INFINITY", "0x10", "0o17", "0b101",
                           "1 000", "12px", "\u200B1"})
        EXPECT_TRUE(std::isnan(js_number(std::string_view(in)))) << in;

    const auto tiny = js_number(std::string_view("1e-400"));
    EXPECT_EQ(tiny, 0);
    // 0 and -0 compare equal, so only signbit can tell that underflow kept the sign of the text.
    EXPECT_FALSE(std::signbit(tiny));
    for (std::string in : {"-0", "-1e-400", "-0.0e5"}) {
        const auto zero = js_number(std::string_view(in));
        EXPECT_EQ(zero, 0) << in;
        EXPECT_TRUE(std::signbit(zero)) << in;
    }
}

TEST(PageText, NumberOfOtherValues) {
    // An array of one element is read through that element's text: [" 7"] gives 7 and [null] reads
    // as blank, so 0. The large integer is 2^53 + 1, which a double cannot hold; it rounds to
    // 2^53.
    const std::pair<json, double> cases[] = {
        {nullptr, 0}, {false, 0}, {true, 1}, {json::array(), 0}, {json::array({" 7"}), 7}, {json::array({nullptr}), 0},
        {json::array({2.5}), 2.5}, {json(9007199254740993ULL), 9007199254740992.0}, {-3, -3},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(js_number(in), out) << in.dump();
    // true alone is 1, but inside an array it turns into the word "true", which is no number.
    for (const json& in : {json::array({true}), json::array({json::array({5})}), json::array({1, 2}), json::object(),
                           json::array({json::object()})})
        EXPECT_TRUE(std::isnan(js_number(in))) << in.dump();
}

TEST(PageText, Utf16SliceTextAndLabelKeys) {
    std::string chinese;
    // Each of these characters is one UTF-16 unit but three bytes, so a cut that counted bytes
    // would fail the next check.
    for (int i = 0; i < 81; ++i) chinese += "中";
    EXPECT_EQ(util::char_length(page_text::slice_utf16(chinese, 80)), 80u);
    // The emoji takes two UTF-16 units. A limit of 1 falls between them, so the character is
    // dropped whole and the result is shorter than the limit.
    EXPECT_EQ(page_text::slice_utf16("😀a", 1), "");
    EXPECT_EQ(page_text::slice_utf16("😀a", 2), "😀");
    EXPECT_EQ(page_text::slice_utf16("😀a", 3), "😀a");
    EXPECT_EQ(page_text::slice_utf16("abc", 0), "");

    EXPECT_EQ(page_text::text("en", "中", "en"), "en");
    // Only the exact text "en" selects English; every other value tried, the empty one and en-US
    // included, falls back to Chinese.
    for (std::string lang : {"EN", "zh", "", "en-US"}) EXPECT_EQ(page_text::text(lang, "中", "en"), "中") << lang;

    // Non-empty strings are kept in order, with duplicates and leading blanks untouched; the empty
    // string, the number and the null are skipped. Input that is not an array gives an empty list.
    EXPECT_EQ(page_text::label_keys_of(json::array({"a", "", 3, nullptr, "a", " b"})), (std::vector<std::string>{"a", "a", " b"}));
    EXPECT_TRUE(page_text::label_keys_of(json::object({{"a", "b"}})).empty());
    EXPECT_TRUE(page_text::label_keys_of(json()).empty());
    EXPECT_TRUE(page_text::label_keys_of("a").empty());
}

TEST(TimeZone, ExactThenAsciiCaseThenNothing) {
    // Turns a failed lookup into "-", so that hits and misses can be compared as plain text.
    auto name = [](std::string_view text) -> std::string {
        auto z = time_zone::parse_time_zone(text);
        return z ? std::string(z->name()) : "-";
    };
    EXPECT_EQ(name("Asia/Shanghai"), "Asia/Shanghai");
    // The name returned is the database's own spelling, not the one typed.
    EXPECT_EQ(name("asia/shanghai"), "Asia/Shanghai");
    EXPECT_EQ(name("AMERICA/NEW_YORK"), "America/New_York");
    // Checks only that UTC is found, since the database may report it under another name.
    EXPECT_NE(name("UTC"), "-");
    // Nothing is trimmed or repaired, so a single leading blank is enough to miss.
    for (std::string bad : {"Asia/Shang hai", " Asia/Shanghai", "", "Mars/Base", "asia/shanghai\u0130"}) EXPECT_EQ(name(bad), "-") << bad;
}

}  // namespace
}  // namespace tidepost::core
