// Web addresses: origins and deep-link parts.
#include "config/web_url.hpp"

#include <gtest/gtest.h>

using namespace tidepost;

// An origin is the scheme, the host in lower case and the port, with 80 or 443 filled in for http
// and https. Path and query play no part.
TEST(WebUrl, Origins) {
    auto o = [](const char* s) { return config::web_url::origin(*config::web_url::parse(s)); };
    EXPECT_EQ(o("http://a.example/x"), o("http://a.example:80/y"));
    EXPECT_NE(o("http://a.example/x"), o("http://a.example:8080/x"));
    EXPECT_NE(o("http://a.example/x"), o("https://a.example/x"));
    EXPECT_EQ(o("https://A.Example/"), o("https://a.example:443"));
    EXPECT_EQ(o("tidepost-app://localhost/a"), o("tidepost-app://localhost/b?c"));
    EXPECT_NE(o("tidepost-app://localhost/a"), o("tidepost-app://other/a"));
    EXPECT_FALSE(config::web_url::parse("/relative"));
    EXPECT_FALSE(config::web_url::parse("http://"));
}

// The host keeps its capital and the empty piece between the double slashes is dropped. Pieces
// stay encoded, so x%41 is unchanged, while query_pairs decodes: the plus becomes a space and the
// three escaped bytes one character.
TEST(WebUrl, PartsOfLinks) {
    auto p = config::web_url::split("tidepost://Open//mail/x%41?a=1+2&b=%E4%B8%AD#frag");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scheme, "tidepost");
    EXPECT_EQ(p->host, "Open");
    EXPECT_EQ(p->pieces, (std::vector<std::string>{"mail", "x%41"}));
    auto q = config::web_url::query_pairs(p->query);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"a", "1 2"}));
    EXPECT_EQ(q[1].second, "中");
}
