// Cleaning received mail HTML for display, the visible-content test and the
// plain-text normaliser.
#include "core/util.hpp"
#include "mail/wire/css.hpp"
#include "mail/wire/html.hpp"
#include "mail/wire/html_profile.hpp"
#include "mail/wire/html_tree.hpp"
#include "support/api_state.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <gumbo.h>
#include <pthread.h>

#include <cctype>
#include <functional>
#include <vector>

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

// A numeric character reference past the last code point comes out of the
// HTML parser as bytes that are no UTF-8; the cleaned HTML stays valid.
TEST(DisplayHtml, CharacterReferencesPastTheLastCodePointGiveValidUtf8) {
    for (const char* html : {"<p>big &#5555555555555555555; number, long enough text</p>",
                             "<a title=\"&#5555555555555555555;\" href=\"https://a.example/\">long enough link text</a>"}) {
        SCOPED_TRACE(html);
        auto out = sanitize_email_html(html, {});
        ASSERT_TRUE(out);
        EXPECT_TRUE(core::util::utf8_valid(*out)) << *out;
    }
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


// ---------------------------------------------------------------------------
// Hostile HTML: known mutation tricks and CSS that leaks what the reader
// sees. The output is read again by an HTML5 parser and must hold nothing
// that runs or fetches.

namespace hostile {

std::string lowered(std::string_view s) {
    std::string out;
    for (char c : s)
        if (static_cast<unsigned char>(c) > 0x20) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// What in `css` would fetch from elsewhere (the image proxy and inline data
// are local).
void check_css(std::string_view raw, std::vector<std::string>& problems) {
    // CSS escapes read first ("\\72 " is "r"), as a browser reads them.
    std::string css;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            css += raw[i];
            continue;
        }
        std::size_t j = i + 1;
        unsigned v = 0;
        while (j < raw.size() && j < i + 7 && std::isxdigit(static_cast<unsigned char>(raw[j])))
            v = v * 16 + static_cast<unsigned>(std::stoi(std::string(1, raw[j++]), nullptr, 16));
        if (j == i + 1) {
            css += raw[++i];
            continue;
        }
        css += v < 0x80 ? static_cast<char>(v) : '?';
        if (j < raw.size() && raw[j] == ' ') ++j;
        i = j - 1;
    }
    const auto l = lowered(css);
    if (l.find("@import") != std::string::npos) problems.push_back("@import in " + std::string(raw));
    if (l.find("image-set") != std::string::npos) problems.push_back("image-set in " + std::string(raw));
    for (auto at = l.find("url("); at != std::string::npos; at = l.find("url(", at + 4)) {
        auto arg = l.substr(at + 4);
        if (!arg.empty() && (arg[0] == '"' || arg[0] == '\'')) arg.erase(0, 1);
        if (!arg.starts_with("tidepost-img:") && !arg.starts_with("data:image/")) problems.push_back("remote url in " + std::string(raw));
    }
}

void check(const GumboNode* n, std::vector<std::string>& problems) {
    if (n->type != GUMBO_NODE_ELEMENT) return;
    const auto& e = n->v.element;
    const std::string name = e.tag == GUMBO_TAG_UNKNOWN ? "?" : gumbo_normalized_tagname(e.tag);
    for (const char* bad : {"script", "iframe", "object", "embed", "base", "link", "meta", "frame", "svg", "math", "form"})
        if (name == bad) problems.push_back("element " + name);
    for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        const auto attr = lowered(a->name);
        const auto value = lowered(a->value);
        if (attr.starts_with("on")) problems.push_back("handler " + attr);
        if (value.starts_with("javascript:") || value.starts_with("vbscript:")) problems.push_back("script URL in " + attr);
        if (attr == "srcdoc" || attr == "srcset" || attr == "background" || attr == "formaction") problems.push_back("attribute " + attr);
        if ((attr == "src" || attr == "href" || attr == "poster" || attr == "data") && name != "a" &&
            !(value.starts_with("tidepost-img:") || value.starts_with("data:image/")))
            problems.push_back("remote " + attr + " " + value);
        if (attr == "style") check_css(a->value, problems);
    }
    if (name == "style")
        for (unsigned i = 0; i < e.children.length; ++i) {
            const auto* c = static_cast<const GumboNode*>(e.children.data[i]);
            if (c->type == GUMBO_NODE_TEXT) check_css(c->v.text.text, problems);
        }
    for (unsigned i = 0; i < e.children.length; ++i) check(static_cast<const GumboNode*>(e.children.data[i]), problems);
}

