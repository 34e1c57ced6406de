// The desktop bridge of the loopback server: commands as POST requests and
// the page's events as a server-sent event stream.
#include "desktop/platform/headless/shell.hpp"

#include "desktop/commands.hpp"
#include "desktop/lib.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace tidepost;

TEST(HeadlessBridge, CommandsAndEvents) {
    desktop::lib::build_context();
    auto shell = std::make_shared<desktop::platform::headless::Shell>(std::vector<std::string>{"tidepost"}, 0);
    core::platform::Handlers h;
    h.command = [shell](core::platform::CommandCall c) { return desktop::commands::handle(shell, std::move(c)); };
    std::thread loop([&] { shell->run(h); });
    shell->sync();
    int port = std::stoi(shell->base_url().substr(17));
    httplib::Client c("127.0.0.1", port);

    auto ok = c.Post("/__desktop/command/update_status", "", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(nlohmann::json::parse(ok->body)["configured"], false);
    auto bad = c.Post("/__desktop/command/open_external", R"({"url":"mailto:a@b.c"})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, "只能打开网页链接");
    auto junk = c.Post("/__desktop/command/update_status", "{", "application/json");
    ASSERT_TRUE(junk);
    EXPECT_EQ(junk->status, 400);
    // Another site's page may not call.
    auto foreign = c.Post("/__desktop/command/update_status", {{"Origin", "https://evil.example"}}, "{}",
                          "application/json");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);

    // Events: one message per event, named, with the JSON payload.
    std::promise<std::string> got;
    std::thread reader([&] {
        httplib::Client sse("127.0.0.1", port);
        std::string buf;
        bool done = false;
        sse.Get("/__desktop/events", [&](const char* data, size_t n) {
            buf.append(data, n);
            if (!done && buf.find("\n\n", buf.find("event: tidepost:navigate")) != std::string::npos) {
                done = true;
                got.set_value(buf);
                return false;
            }
            return true;
        });
        if (!done) got.set_value(buf);
    });
    auto f = got.get_future();
    // Until the stream is open an event may go nowhere; send until it arrives.
    for (int i = 0; i < 100 && f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
        ASSERT_TRUE(shell->emit("tidepost:navigate", {{"path", "/works?work=1"}}));
    auto text = f.get();
    EXPECT_NE(text.find("event: tidepost:navigate\ndata: {\"path\":\"/works?work=1\"}\n\n"), std::string::npos) << text;
    reader.join();
    shell->quit(0);
    loop.join();
}

// Desktop notifications as the headless shell shows them (the body as a
// server reading markup gets it) and the controls that let a test act as
// the person at the desktop: click a notification, give or take the focus.
TEST(HeadlessBridge, NotificationsClicksAndFocus) {
    auto shell = std::make_shared<desktop::platform::headless::Shell>(std::vector<std::string>{"tidepost"}, 0);
    std::vector<core::platform::WindowEvent> events;
    core::platform::Handlers h;
    h.window_event = [&](core::platform::WindowEvent e) { events.push_back(e); };
    std::thread loop([&] { shell->run(h); });
    shell->sync();
    int clicked = 0;
    ASSERT_TRUE(shell->notify({"提醒", "<img src=x onerror=alert(1)>", [&] { ++clicked; }}));
    ASSERT_TRUE(shell->notify({"无点击", "", {}}));
    ASSERT_EQ(shell->notifications().size(), 2u);
    EXPECT_EQ(shell->notifications()[0].body, "&lt;img src=x onerror=alert(1)&gt;");

    httplib::Client c("127.0.0.1", std::stoi(shell->base_url().substr(17)));
    auto state = c.Get("/__desktop/state");
    ASSERT_TRUE(state);
    auto s = nlohmann::json::parse(state->body);
    EXPECT_EQ(s["notifications"][0], (nlohmann::json{{"title", "提醒"}, {"body", "&lt;img src=x onerror=alert(1)&gt;"}}));
    EXPECT_EQ(s["visible"], false);

    auto click = c.Post("/__desktop/notifications/0/click", "", "application/json");
    ASSERT_TRUE(click);
    EXPECT_EQ(click->status, 200);
    auto none = c.Post("/__desktop/notifications/2/click", "", "application/json");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);
    EXPECT_TRUE(shell->click_notification(1));  // a notification without a click: nothing runs
    auto lose = c.Post("/__desktop/focus", R"({"focused": false})", "application/json");
    ASSERT_TRUE(lose);
    EXPECT_EQ(lose->status, 200);
    auto junk = c.Post("/__desktop/focus", R"({"focused": "no"})", "application/json");
    ASSERT_TRUE(junk);
    EXPECT_EQ(junk->status, 400);
    shell->set_focus(true);
    auto foreign = c.Post("/__desktop/notifications/0/click", {{"Origin", "https://evil.example"}}, "", "application/json");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    shell->sync();
    EXPECT_EQ(clicked, 1);
    EXPECT_EQ(events, (std::vector<core::platform::WindowEvent>{core::platform::WindowEvent::focus_lost,
                                                                core::platform::WindowEvent::focus_gained}));
    shell->quit(0);
    loop.join();
}
