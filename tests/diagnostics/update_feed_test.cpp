// The feed's side: the address filled in, and every manifest shape read
// into the offer for this platform, or refused.
#include "diagnostics/update_feed.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace tidepost;
namespace feed = tidepost::diagnostics::update_feed;
using nlohmann::json;

TEST(UpdateFeed, FillsTheAddress) {
    feed::Platform p{.target = "linux", .arch = "x86_64", .bundle_type = "tar"};
    // Both placeholders are replaced where they stand and the text between them stays, so linux
    // and x86_64 around the dash give linux-x86_64.json.
    EXPECT_EQ(feed::fill("https://u.example/stable/{{target}}-{{arch}}.json", p, "0.1.9"),
              "https://u.example/stable/linux-x86_64.json");
    // Braces may arrive percent-encoded, with upper or lower case hex digits, and mixed with plain
    // ones in a single address; 0.1.9, the last argument, fills current_version.
    EXPECT_EQ(feed::fill("https://u.example/%7B%7Btarget%7D%7D/%7b%7bcurrent_version%7d%7d/{{bundle_type}}", p, "0.1.9"),
              "https://u.example/linux/0.1.9/tar");
    // The value depends on the machine running the test, so only its presence is checked.
    EXPECT_FALSE(feed::this_platform().arch.empty());
}

TEST(UpdateFeed, ManifestShapes) {
    // These fields form the platform keys: linux-x86_64-tar is preferred, then linux-x86_64, then
    // the url at the manifest's top level. Entries for other platforms never count as a match.
    const feed::Platform p{.target = "linux", .arch = "x86_64", .bundle_type = "tar"};
    // Offers are judged against this by semver order: 0.2.0-beta.1 is above 0.1.9, while
    // 0.1.9-rc.1 ranks below it and gives no update.
    const auto running = *core::semver::parse("0.1.9");
    // The url doubles as a label, so the expected value shows which place in the manifest the
    // offer was read from.
    auto entry = [](const char* url) { return json{{"url", url}, {"signature", std::string("sig-") + url}}; };
    struct Case {
        const char* what;
        json manifest;
        const char* url;    // the offer's package address; "" for no update
        const char* error;  // a refusal instead
    } cases[] = {
        {"the tar entry first",
         {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", entry("plain")}, {"linux-x86_64-tar", entry("tar")}}}}, "tar", nullptr},
        {"else the platform entry", {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", entry("plain")}, {"darwin-aarch64", entry("mac")}}}},
         "plain", nullptr},
        {"else the top level", {{"version", "0.2.0"}, {"url", "top"}, {"signature", "s"}, {"platforms", {{"windows-x86_64", entry("win")}}}},
         "top", nullptr},
        {"\"name\" for the version", {{"name", "v0.2.0"}, {"url", "top"}, {"signature", "s"}}, "top", nullptr},
        {"a pre-release above the running version", {{"version", "0.2.0-beta.1"}, {"url", "top"}, {"signature", "s"}}, "top", nullptr},
        {"the same version", {{"version", "0.1.9"}, {"url", "top"}, {"signature", "s"}}, "", nullptr},
        {"a lower version", {{"version", "0.1.8"}, {"url", "top"}, {"signature", "s"}}, "", nullptr},
        {"a pre-release of the running version", {{"version", "0.1.9-rc.1"}, {"url", "top"}, {"signature", "s"}}, "", nullptr},
        {"no version", {{"url", "top"}, {"signature", "s"}}, nullptr, "升级清单里没有版本号"},
        {"a version that is none", {{"version", "latest"}, {"url", "top"}, {"signature", "s"}}, nullptr, "升级清单里的版本号 latest 不对"},
        {"no address for this platform", {{"version", "0.2.0"}, {"platforms", {{"darwin-aarch64", entry("mac")}}}}, nullptr,
         "升级清单里没有这个平台的下载地址"},
        {"no signature", {{"version", "0.2.0"}, {"url", "top"}}, nullptr, "升级清单里没有这个平台的签名"},
        {"not an object", json::array({1, 2}), nullptr, "升级清单不是 JSON 对象"},
    };
    for (const auto& c : cases) {
        auto r = feed::read_manifest(c.manifest, p, running);
        // Refusals come first because their url is null, and building a std::string from it below
        // would be undefined.
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
            continue;
        }
        // The result has two layers: the outer one fails on a refusal, the inner one is empty when
        // the manifest is valid but offers nothing newer.
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        if (std::string(c.url).empty()) {
            EXPECT_FALSE(*r) << c.what;
        } else {
            ASSERT_TRUE(*r) << c.what;
            EXPECT_EQ((*r)->url, c.url) << c.what;
        }
    }
    auto notes = feed::read_manifest({{"version", "0.2.0"}, {"notes", "  新功能\n"}, {"url", "u"}, {"signature", "s"}}, p, running);
    ASSERT_TRUE(notes && *notes);
    // Notes pass through untrimmed, with leading spaces and the final newline kept.
    EXPECT_EQ((*notes)->notes, "  新功能\n");
    EXPECT_EQ((*notes)->version, "0.2.0");
}