// The problems of the cleaned `html`, read again as a page would read it.
std::vector<std::string> problems_of(const std::string& html) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_BODY;
    GumboOutput* doc = gumbo_parse_with_options(&options, html.data(), html.size());
    std::vector<std::string> problems;
    const auto& kids = doc->root->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) check(static_cast<const GumboNode*>(kids.data[i]), problems);
    gumbo_destroy_output(&options, doc);
    return problems;
}

}  // namespace hostile

TEST(HostileHtml, NothingThatRunsOrFetchesSurvives) {
    const std::string text = "<p>Some words so the mail shows.</p>";
    const char* inputs[] = {
        // Text of a foreign style block written raw would become markup.
        "<svg><style>&lt;/style&gt;&lt;img src=x onerror=alert(1)&gt;</style></svg>",
        "<math><style>&lt;/style&gt;&lt;script&gt;alert(1)&lt;/script&gt;</style></math>",
        "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
        "<math><mtext><table><mglyph><style><!--</style><img title=\"--&gt;&lt;/mglyph&gt;&lt;img src=1 onerror=alert(1)&gt;\">",
        "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>",
        "<svg><foreignobject><p>x</p><style>&lt;img src=x onerror=alert(2)&gt;</style></foreignobject></svg>",
        "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
        "<xmp><img src=x onerror=alert(1)></xmp>",
        "<textarea><img src=x onerror=alert(1)></textarea>",
        "<img src=x onerror=alert(1)><body onload=alert(1)>",
        "<a href=\"&#106;avascript:alert(1)\">x</a><a href=\" java\tscript:alert(1)\">y</a>",
        "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>",
        "<math href=\"javascript:alert(1)\">x</math>",
        "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe><object data=\"https://evil.test/o\"></object>",
        "<table background=\"https://evil.test/t\"><tr><td>x</td></tr></table>",
        // CSS that loads from elsewhere.
        "<div style=\"background:url(https://evil.test/leak?a)\">x</div>",
        "<div style=\"background:url( 'http://evil.test/leak?b' )\">x</div>",
        "<p style=\"background-image: u\\72l(https://evil.test/c)\">x</p>",
        "<p style=\"background-image: \\75 \\72 \\6c (https://evil.test/c2)\">x</p>",
        "<style>@import url(https://evil.test/a.css);p{color:red}</style>",
        "<style>@\\69mport 'https://evil.test/b.css';</style>",
        "<style>input[value^=a]{background:url(//evil.test/a)}</style>",
        "<style>@font-face{font-family:x;src:url(https://evil.test/f.woff)}</style>",
        "<div style=\"background: image-set('https://evil.test/d' 1x)\">x</div>",
        "<div style=\"background: -webkit-image-set(url(https://evil.test/e) 1x)\">x</div>",
        "<style>p{background:url(javascript:alert(1))}</style>",
        "<style>a{}</style ><style>b{background:url(\"https://evil.test/g\")}</style>",
        "<style>p{content:'</style><img src=x onerror=alert(3)>'}</style>",
        // Any newline ends a CSS string, a form feed as well:
        // the rule after it is live.
        "<style>p{content:\"x\f}q{background:url(http://evil.test/ff)}\"}</style>",
        "<div style=\"content:'x\f;background:url(http://evil.test/ff2)'\">x</div>",
        // An at-rule name in any case or spelling is the rule it names.
        "<style>@IMPORT 'https://evil.test/i1.css';</style>",
        "<style>@Import url(https://evil.test/i2.css);p{color:red}</style>",
        "<style>@\\49 MPORT 'https://evil.test/i3.css';</style>",
        // "</style@" does not end the block, and what the clean-up leaves of
        // it must not end it either.
        "<style>p{color:red}</style@import x;><img src=x onerror=alert(4)></style>",
        // An angle bracket inside url( ends nothing.
        "<p style=\"background:url(https://evil.test/a</p><img src=x onerror=alert(5)>)\">x</p>",
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        const auto out = sanitize_email_html(text + input, {});
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(hostile::problems_of(*out), std::vector<std::string>{}) << *out;
    }
    // Remote CSS images go through the image proxy, as remote images do.
    EXPECT_EQ(shown(text + "<p style=\"background:url(https://x.test/a.png) no-repeat\">y</p>"),
              text + "<p style=\"background:url(&quot;tidepost-img://localhost/?u=https%3A%2F%2Fx.test%2Fa.png&quot;) "
                     "no-repeat\">y</p>");
    EXPECT_EQ(shown(text + "<style>p{color:red;background:url(data:image/png;base64,AA==)}</style>"),
              text + "<style>p{color:red;background:url(\"data:image/png;base64,AA==\")}</style>");
    // An angle bracket in an address is written as a CSS escape.
    EXPECT_EQ(shown(text + "<style>p{background:url(data:image/png,a<b)}</style>"),
              text + "<style>p{background:url(\"data:image/png,a\\3c b\")}</style>");
}

