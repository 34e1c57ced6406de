// The tray: its texts, the unread count on its three displays, the
// language switch and the menu.
#include "core/unread.hpp"
#include "desktop/tray.hpp"

#include "desktop/lib.hpp"
#include "desktop/platform/headless/shell.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tidepost;

namespace {

// Runs a headless shell on a second thread, while the test body posts work to it, syncs and then
// reads what the shell shows.
class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        desktop::lib::build_context();
        // The tray's state belongs to the process, not to the shell, so it is cleared before and
        // after each test; otherwise a language or count would carry over.
        desktop::tray::reset_for_tests();
        shell = std::make_shared<desktop::platform::headless::Shell>(std::vector<std::string>{"tidepost"});
        loop = std::thread([this] { shell->run({}); });
    }
    void TearDown() override {
        // The loop must be told to quit before the join, which would otherwise wait forever. The
        // reset comes last, when the loop thread is gone.
        shell->quit(0);
        loop.join();
        desktop::tray::reset_for_tests();
    }
    void install(bool with_window = true) {
        // Installation runs on the loop's thread. A failed ASSERT_TRUE in here leaves only the
        // lambda: the failure is recorded, but the test body goes on.
        shell->post_main([this, with_window] {
            if (with_window) (void)shell->window_create({});
            ASSERT_TRUE(desktop::tray::install(shell));
        });
        shell->sync();
    }
    std::shared_ptr<desktop::platform::headless::Shell> shell;
    std::thread loop;
};

}  // namespace

TEST(TrayTexts, HoverAndShortTexts) {
    EXPECT_EQ(desktop::tray::tooltip_text("", 0), "Tide Mail");
    EXPECT_EQ(desktop::tray::tooltip_text("en", 0), "Tide Post");
    EXPECT_EQ(desktop::tray::tooltip_text("zh", 7), "Tide Mail · 7 条未读");
    EXPECT_EQ(desktop::tray::tooltip_text("en", 250), "Tide Post · 250 unread");
    // Only the exact tag "en" selects English here; "en-US" gets the same texts as "zh" and the
    // empty language.
    EXPECT_EQ(desktop::tray::tooltip_text("en-US", 1), "Tide Mail · 1 条未读");
    // Zero gives no text at all, not "0". 99 is the last count written out, and from 100 on the
    // text stays "99+".
    EXPECT_EQ(desktop::tray::badge_text(0), std::nullopt);
    EXPECT_EQ(desktop::tray::badge_text(7), "7");
    EXPECT_EQ(desktop::tray::badge_text(99), "99");
    EXPECT_EQ(desktop::tray::badge_text(100), "99+");
    EXPECT_EQ(desktop::tray::badge_text(250), "99+");
}

TEST_F(Tray, CountShownOnAllThreeDisplays) {
    core::unread::set(250);  // before installation: kept, not shown
    shell->sync();
    EXPECT_TRUE(shell->records().empty());
    install();
    EXPECT_EQ(shell->tray_tooltip(), "Tide Mail · 250 条未读");
    EXPECT_EQ(shell->tray_title(), "99+");
    EXPECT_EQ(shell->badge(), "99+");

    core::unread::set(0);
    shell->sync();
    EXPECT_EQ(shell->tray_tooltip(), "Tide Mail");
    EXPECT_EQ(shell->tray_title(), std::nullopt);
    EXPECT_EQ(shell->badge(), std::nullopt);

    // The same count again changes nothing.
    shell->take_records();
    core::unread::set(0);
    shell->sync();
    // The log was emptied just before the repeated set(0), so a record found here could only come
    // from that call.
    EXPECT_TRUE(shell->take_records().empty());
}

TEST_F(Tray, NoBadgeWithoutTheWindow) {
    install(false);
    core::unread::set(3);
    shell->sync();
    EXPECT_EQ(shell->tray_title(), "3");
    EXPECT_EQ(shell->badge(), std::nullopt);
    // The count is taken as shown even though there was no window to carry a badge.
    EXPECT_EQ(desktop::tray::SHOWN.load(), 3u);
}

TEST_F(Tray, LanguageSwitch) {
    desktop::tray::set_lang("en");  // before installation: nothing, not even the language
    EXPECT_EQ(desktop::tray::lang(), "");
    install();
    EXPECT_EQ(shell->tray_items().at("open"), "打开Tide Mail");
    EXPECT_EQ(shell->tray_tooltip(), "Tide Mail");

    desktop::tray::set_lang("en");  // count still unknown: the product name
    shell->sync();
    EXPECT_EQ(shell->tray_items(),
              (std::map<std::string, std::string>{{"open", "Open Tide Post"}, {"works", "To-do works"}, {"quit", "Quit"}}));
    EXPECT_EQ(shell->tray_tooltip(), "Tide Post");

    core::unread::set(7);
    shell->sync();
    EXPECT_EQ(shell->tray_tooltip(), "Tide Post · 7 unread");
    // No new count is set after this switch: the tooltip is rebuilt from the 7 already known.
    desktop::tray::set_lang("zh");
    shell->sync();
    EXPECT_EQ(shell->tray_tooltip(), "Tide Mail · 7 条未读");
    EXPECT_EQ(shell->tray_items().at("works"), "待办工作");
}

TEST_F(Tray, MenuEntries) {
    install();
    shell->click_tray("works");
    shell->sync();
    bool navigated = false;
    // Installation and the click may leave other records too, so the whole log is searched for the
    // event.
    for (auto& r : shell->records())
        navigated = navigated || (r.call == "emit" && r.detail == R"(tidepost:navigate {"path":"/works"})");
    EXPECT_TRUE(navigated);
    EXPECT_TRUE(shell->visible());
}

// Counts written from several threads: the displays end with the count
// written last, never with an older one.
TEST_F(Tray, DisplaysEndWithTheNewestCount) {
    install();
    for (int round = 0; round < 50; ++round) {
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([t, round] { core::unread::set(static_cast<std::uint64_t>(round * 10 + t + 1)); });
        for (auto& w : writers) w.join();
        // The writers finish in no fixed order, but all are joined first, so this count is surely
        // the newest. Round 9 writes 91 to 94 in the threads and then 99, shown as "99".
        core::unread::set(static_cast<std::uint64_t>(round * 10 + 9));
        shell->sync();
        ASSERT_EQ(shell->tray_title(), round * 10 + 9 >= 100 ? "99+" : std::to_string(round * 10 + 9));
        // From round 10 on the title can't tell an old count from the new one, as 101 and 109 both
        // read "99+". The uncapped number in SHOWN still can.
        ASSERT_EQ(desktop::tray::SHOWN.load(), static_cast<std::uint64_t>(round * 10 + 9));
    }
}
