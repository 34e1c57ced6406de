// The main window's focus hook: the flag the watcher reads, and the message
// it hands on when the window gains the focus.
#include "feed/changes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tidepost::feed::changes {
namespace {

TEST(FocusHook, RecordsTheFlagAndTellsTheWatcherOnGain) {
    // before any watcher listens, the flag is kept and nothing is sent
    set_focus_sender({});
    window_focused(false);
    EXPECT_FALSE(FOCUSED.load());
    window_focused(true);
    EXPECT_TRUE(FOCUSED.load());

    std::vector<events::Msg> sent;
    set_focus_sender([&](events::Msg m) {
        sent.push_back(std::move(m));
        return true;
    });
    window_focused(false);
    EXPECT_FALSE(FOCUSED.load());
    EXPECT_TRUE(sent.empty());
    window_focused(true);
    EXPECT_TRUE(FOCUSED.load());
    EXPECT_EQ(sent, (std::vector<events::Msg>{{events::Msg::Kind::Focused, {}}}));

    // a watcher that has ended is not an error
    set_focus_sender([](events::Msg) { return false; });
    window_focused(true);
    EXPECT_TRUE(FOCUSED.load());
    set_focus_sender({});
}

}  // namespace
}  // namespace tidepost::feed::changes
