// The installation's analytics state in "analytics.json": the installation
// id made once, a broken file replaced, a mailbox's first sync reported once
// (and not lost while another thread holds the state), the landing page
// kept for good.
#include "core/util.hpp"
#include "diagnostics/analytics_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace tidepost::diagnostics::analytics;
namespace ts = tidepost::testsupport;

namespace {

// A missing file reads as JSON null and malformed text as a discarded value, so neither ends the
// test with a parse exception.
nlohmann::json on_disk(const std::filesystem::path& p) {
    return nlohmann::json::parse(tidepost::core::util::read_file(p).value_or("null"), nullptr, false);
}

TEST(AnalyticsState, TheInstallationIdIsMadeOnceAndABrokenFileReplaced) {
    ts::TempDir dir{"analytics"};
    const auto file = dir.path() / "analytics.json";
    std::string id;
    {
        LocalState first(file, "com.quillhub");
        EXPECT_TRUE(first.first_launch());
        id = first.persisted().install_id;
        EXPECT_TRUE(id.starts_with("inst_")) << id;
        // The prefix "inst_" takes 5 characters, which leaves 32 for the id itself.
        EXPECT_EQ(id.size(), 37u);
        EXPECT_EQ(on_disk(file)["installId"], id);
    }
    {
        LocalState again(file, "com.quillhub");
        EXPECT_FALSE(again.first_launch());
        EXPECT_EQ(again.persisted().install_id, id);
    }
    // Each text forces a new id; the cases differ in whether "m1" survives. An empty id keeps the
    // synced set, a missing one loses it.
    struct Case {
        const char* text;
        bool keeps_synced;
    } cases[] = {
        {R"({"installId":"","syncedMailboxes":["m1"]})", true},  // an empty id keeps the rest
        {"not json", false},
        {R"({"syncedMailboxes":["m1"]})", false},  // no id
        {R"({"installId":"inst_x"})", false},      // no synced set
        {R"({"installId":"inst_x","syncedMailboxes":[1]})", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(tidepost::core::util::write_file_atomic(file, c.text));
        LocalState s(file, "other.app");
        EXPECT_TRUE(s.first_launch()) << c.text;
        // This app name gives the prefix "test-", so the check also proves that "inst_x" from the
        // file was replaced.
        EXPECT_TRUE(s.persisted().install_id.starts_with("test-")) << c.text;
        EXPECT_EQ(s.persisted().synced_mailboxes.contains("m1"), c.keeps_synced) << c.text;
        EXPECT_EQ(on_disk(file)["installId"], s.persisted().install_id) << c.text;
    }
}

TEST(AnalyticsState, AFirstSyncIsReportedOnceAndNotLostWhileTheStateIsBusy) {
    ts::TempDir dir{"analytics"};
    const auto file = dir.path() / "analytics.json";
    LocalState s(file, "TidePost");
    {
        auto held = s.try_hold();  // another thread holds the state
        ASSERT_TRUE(held);
        // Starts as true, so the false below can only come from the call. The call runs on a
        // second thread while this one holds the state, and the join would hang if it waited for
        // the holder.
        bool reported = true;
        std::thread([&] { reported = s.first_sync("m1"); }).join();
        EXPECT_FALSE(reported);
    }
    // The hold ended with the block above. The refused call must not have marked "m1" as synced,
    // or this would be false.
    EXPECT_TRUE(s.first_sync("m1"));  // the next round reports it
    EXPECT_FALSE(s.first_sync("m1"));
    EXPECT_TRUE(s.first_sync("m2"));
    EXPECT_EQ(on_disk(file)["syncedMailboxes"], (nlohmann::json{"m1", "m2"}));
    LocalState reread(file, "TidePost");
    EXPECT_FALSE(reread.first_sync("m1"));  // once per installation, across runs
}

TEST(AnalyticsState, SessionsFeaturesAndTheLandingPage) {
    ts::TempDir dir{"analytics"};
    const auto file = dir.path() / "analytics.json";
    LocalState s(file, "TidePost");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.touch(t0));
    const auto session = s.session_id();
    EXPECT_TRUE(s.first_use("search"));
    EXPECT_FALSE(s.first_use("search"));
    // A session ends after 1,800 idle seconds, so 1,799 still continues it.
    EXPECT_FALSE(s.touch(t0 + std::chrono::seconds(1799)));
    EXPECT_EQ(s.session_id(), session);
    EXPECT_FALSE(s.touch(t0 + std::chrono::seconds(1799 + 1799)));  // measured from the last touch
    // 5,398 s after the start but exactly 1,800 s after the last touch: the limit itself already
    // opens a new session.
    EXPECT_TRUE(s.touch(t0 + std::chrono::seconds(1799 + 1799 + 1800)));
    EXPECT_NE(s.session_id(), session);
    EXPECT_TRUE(s.first_use("search"));  // a new session records features again

    // Surrounding spaces are trimmed; a capital letter, a leading hyphen and empty text give no
    // slug, which value_or shows as "".
    for (auto [text, slug] : {std::pair{" spring-sale ", "spring-sale"}, {"Spring", ""}, {"-x", ""}, {"", ""}})
        EXPECT_EQ(landing_slug(text).value_or(""), slug) << text;
    EXPECT_EQ(landing_slug(std::string(64, 'a')).value_or(""), std::string(64, 'a'));
    // 64 characters is the longest slug accepted.
    EXPECT_FALSE(landing_slug(std::string(65, 'a')));
    s.remember_landing("first");
    // The first landing page wins, in memory and on disk.
    s.remember_landing("second");
    EXPECT_EQ(s.landing_page(), "first");
    EXPECT_EQ(on_disk(file)["landingPage"], "first");
}

}  // namespace
