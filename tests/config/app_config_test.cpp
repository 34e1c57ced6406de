// The generated application context, the permission table and the
// embedded front end.
#include "config/app_config.hpp"

#include "config/assets.hpp"
#include "config/permissions.hpp"
#include "config/web_url.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

using namespace tidepost;

// Pins the generated values. The version appears twice, as the text 0.1.9 and as three numbers,
// and the two must be changed together.
TEST(AppConfig, ContextValues) {
    auto c = config::app_config::build();
    EXPECT_EQ(c.config.product_name, "TidePost");
    EXPECT_EQ(c.config.identifier, "TidePost");
    EXPECT_EQ(c.config.version, "0.1.9");
    EXPECT_EQ(c.package.version.major, 0u);
    EXPECT_EQ(c.package.version.minor, 1u);
    EXPECT_EQ(c.package.version.patch, 9u);
    EXPECT_EQ(c.package.package_name, "quillhub-pc");
    // the development address is taken as generated: it must be a web
    // address already in the parser's normal form
    auto dev = config::web_url::parse(c.config.dev_url);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->serialized, c.config.dev_url);
    auto w = config::app_config::window(c, "main");
    // Windows are found by their label, and an unknown label gives an empty result.
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title, "Tide Mail");
    // The window opens at its smallest width, 360, but above its smallest height.
    EXPECT_EQ(std::tie(w->width, w->height, w->min_width, w->min_height), std::tuple(360, 760, 360, 600));
    EXPECT_EQ(w->start_page, "index.html");
    EXPECT_FALSE(config::app_config::window(c, "other"));
    EXPECT_EQ(c.config.link_schemes, std::vector<std::string>{"tidepost"});
    // 32 by 32 pixels at four bytes each, 4096 bytes in all.
    EXPECT_EQ(c.window_icon_size, 32u * 32u * 4u);
    EXPECT_EQ(c.config.packaging_icons.size(), 5u);

    // The update key: 152 Base64 characters of a two-line key file.
    ASSERT_EQ(c.config.updater_pubkey.size(), 152u);
    unsigned char out[152] = {};
    // Base64 turns 4 characters into 3 bytes, so 152 become 114. EVP_DecodeBlock counts the bytes
    // that padding stands for and writes them as zeros, which is why trailing NULs are taken off
    // before the text is checked.
    int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(c.config.updater_pubkey.data()), 152);
    std::string file(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    while (!file.empty() && file.back() == '\0') file.pop_back();
    EXPECT_TRUE(file.starts_with("untrusted comment: "));
    // The comment line and the key line each end with a line feed.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
}

// A version needs three numeric parts without leading zeros, and a hyphen must be followed by
// something.
TEST(AppConfig, VersionsAndSchemes) {
    EXPECT_TRUE(config::app_config::parse_version("1.2.3-beta.1+abc"));
    for (auto bad : {"1.2", "1.2.x", "01.2.3", "1.2.3-", ""}) EXPECT_FALSE(config::app_config::parse_version(bad)) << bad;
    // Schemes are put in lower case and entries that are not text are passed over. A missing list
    // or input that is not JSON gives an empty list, not an error.
    EXPECT_EQ(config::app_config::schemes_of(R"({"desktop":{"schemes":["TidePost",1,"x"]}})"),
              (std::vector<std::string>{"tidepost", "x"}));
    EXPECT_TRUE(config::app_config::schemes_of(R"({"desktop":{}})").empty());
    EXPECT_TRUE(config::app_config::schemes_of("nonsense").empty());
}

TEST(Permissions, DefaultSetForTheMainWindowOnly) {
    auto a = config::permissions::build();
    // The group sizes below add up to 92, so a permission in any other group would break this
    // total.
    EXPECT_EQ(a.size(), 92u);
    std::pair<const char*, std::size_t> groups[] = {{"app", 8},    {"event", 4},     {"image", 5},
                                                    {"menu", 22},  {"path", 8},      {"resources", 1},
                                                    {"tray", 12},  {"webview", 4},   {"window", 28}};
    for (auto [g, n] : groups) EXPECT_EQ(a.group(g).size(), n) << g;
    // Operation, window and flag must all fit: changing just the flag or just the window turns the
    // same operation down.
    EXPECT_TRUE(a.allowed("event|listen", "main", true));
    EXPECT_FALSE(a.allowed("event|listen", "main", false));
    EXPECT_FALSE(a.allowed("event|listen", "settings", true));
    // window and webview have permitted operations, yet these are refused: permission goes by the
    // single operation, not by its group.
    for (auto op : {"window|show", "window|hide", "window|close", "window|set_size", "webview|create",
                    "opener|open_url", "updater|check", "autostart|enable", "deep-link|get_current",
                    "notification|notify", "window-state|save"})
        EXPECT_FALSE(a.allowed(op, "main", true)) << op;
}

TEST(Assets, LookupOrderAndTypes) {
    auto index = config::assets::serve("/");
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->key, "/index.html");
    EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
    EXPECT_NE(index->bytes.find("<div id=\"root\""), std::string::npos);
    // A path with no file of its own gets the index page, so the front end's own routes load, as
    // does a script name from an earlier build.
    for (auto route : {"", "/inbox", "/billing/result", "/assets/index-OLDBUILD.js"})
        EXPECT_EQ(config::assets::serve(route)->key, "/index.html") << route;
    for (auto& key : config::assets::keys()) {
        auto f = config::assets::serve(key);
        ASSERT_TRUE(f) << key;
        EXPECT_EQ(f->key, key);
        // For other extensions the expected type is taken from the answer itself, so the
        // comparison only tests these three.
        std::string expected = key.ends_with(".js")    ? "text/javascript"
                               : key.ends_with(".css") ? "text/css"
                               : key.ends_with(".png") ? "image/png"
                                                       : f->content_type;
        EXPECT_EQ(f->content_type, expected) << key;
    }
    // With no extension to go by, the type comes from the leading bytes, here the PNG signature;
    // otherwise it is the general binary type.
    EXPECT_EQ(config::assets::content_type("/logo", "\x89PNG\r\n\x1a\n...."), "image/png");
    EXPECT_EQ(config::assets::content_type("/blob", "plain"), "application/octet-stream");
}
