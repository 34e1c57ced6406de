// Deep links: the link table, the pending route, and the hand-over between
// a link that arrives and the page that collects it.
#include "desktop/deep_link.hpp"

#include "desktop/lib.hpp"
#include "desktop/platform/headless/shell.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tidepost;

namespace {

// The link state is global and the shell is new for each test. No loop runs by default: opening a
// link and reading the records work without one, and the one test that needs a loop starts it
// itself.
class DeepLink : public ::testing::Test {
protected:
    void SetUp() override {
        desktop::lib::build_context();
        desktop::deep_link::reset_for_tests();
        shell = std::make_shared<desktop::platform::headless::Shell>(std::vector<std::string>{"tidepost"});
    }
    // The paths sent as "tidepost:navigate" so far.
    std::vector<std::string> navigated() {
        // A record of an "emit" call holds the event name, a space and the JSON payload, so the
        // tests compare that whole text. Other calls made to the shell are left out.
        std::vector<std::string> out;
        for (auto& r : shell->records())
            if (r.call == "emit") out.push_back(r.detail);
        return out;
    }
    std::shared_ptr<desktop::platform::headless::Shell> shell;
};

// The longest id accepted: the table takes these 64 characters and refuses the same text with one
// more.
const std::string kId64(64, 'a');

}  // namespace

// Checks the translation alone, without a shell. The part after :// ignores letter case, the path
// does not: OPEN/mail works, open/Mail does not. A bad or missing session id falls back to
// /billing, while a bad work id gives no route at all. With two `work` values the first wins, and
// slashes at the end are dropped.
TEST_F(DeepLink, LinkTable) {
    struct Case {
        std::string link;
        std::optional<std::string> route;
    } cases[] = {
        {"tidepost://open/mail/" + kId64, "/open/mail/" + kId64},
        {"tidepost://open/mail/" + kId64 + "a", std::nullopt},
        {"tidepost://open/mail/a.b", std::nullopt},
        {"tidepost://open/mail/a%20b", std::nullopt},
        {"tidepost://open/work/W_1-x", "/open/work/W_1-x"},
        {"tidepost://OPEN/mail/m1", "/open/mail/m1"},
        {"tidepost://open/Mail/m1", std::nullopt},
        {"tidepost://open/mail", std::nullopt},
        {"tidepost://billing/result?session_id=cs_test_a1B2", "/billing/result?session_id=cs_test_a1B2"},
        {"tidepost://billing/result?session_id=pi_test_a1", "/billing"},
        {"tidepost://billing/result?session_id=cs_bad-char", "/billing"},
        {"tidepost://billing/result", "/billing"},
        {"tidepost://billing", "/billing"},
        {"tidepost://works?work=x", "/works?work=x"},
        {"tidepost://dashboard?work=x", "/works?work=x"},
        {"tidepost://works", "/works"},
        {"tidepost://works?work=a.b", std::nullopt},
        {"tidepost://works/list", std::nullopt},
        {"tidepost://works?other=1&work=w2&work=w3", "/works?work=w2"},
        {"tidepost://inbox/", "/inbox"},
        {"tidepost://inbox//", "/inbox"},
        {"tidepost://settings", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(desktop::deep_link::route_of(c.link), c.route) << c.link;
}

// The second link replaces the first, so one collection gives /open/work/w9 and the next gives
// nothing. Collecting also marks the page as ready, which changes where the following link goes.
TEST_F(DeepLink, RoutesWaitUntilThePageIsReadyAndOnlyTheLatestSurvives) {
    desktop::deep_link::open(shell, "tidepost://inbox");
    desktop::deep_link::open(shell, "tidepost://open/work/w9");
    EXPECT_TRUE(navigated().empty());
    EXPECT_EQ(desktop::deep_link::take_pending_link(), "/open/work/w9");
    EXPECT_EQ(desktop::deep_link::take_pending_link(), std::nullopt);

    // Ready: links go straight to the page.
    desktop::deep_link::open(shell, "tidepost://works?work=abc");
    EXPECT_EQ(navigated(), std::vector<std::string>{R"(tidepost:navigate {"path":"/works?work=abc"})"});

    // After the page went away they wait again.
    desktop::deep_link::shell_gone();
    desktop::deep_link::open(shell, "tidepost://inbox");
    // Still the one event from before: this link was kept for collection, not sent.
    EXPECT_EQ(navigated().size(), 1u);
    EXPECT_EQ(desktop::deep_link::take_pending_link(), "/inbox");
}

// One link has a foreign scheme, the other an unknown target. Neither leaves a route to collect
// nor sends one to the page.
TEST_F(DeepLink, ForeignAndUnknownLinksOnlyShowTheWindow) {
    desktop::deep_link::open(shell, "mailto:a@b.c");
    desktop::deep_link::open(shell, "tidepost://nothing/here");
    EXPECT_TRUE(navigated().empty());
    EXPECT_EQ(desktop::deep_link::take_pending_link(), std::nullopt);
}

TEST_F(DeepLink, LinksOfLaterLaunchesArriveAsAJsonList) {
    std::thread loop([&] { shell->run({}); });
    desktop::deep_link::install(shell);
    // Both links are opened in order, so the second is the one left pending.
    shell->deliver_links(R"(["tidepost://inbox","tidepost://open/mail/m2"])");
    shell->deliver_links("not json");
    // A single entry that is not a string discards the whole list; otherwise /works would have
    // replaced the mail route expected below.
    shell->deliver_links(R"(["tidepost://works", 5])");
    // Waits for the loop to work through the deliveries before the result is read.
    shell->sync();
    EXPECT_EQ(desktop::deep_link::take_pending_link(), "/open/mail/m2");
    shell->quit(0);
    loop.join();
}

// Uses a shell of its own, since the arguments are fixed when it is made. The program name and the
// option are passed over, and the link is pending as soon as install() returns, with no loop
// running.
TEST_F(DeepLink, LaunchArgumentsAreOpened) {
    auto launched = std::make_shared<desktop::platform::headless::Shell>(
        std::vector<std::string>{"tidepost", "--autostart", "tidepost://billing"});
    desktop::deep_link::install(launched);
    EXPECT_EQ(desktop::deep_link::take_pending_link(), "/billing");
}

// A link that arrives while the page collects the pending route is either
// collected or sent to the page, never left behind.
TEST_F(DeepLink, ALinkArrivingWhileThePageCollectsIsNeverLost) {
    // Which thread comes first varies, so the race is repeated 300 times, each with cleared link
    // state and a new shell whose records start empty.
    for (int i = 0; i < 300; ++i) {
        desktop::deep_link::reset_for_tests();
        auto s = std::make_shared<desktop::platform::headless::Shell>(std::vector<std::string>{"tidepost"});
        std::optional<std::string> taken;
        std::thread page([&] { taken = desktop::deep_link::take_pending_link(); });
        std::thread link([&] { desktop::deep_link::open(s, "tidepost://inbox"); });
        page.join();
        link.join();
        bool sent = false;
        for (auto& r : s->records()) sent = sent || r.call == "emit";
        // If the link comes first, the page collects /inbox. If the page comes first, it collects
        // nothing but is now ready, and the link is sent as an event.
        ASSERT_TRUE(taken.has_value() || sent) << "iteration " << i;
        // In either order nothing may remain pending afterwards.
        ASSERT_EQ(desktop::deep_link::take_pending_link(), std::nullopt) << "iteration " << i;
    }
}
