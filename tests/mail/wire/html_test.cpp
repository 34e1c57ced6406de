// Cleaning received mail HTML for display, the visible-content test and the
// plain-text normaliser.
#include "mail/wire/html.hpp"

#include <gtest/gtest.h>

namespace tidepost::mail::wire::html {
namespace {

std::string shown(std::string_view html, const std::map<std::string, std::string>& sources = {}) {
    return sanitize_email_html(html, sources).value_or("<none>");
}

TEST(DisplayHtml, InlineImagesBecomeTheirSourcesAndHttpImagesGoThroughTheProxy) {
    const std::string pad = "<p>Enough text to be shown.</p>";
    EXPECT_EQ(shown(pad + R"(<img src="CID:<Logo.Part1>">)", {{"logo.part1", "data:image/png;base64,AA=="}}),
              pad + R"(<img src="data:image/png;base64,AA==">)");
    EXPECT_EQ(shown(pad + R"(<img src="cid:logo.part1">)"), pad + "<img>");
    EXPECT_EQ(shown(pad + R"(<img src=" http://x.test/a b.png">)"),
              pad + R"(<img src="tidepost-img://localhost/?u=http%3A%2F%2Fx.test%2Fa+b.png">)");
    EXPECT_EQ(shown(pad + R"(<img src="https://x.test/a.png">)"), pad + R"(<img src="https://x.test/a.png">)");
}

TEST(DisplayHtml, KeepsStyleBlocksAndDropsScriptsAndTitles) {
    auto out = shown("<html><head><title>Notice</title><style>p{color:red}</style></head>"
                     "<body><p class=\"c\" id=\"i\" onclick=\"x()\">Hello there, reader.</p><script>alert(1)</script>"
                     "<!-- note --></body></html>");
    EXPECT_EQ(out, "<style>p{color:red}</style><p class=\"c\" id=\"i\">Hello there, reader.</p>");
}

TEST(DisplayHtml, LinksGetTargetAndRelAndLoseUnsafeAddresses) {
    const std::string text = "Read the whole thing";
    EXPECT_EQ(shown(R"(<a href="https://x.test" target="_self" rel="opener">)" + text + "</a>"),
              R"(<a href="https://x.test" target="_blank" rel="noopener noreferrer">)" + text + "</a>");
    for (const char* href : {"cid:part", "data:text/html,hi", "/relative", "javascript:alert(1)"}) {
        SCOPED_TRACE(href);
        EXPECT_EQ(shown(std::string("<a href=\"") + href + "\">" + text + "</a>"),
                  R"(<a target="_blank" rel="noopener noreferrer">)" + text + "</a>");
    }
    EXPECT_EQ(shown(R"(<span title="Data: secret">Some more words here</span>)"), "<span>Some more words here</span>");
    EXPECT_EQ(shown("<p>a &amp; b&nbsp;c, long enough</p>"), "<p>a &amp; b&nbsp;c, long enough</p>");
}

TEST(DisplayHtml, NothingVisibleGivesNone) {
    EXPECT_EQ(shown("<p>Thanks</p>"), "<none>");
    EXPECT_EQ(shown("<p>Many thanks!</p>"), "<p>Many thanks!</p>");
    EXPECT_EQ(shown(R"(<img src="https://x.test/a.png">)"), R"(<img src="https://x.test/a.png">)");
    EXPECT_EQ(shown("<script>long long long script</script>"), "<none>");
    EXPECT_FALSE(with_visible_content("<p>&nbsp;&nbsp; a b </p>"));
}

TEST(PlainText, NormalisesForDisplay) {
    EXPECT_EQ(normalize_email_text("a&nbsp;&nbsp;b\r\n\r\n\r\n\r\nc\u200B"), "a b\n\nc");
    EXPECT_EQ(normalize_email_text("&amp;lt; x\t\ty \u00A0\rz"), "&lt; x y\nz");
    EXPECT_EQ(normalize_email_text(""), "");
}

TEST(ContentId, Normalises) {
    EXPECT_EQ(normalize_content_id(" <<Part1.ABC.Host>> "), "part1.abc.host");
    EXPECT_FALSE(normalize_content_id("<>"));
}

}  // namespace
}  // namespace tidepost::mail::wire::html
