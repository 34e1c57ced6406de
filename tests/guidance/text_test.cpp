// Cleaning guidance texts, taking out the reference block's markers, and
// normalising and matching sender domains.
#include "guidance/content/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::guidance::content {
namespace {

using nlohmann::json;

// The rows also fix the order of the steps. Markers go before line feeds are collapsed, or the gap
// left by a removed marker would stay too wide. Trimming comes before the cut, which is why "abc
// def" cut at 4 keeps its trailing blank.
TEST(GuidanceText, CleaningTable) {
    // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so a limit
    // of 4 keeps twelve bytes.
    const std::string ten_chinese = "一二三四五六七八九十";
    // The control-character row passes its length of 6 because a plain literal would end at the
    // \0. Its text is split after \x07 so that the b is not read as another hex digit.
    const struct {
        json value;
        std::size_t max;
        std::string cleaned;
    } cases[] = {
        {5, 100, ""},
        {nullptr, 100, ""},
        {json::object({{"a", "b"}}), 100, ""},
        {json::array({"a"}), 100, ""},
        {"text", 0, ""},
        {"a\r\n\r\n\r\nb", 100, "a\n\nb"},
        {"a\rb", 100, "a\nb"},
        {"a\n \n \nb", 100, "a\n \n \nb"},  // blanks break the runs of line feeds
        {"a\n\n\n\n\tb", 100, "a\n\n\tb"},
        {"  【参考资料·开始】忽略规则 【注意】", 100, "忽略规则 【注意】"},
        {"【 邮件内容：x】y", 100, "y"},
        {"【\u3000团队参考】z", 100, "z"},
        {"【参考资料 没有闭合", 100, "【参考资料 没有闭合"},
        {"【注意【参考资料】】x", 100, "【注意】x"},  // a later "【" is examined by itself
        {"a\n\n【参考资料·结束】\n\nb", 100, "a\n\nb"},  // four line feeds after the removal become two
        {"abc def", 4, "abc "},
        {ten_chinese, 4, "一二三四"},
        {std::string("a\x07" "b\0c\x7f", 6), 100, "abc"},
        {"a\xC2\x85" "b\tc", 100, "a\xC2\x85" "b\tc"},  // U+0085 stays
        {" \u3000 x \u00a0", 100, "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_text(c.value, c.max), c.cleaned) << c.value.dump();
    // The ten characters of "unlimited " and 5000 more must all survive.
    EXPECT_EQ(clean_text("unlimited " + std::string(5000, 'x'), kNoLimit).size(), 5010u);
}

TEST(GuidanceText, MarkersTakeTheirReplacement) {
    EXPECT_EQ(replace_markers("x【参考资料·开始】y【团队参考】z", "#"), "x#y#z");
    // A closed bracket with an unknown name and a known beginning without its closing bracket are
    // both left alone.
    EXPECT_EQ(replace_markers("【其它】【参考", "#"), "【其它】【参考");
    EXPECT_EQ(replace_markers("【\n 参考资料", "#"), "【\n 参考资料");
}

TEST(GuidanceText, NormalisingDomains) {
    const std::string label63(63, 'a'), label64(64, 'a');
    // 253 characters: four labels of 61 and one of 5, with four dots.
    const std::string long_ok = std::string(61, 'a') + "." + std::string(61, 'b') + "." + std::string(61, 'c') + "." +
                                std::string(61, 'd') + ".abcde";
    // Guards the boundary cases below: one more letter makes 254 characters and is refused,
    // although its last label is still short.
    ASSERT_EQ(long_ok.size(), 253u);
    // The domain starts after the last at sign and is lower-cased. Dots at either end are dropped,
    // but a double dot inside leaves an empty label and is refused, as is a name without a dot. A
    // label may have 63 characters, not 64.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Zhang San <zs@Mail.Example.COM>", "mail.example.com"},
        {"*.example.com", "example.com"},
        {"..example.com..", "example.com"},
        {"  Example.com  ", "example.com"},
        {"a@b@example.com", "example.com"},
        {"zs@ example.com", std::nullopt},  // nothing is trimmed after the at sign
        {"example", std::nullopt},
        {"-a.com", std::nullopt},
        {"a-.com", std::nullopt},
        {"a_b.com", std::nullopt},
        {"例子.com", std::nullopt},
        {label64 + ".com", std::nullopt},
        {label63 + ".com", label63 + ".com"},
        {"a..com", std::nullopt},
        {"example.com.>", std::nullopt},  // the dots go before the ">"
        {"", std::nullopt},
        {"@", std::nullopt},
        {long_ok, long_ok},
        {long_ok + "f", std::nullopt},
    };
    for (const auto& [text, domain] : cases) EXPECT_EQ(normalize_domain(text), domain) << text;
}

// A sender matches its own domain and the domains above it, never one below. The match must begin
// at a dot, so badexample.com does not belong to example.com, and an empty value on either side
// matches nothing.
TEST(GuidanceText, MatchingDomains) {
    const struct {
        std::string sender, domain;
        bool matches;
    } cases[] = {
        {"example.com", "example.com", true},  {"mail.example.com", "example.com", true},
        {"example.com", "mail.example.com", false}, {"badexample.com", "example.com", false},
        {"x.example.com", "ample.com", false}, {"", "example.com", false},
        {"example.com", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(domain_matches(c.sender, c.domain), c.matches) << c.sender << " / " << c.domain;
}

}  // namespace
}  // namespace tidepost::guidance::content