// The CSS clean-up alone, one pass: what the HTML clean-up's second pass
// would mend must already be right in the first.
TEST(CssClean, RemovedRulesKeepTheirNeighboursApartAndAddressesStayInert) {
    const std::pair<const char*, const char*> cases[] = {
        // the @import rule in any case or spelling
        {"@IMPORT 'https://evil.test/a.css';p{color:red}", " p{color:red}"},
        {"@Import url(https://evil.test/b.css);", " "},
        {"@\\69mport 'https://evil.test/c.css';", " "},
        {"@\\49 MPORT 'https://evil.test/d.css';", " "},
        // a removed rule or comment leaves a blank, two after a hex escape
        // (which takes one blank as its end)
        {"background:u@import x;rl(https://evil.test/t)", "background:u rl(https://evil.test/t)"},
        {"background:u/**/rl(https://evil.test/t)", "background:u rl(https://evil.test/t)"},
        {"background:\\75@import x;rl(https://evil.test/t)", "background:\\75  rl(https://evil.test/t)"},
        {"background:\\75/**/rl(https://evil.test/t)", "background:\\75  rl(https://evil.test/t)"},
        {"background:\\\\75/**/rl(x)", "background:\\\\75 rl(x)"},
        // an angle bracket in an address is written as an escape
        {"background:url(data:image/png,a<b)", "background:url(\"data:image/png,a\\3c b\")"},
        {"background:url('data:image/png,</style><img src=x onerror=alert(1)>')",
         "background:url(\"data:image/png,\\3c /style>\\3c img src=x onerror=alert(1)>\")"},
    };
    for (const auto& [input, output] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(css::clean(input), output);
        EXPECT_EQ(css::clean(output), output);
    }
    // A style block whose text ends the block once cleaned keeps it as text.
    const std::string text = "<p>Some words so the mail shows.</p>";
    EXPECT_EQ(shown(text + "<style>p{color:red}</style@import x;><img src=x onerror=alert(4)></style>"),
              text + "<style>p{color:red}<\\/style ><img src=x onerror=alert(4)></style>");
}

