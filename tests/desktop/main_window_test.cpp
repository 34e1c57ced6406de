// The new-window rule and the navigation rule of the main window.
#include "desktop/main_window.hpp"

#include "desktop/lib.hpp"
#include "desktop/platform/headless/shell.hpp"

#include <gtest/gtest.h>

using namespace tidepost;
using desktop::main_window::Decision;
using desktop::main_window::Navigation;

// What value holds depends on the kind: path, query and fragment for in_page, the whole address
// for browser, the scheme as written for refuse.
TEST(MainWindow, NewWindowRequests) {
    const std::string page = "tidepost-app://localhost/inbox";
    struct Case {
        std::string requested;
        std::optional<std::string> current;
        Decision::Kind kind;
        std::string value;
    } cases[] = {
        {"tidepost-app://localhost/works?work=w1#top", page, Decision::Kind::in_page, "/works?work=w1#top"},
        {"tidepost-app://localhost/inbox?", page, Decision::Kind::in_page, "/inbox?"},
        {"http://example.com/a", std::string("http://example.com:80/x"), Decision::Kind::in_page, "/a"},
        {"http://example.com:8080/a", std::string("http://example.com/x"), Decision::Kind::browser,
         "http://example.com:8080/a"},
        {"https://example.com/pay", page, Decision::Kind::browser, "https://example.com/pay"},
        {"HTTPS://example.com/", page, Decision::Kind::refuse, "HTTPS"},
        {"mailto:someone@example.com", page, Decision::Kind::refuse, "mailto"},
        {"javascript:alert(1)", page, Decision::Kind::refuse, "javascript"},
        {"https://example.com/", std::nullopt, Decision::Kind::browser, "https://example.com/"},
    };
    for (auto& c : cases) {
        auto d = desktop::main_window::route(c.requested, c.current);
        EXPECT_EQ(d.kind, c.kind) << c.requested;
        EXPECT_EQ(d.value, c.value) << c.requested;
    }
}

TEST(MainWindow, OnlyTheProgramsOwnPageRunsInTheWindow) {
    const std::string origin = "tidepost-app://localhost";
    // The outcome turns on the address, then on main_frame or user_link. A data: page is allowed
    // in a frame but refused as the main page; a web address goes to the browser only for a
    // followed link, in either kind of frame. Other schemes, another host under the program's
    // scheme and unparsable text are refused even when a link was followed.
    struct Case {
        std::string url;
        bool main_frame, user_link;
        Navigation expect;
    } cases[] = {
        {"tidepost-app://localhost/index.html", true, false, Navigation::allow},
        {"tidepost-app://localhost/inbox?x=1", true, true, Navigation::allow},
        {"about:blank", false, false, Navigation::allow},
        {"about:srcdoc", false, false, Navigation::allow},
        {"blob:tidepost-app://localhost/0d6c", false, false, Navigation::allow},
        {"data:text/html,<p>x</p>", false, false, Navigation::allow},
        {"data:text/html,<p>x</p>", true, false, Navigation::refuse},
        // Remote pages never load in the window: a followed link goes to
        // the browser, a redirect or script navigation is refused.
        {"https://evil.example/", true, true, Navigation::browser},
        {"https://evil.example/", true, false, Navigation::refuse},
        {"http://evil.example/frame", false, false, Navigation::refuse},
        {"http://evil.example/frame", false, true, Navigation::browser},
        {"quillhub://localhost/api/me/profile", true, true, Navigation::refuse},
        {"file:///etc/passwd", true, true, Navigation::refuse},
        {"tidepost-app://other/index.html", true, false, Navigation::refuse},
        {"not a url", true, true, Navigation::refuse},
    };
    for (auto& c : cases)
        EXPECT_EQ(desktop::main_window::navigation(c.url, origin, c.main_frame, c.user_link), c.expect) << c.url;
}

TEST(MainWindow, NewWindowRuleActsOnTheShell) {
    auto shell = std::make_shared<desktop::platform::headless::Shell>(std::vector<std::string>{"tidepost"});
    // The page address supplies the origin the requests are compared with: the first shares it and
    // becomes an in-page event, the second opens in the browser.
    shell->set_page_url("http://127.0.0.1:4000/inbox");
    desktop::main_window::on_new_window(shell, "http://127.0.0.1:4000/works?work=a1");
    desktop::main_window::on_new_window(shell, "https://docs.example/guide");
    desktop::main_window::on_new_window(shell, "mailto:a@b.c");
    auto r = shell->records();
    // Three requests leave two records, since the refused mailto address makes no call on the
    // shell.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].call, "emit");
    EXPECT_EQ(r[0].detail, R"(tidepost:navigate {"path":"/works?work=a1"})");
    EXPECT_EQ(r[1].call, "open_url");
    EXPECT_EQ(r[1].detail, "https://docs.example/guide");
}

TEST(MainWindow, ShowBeforeTheWindowExistsDoesNothing) {
    auto shell = std::make_shared<desktop::platform::headless::Shell>(std::vector<std::string>{"tidepost"});
    // The shell's loop needs a thread of its own, as run holds its caller until quit. The checks
    // below are EXPECT, not ASSERT: returning early would destroy a thread that was never joined,
    // which ends the whole test process.
    std::thread loop([&] { shell->run({}); });
    desktop::main_window::show(shell);
    shell->sync();
    EXPECT_TRUE(shell->records().empty());
    // Creation is posted to the loop ahead of the second show, so that show finds a window. The
    // sync after it comes before visible() is read.
    shell->post_main([&] { (void)shell->window_create({}); });
    desktop::main_window::show(shell);
    shell->sync();
    EXPECT_TRUE(shell->visible());
    // The quit has to precede the join, or the join would wait for a loop that never ends.
    shell->quit(0);
    loop.join();
}
