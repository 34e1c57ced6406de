// Semantic versions: what reads as one, and their order.
#include "core/semver.hpp"

#include <gtest/gtest.h>

using namespace tidepost;

TEST(Semver, ReadsOnlyWellFormedVersions) {
    // A hyphen may stand inside a pre-release identifier, as in alpha-1, and a lone 0 is a valid
    // numeric one.
    for (auto good : {"0.1.9", "1.2.3-beta.1+abc", "10.20.30", "1.0.0-alpha-1", "1.0.0+build.7", "1.0.0-0.3.7"})
        EXPECT_TRUE(core::semver::parse(good)) << good;
    // Leading zeros are refused in the core and in numeric pre-release identifiers, as are empty
    // identifiers, a v prefix and surrounding blanks.
    for (auto bad : {"1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "", "v1.2.3", "1.2.3-01", "1.2.3-a..b", "1.2.3-ä",
                     "1.2.3.4", " 1.2.3"})
        EXPECT_FALSE(core::semver::parse(bad)) << bad;
}

TEST(Semver, OrdersByPrecedence) {
    // each version orders strictly before the next one
    const char* order[] = {"0.1.8",          "0.1.9",          "0.1.10",      "0.2.0",          "1.0.0-alpha",
                           "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",   "1.0.0-beta.11",
                           "1.0.0-rc.1",     "1.0.0",          "2.0.0",       "10.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        // Numeric parts compare as numbers, so 0.1.9 comes before 0.1.10 and beta.2 before
        // beta.11, where text order would reverse both. A pre-release comes before its release.
        auto a = core::semver::parse(order[i]), b = core::semver::parse(order[i + 1]);
        ASSERT_TRUE(a && b) << order[i] << " " << order[i + 1];
        EXPECT_LT(core::semver::compare(*a, *b), 0) << order[i] << " < " << order[i + 1];
        // The swapped call must give the opposite sign, which a comparison that is wrong in one
        // direction would miss.
        EXPECT_GT(core::semver::compare(*b, *a), 0) << order[i + 1] << " > " << order[i];
    }
    // build metadata does not order
    EXPECT_EQ(core::semver::compare(*core::semver::parse("1.0.0+a"), *core::semver::parse("1.0.0+b")), 0);
}