// HTML bombs: deep nesting, closed or not, is cut at a depth, and every
// walk works without recursion, on a thread with a small stack.
TEST(HostileHtml, DeepNestingIsCutAndWalkedWithoutRecursion) {
    auto on_small_stack = [](const std::function<void()>& f) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t t;
        auto* arg = new std::function<void()>(f);
        ASSERT_EQ(pthread_create(&t, &attr, [](void* p) -> void* {
                      auto* fn = static_cast<std::function<void()>*>(p);
                      (*fn)();
                      delete fn;
                      return nullptr;
                  }, arg), 0);
        pthread_join(t, nullptr);
        pthread_attr_destroy(&attr);
    };
    std::string unclosed;
    for (int i = 0; i < 20'000; ++i) unclosed += "<div>";
    unclosed += "deepest words here";
    std::string closed;
    for (int i = 0; i < 50'000; ++i) closed += "<div>";
    closed += "deepest words here";
    for (int i = 0; i < 50'000; ++i) closed += "</div>";
    for (const auto* html : {&unclosed, &closed}) {
        std::optional<std::string> out;
        on_small_stack([&] { out = sanitize_email_html(*html, {}); });
        ASSERT_TRUE(out.has_value());
        EXPECT_NE(out->find("deepest words here"), std::string::npos);
        std::size_t divs = 0;
        for (auto at = out->find("<div>"); at != std::string::npos; at = out->find("<div>", at + 1)) ++divs;
        EXPECT_LE(divs, static_cast<std::size_t>(kMaxDepth));
    }
}

// Tags with 20,000 attributes (the parser's time grows with the square of
// one tag's attributes): each keeps its first kMaxAttributes, the cut is
// logged, and the text around them stays. (The time of 600,000 in one tag
// is in bench/parse.cpp.)
TEST(HostileHtml, ManyAttributesAreCutAndTheTextKept) {
    testsupport::log_text();
    auto attributes = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
        return out;
    };
    const std::string many = attributes(20'000);
    struct Case {
        const char* name;
        std::string html;
        std::size_t cut;
    };
    const Case cases[] = {
        {"a start tag", "<p>words before</p><div" + many + ">words inside</div><p>words after</p>", 20'000 - kMaxAttributes},
        {"an end tag", "<p>words before</p><div>words inside</div" + many + "><p>words after</p>", 20'000 - kMaxAttributes},
        {"a style element", "<p>words before</p><style" + many + ">p{color:red}</style><div>words inside</div><p>words after</p>",
         20'000 - kMaxAttributes},
        {"just within the bound", "<p>words before</p><div" + attributes(kMaxAttributes) + ">words inside</div><p>words after</p>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto log_before = testsupport::log_text().size();
        Tree tree(c.html, true);
        std::size_t most = 0;
        std::string text;
        Visitor v;
        v.enter = [&](const GumboNode* n) {
            if (n->type != GUMBO_NODE_ELEMENT) return true;
            most = std::max<std::size_t>(most, n->v.element.attributes.length);
            return n->v.element.tag != GUMBO_TAG_STYLE;
        };
        v.text = [&](const GumboNode* n) { text += n->v.text.text; };
        walk(tree.top(), v);
        EXPECT_LE(most, kMaxAttributes);
        EXPECT_EQ(text, "words beforewords insidewords after");
        const auto logged = testsupport::log_text().substr(log_before);
        if (c.cut > 0)
            EXPECT_NE(logged.find(fmt::format("[HTML] 有元素的属性太多：去掉了 {} 个属性", c.cut)), std::string::npos) << logged;
        else
            EXPECT_EQ(logged.find("[HTML]"), std::string::npos) << logged;
    }
    // the kept attributes are the first ones, the tag still ends where it did
    const auto out = shown("<p>words before</p><p title=\"t\"" + many + ">words after</p>");
    EXPECT_TRUE(out.starts_with("<p>words before</p><p title=\"t\">words after</p>")) << out.substr(0, 200);
}

// A parse still running at its thread's deadline stops with ParseTimeout,
// leaving nothing behind; one without a deadline (or after it is lifted)
// runs to its end.
TEST(HostileHtml, AParsePastItsDeadlineStops) {
    std::string html;
    for (int i = 0; i < 2'000; ++i) html += "<p>paragraph " + std::to_string(i) + "</p>";
    {
        ParseDeadline passed(std::chrono::steady_clock::now() - std::chrono::seconds(1));
        EXPECT_THROW(Tree(html, false), ParseTimeout);
        EXPECT_THROW(sanitize_email_html(html, {}), ParseTimeout);
        {
            ParseDeadline later(std::chrono::steady_clock::now() + std::chrono::hours(1));
            EXPECT_THROW(Tree(html, false), ParseTimeout) << "an inner, later deadline does not lift the outer one";
        }
    }
    EXPECT_TRUE(sanitize_email_html(html, {}).has_value());
}


// ---------------------------------------------------------------------------
// The profiles side by side: each row's output, and the output cleaned
// again by the same profile gives itself back.

namespace profiles {

enum class Use { Display, Outgoing, RichText };

std::string cleaned(Use use, std::string_view input) {
    const std::map<std::string, std::string> sources = {{"logo.part1", "data:image/png;base64,AA=="}};
    switch (use) {
        case Use::Display: return clean(email_builder(false, true, sources), input);
        case Use::Outgoing: return clean(email_builder(true, false, sources), input);
        case Use::RichText: return clean_rich_text(input);
    }
    return {};
}

struct Row {
    Use use;
    std::string input;
    std::string output;
};

const char* name(Use u) { return u == Use::Display ? "display" : u == Use::Outgoing ? "outgoing" : "rich text"; }

TEST(HtmlProfiles, CleanAsTheTableSaysAndCleaningAgainChangesNothing) {
    const std::string link = R"( target="_blank" rel="noopener noreferrer")";
    std::vector<Row> rows = {
        {Use::Display, R"(<img src="CID:<Logo.Part1>">)", R"(<img src="data:image/png;base64,AA==">)"},
        {Use::Outgoing, R"(<img src="CID:<Logo.Part1>">)", R"(<img src="cid:logo.part1">)"},
        {Use::Outgoing, R"(<img src="cid:other">)", "<img>"},
        {Use::Display, R"(<img src="http://x.test/a.png">)", R"(<img src="tidepost-img://localhost/?u=http%3A%2F%2Fx.test%2Fa.png">)"},
        {Use::Display, "<img src=\"ht\ttp://x.test/a.png\">", R"(<img src="tidepost-img://localhost/?u=http%3A%2F%2Fx.test%2Fa.png">)"},
        {Use::Display, R"(<img src="tidepost-img://localhost/?u=http%3A%2F%2Fx.test%2F"><a href="tidepost-img://localhost/">l</a>)",
         R"(<img src="tidepost-img://localhost/?u=http%3A%2F%2Fx.test%2F"><a target="_blank" rel="noopener noreferrer">l</a>)"},
        {Use::Outgoing, R"(<img src="tidepost-img://localhost/?u=http%3A%2F%2Fx.test%2F">)", "<img>"},
        {Use::Outgoing, R"(<img src="http://x.test/a.png">)", R"(<img src="http://x.test/a.png">)"},
        {Use::Outgoing, R"(<img src="https://x.test/a.png">)", R"(<img src="https://x.test/a.png">)"},
        {Use::RichText, "<div>a<script>x()</script><style>p{}</style><table><tr><td>cell</td></tr></table><font>f</font></div>",
         "<div>acellf</div>"},
        {Use::RichText, R"(<span title="t" lang="en" style="color:red" class="c">s</span>)", R"(<span title="t" lang="en">s</span>)"},
        {Use::RichText, R"(<a href="https://x.test" hreflang="en" target="_self">l</a>)",
         R"(<a href="https://x.test" hreflang="en")" + link + ">l</a>"},
        {Use::RichText, R"(<a href="/relative">l</a>)", R"(<a href="/relative")" + link + ">l</a>"},
        {Use::Display, R"(<a href="/relative">l</a>)", "<a" + link + ">l</a>"},
        {Use::Outgoing, R"(<a href="/relative">l</a>)", "<a" + link + ">l</a>"},
        {Use::Display, R"(<a href="cid:x">l</a><a href="data:text/html,x">m</a>)", "<a" + link + ">l</a><a" + link + ">m</a>"},
        {Use::Display, "<html><head><title>Notice</title><style>p{color:red}</style></head><body><p class=\"c\" id=\"i\">x</p></body></html>",
         "<style>p{color:red}</style><p class=\"c\" id=\"i\">x</p>"},
        {Use::Outgoing, "<html><head><title>Notice</title><style>p{color:red}</style></head><body><p class=\"c\" id=\"i\" style=\"color:red\">x</p></body></html>",
         "<p style=\"color:red\">x</p>"},
        // foreign content: its style block goes whole, so the escaped tag inside never becomes one
        {Use::Display, "<svg><style>&lt;/style&gt;&lt;img src=x onerror=1&gt;</style></svg>", ""},
        {Use::Outgoing, "<svg><style>&lt;/style&gt;&lt;img src=x onerror=1&gt;</style></svg>", ""},
        {Use::RichText, "<svg><style>&lt;/style&gt;&lt;img src=x onerror=1&gt;</style></svg>", ""},
        // values with quotes, angle brackets and no-break spaces stay inside their attribute
        {Use::RichText, "<span title='a\"b<c>d\u00A0e&amp;'>x</span>", R"(<span title="a&quot;b&lt;c&gt;d&nbsp;e&amp;">x</span>)"},
        {Use::Display, "<p>a &lt;b&gt; &amp; c\u00A0d</p>", "<p>a &lt;b&gt; &amp; c&nbsp;d</p>"},
        {Use::RichText, "<p>a<o:p>office</o:p>b</p>", "<p>aofficeb</p>"},
        {Use::Display, "<p>a<o:p></o:p></p>", "<p>a</p>"},
        // a paragraph that a removed table held inside another one
        {Use::RichText, "<p>a<table><tr><td><p>b</p></td></tr></table>c</p>", "<p>a</p><p>b</p>c<p></p>"},
        {Use::RichText, "<a href=\"https://a.test\">a<table><tr><td><a href=\"https://b.test\">b</a></td></tr></table></a>",
         "<a href=\"https://a.test\"" + link + ">a</a><a href=\"https://b.test\"" + link + ">b</a>"},
    };
    // addresses that run script, spelt as a browser still reads them
    for (const char* value : {" javascript:alert(1)", "java\tscript:alert(1)", "java\nscript:alert(1)", "&#106;avascript:alert(1)",
                              "javascript&colon;alert(1)"}) {
        for (Use use : {Use::Display, Use::Outgoing, Use::RichText}) {
            rows.push_back({use, std::string("<a href=\"") + value + "\">l</a>", "<a" + link + ">l</a>"});
            if (use != Use::RichText) rows.push_back({use, std::string("<img src=\"") + value + "\">", "<img>"});
        }
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name(row.use)) + ": " + row.input);
        const auto out = cleaned(row.use, row.input);
        EXPECT_EQ(out, row.output);
        EXPECT_EQ(cleaned(row.use, out), out);
    }
}

TEST(HtmlProfiles, TemplatesKeepNothingThatRuns) {
    for (Use use : {Use::Display, Use::Outgoing, Use::RichText}) {
        SCOPED_TRACE(name(use));
        const auto out = cleaned(use, "<template><p onclick=\"x()\">t</p><script>x()</script></template><p>after</p>");
        EXPECT_EQ(out.find("script"), std::string::npos) << out;
        EXPECT_EQ(out.find("onclick"), std::string::npos) << out;
        EXPECT_NE(out.find("<p>after</p>"), std::string::npos) << out;
        EXPECT_EQ(cleaned(use, out), out);
    }
}

}  // namespace profiles

}  // namespace
}  // namespace tidepost::mail::wire::html
