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
