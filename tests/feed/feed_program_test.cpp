// The change feed end to end: the headless program follows the stand-in's
// change stream; a work reminder the server adds and announces while the
// window has no focus becomes one desktop notification with its body
// escaped, whose click shows the window and hands the page the id and the
// link; a sign-out ends the stream.
#include "support/gateway_notifications.hpp"
#include "support/program_world.hpp"

#include <gtest/gtest.h>

namespace tidepost::feed::program_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

constexpr const char* kOrg = "org-f";
constexpr const char* kTeam = "9e9e9e9e-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "9e9e9e9e-0000-4000-8000-0000000000aa";

class FeedProgram : public ts::ProgramWorld {
protected:
    FeedProgram() : ProgramWorld("feed-program") {}

    static json desktop(const ts::HeadlessProgram& program) {
        auto r = program.client().Get("/__desktop/state");
        if (!r || r->status != 200) return json::object();
        return json::parse(r->body, nullptr, false);
    }
    static int post(const ts::HeadlessProgram& program, const std::string& path, const json& body) {
        auto r = program.client().Post(path, body.dump(), "application/json");
        return r ? r->status : 0;
    }
    static std::size_t count(const json& state, const std::string& call) {
        std::size_t n = 0;
        for (const auto& r : state.value("records", json::array())) n += r["call"] == call;
        return n;
    }
    static bool recorded(const json& state, const std::string& call, const std::string& detail_start = "") {
        for (const auto& r : state.value("records", json::array()))
            if (r["call"] == call && r["detail"].get<std::string>().starts_with(detail_start)) return true;
        return false;
    }
};

TEST_F(FeedProgram, AnAnnouncedReminderIsShownAndItsClickOpensIt) {
    connect({kOrg, kTeam, kMailbox, "feed-one@tidepost.test", false});
    auto program = start_signed_in();
    ASSERT_TRUE(wait_for([&] { return gw.open_streams() == 1; }, 30s));
    // the window was shown at launch and has the focus; the user turns away
    ASSERT_EQ(post(*program, "/__desktop/focus", {{"focused", false}}), 200);
    ASSERT_TRUE(wait_for([&] { return recorded(desktop(*program), "emit", "tidepost:changed"); }, 30s));

    auto id = ts::add_notification(gw, {{"profile_id", "p-sam"}, {"organization_id", kOrg}, {"team_id", kTeam},
                                        {"kind", "work_reminder"}, {"title", "跟进报价"},
                                        {"body", "<img src=x onerror=alert(1)> 明天到期"},
                                        {"link", "/dashboard?work=w-1"}});
    gw.push_event({{"entity", "notifications"}, {"op", "INSERT"}, {"id", id}, {"team_id", kTeam},
                   {"kind", "work_reminder"}, {"unread", true}});
    ASSERT_TRUE(wait_for([&] { return !desktop(*program)["notifications"].empty(); }, 30s));
    auto state = desktop(*program);
    EXPECT_EQ(state["notifications"],
              (json{{{"title", "跟进报价"}, {"body", "&lt;img src=x onerror=alert(1)&gt; 明天到期"}}}));

    const auto shows = count(state, "window_show");
    ASSERT_EQ(post(*program, "/__desktop/notifications/0/click", json::object()), 200);
    const std::string opened = "tidepost:notification-open " + json{{"id", id}, {"link", "/dashboard?work=w-1"}}.dump();
    ASSERT_TRUE(wait_for(
        [&] {
            auto now = desktop(*program);
            return recorded(now, "emit", opened) && count(now, "window_show") > shows;
        },
        30s));
    state = desktop(*program);
    EXPECT_TRUE(state["visible"]);
    EXPECT_EQ(state["notifications"].size(), 1u);
    EXPECT_EQ(post(*program, "/__desktop/notifications/5/click", json::object()), 404);

    // signing out ends the stream of that account
    auto out = program->client().Post("/api/cairn-sso/logout", "{}", "application/json");
    ASSERT_TRUE(out);
    EXPECT_TRUE(wait_for([&] { return gw.open_streams() == 0; }, 30s));
}

}  // namespace
}  // namespace tidepost::feed::program_test
