// The change watcher on a clock of the test's own against the stand-in:
// the page events, desktop notifications, the tray count and the requests
// of each turn (polling and live), the team filter, the ring of handled
// reminders, the link filter, the click on a notification, and what a
// sign-out or space switch leaves unwritten.
#include "feed/watcher.hpp"

#include "core/unread.hpp"
#include "core/util.hpp"
#include "desktop/platform/headless/shell.hpp"
#include "feed/changes.hpp"
#include "mail/sync_fence.hpp"
#include "server/session.hpp"
#include "support/gateway_notifications.hpp"
#include "support/mail_space.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

namespace tidepost::feed::watcher {
namespace {

using namespace std::chrono_literals;
using events::Msg;
using nlohmann::json;
namespace ts = testsupport;

constexpr const char* kOtherTeam = "55555555-5555-4555-8555-555555555555";

// Ann signed in to a team space, a watcher whose clock, focus and desktop
// belong to the test.
class WatcherWorld : public ::testing::Test {
protected:
    ts::SignedInWorld world;
    ts::SpaceSpec space;
    Clock::time_point now = Clock::time_point{} + 1000h;
    bool focused = false;
    std::vector<std::pair<std::string, json>> emitted;
    std::vector<core::platform::Notification> shown;
    std::vector<json> clicks;
    World base;
    std::optional<Watcher> watcher;

    void SetUp() override {
        ts::sign_in_to(world, space);
        core::unread::set(12345);
        World& w = base;
        w.state = world.state.clone();
        w.now = [this] { return now; };
        w.focused = [this] { return focused; };
        w.emit = [this](const std::string& e, const json& p) -> core::platform::Status {
            emitted.emplace_back(e, p);
            return {};
        };
        w.notify = [this](const core::platform::Notification& n) -> core::platform::Status {
            shown.push_back(n);
            return {};
        };
        w.clicked = [this](const json& extras) { clicks.push_back(extras); };
        watcher.emplace(w);
    }

    // One turn at the current moment.
    void turn(std::optional<Msg> msg = std::nullopt) { watcher->turn(msg, now); }
    // Waits (the clock moves) until the watcher's deadline and takes that turn.
    void until_deadline() {
        ASSERT_TRUE(watcher->deadline());
        now = *watcher->deadline();
        turn();
    }
    static Msg event(json change) { return Msg{Msg::Kind::Event, change.dump()}; }
    static Msg msg(Msg::Kind k) { return Msg{k, {}}; }

    std::string add_reminder(json row = json::object()) {
        json r{{"profile_id", "profile-ann"}, {"organization_id", space.organization_id}, {"team_id", space.team_id},
               {"kind", "work_reminder"}, {"title", "跟进报价"}, {"body", "明天到期"}, {"link", "/dashboard?work=w1"}};
        r.update(row);
        return ts::add_notification(world.gw, std::move(r));
    }
    static json reminder_event(const std::string& id, const std::string& team) {
        return {{"entity", "notifications"}, {"op", "INSERT"}, {"id", id}, {"team_id", team},
                {"kind", "work_reminder"}, {"unread", true}};
    }
    void add_work(const std::string& id, const std::string& updated) {
        world.gw.seed("works", {json{{"id", id}, {"organization_id", space.organization_id}, {"team_id", space.team_id},
                                     {"title", "w"}, {"updated_at", updated}}});
    }
    std::vector<json> changed() {
        std::vector<json> out;
        for (auto& [e, p] : emitted)
            if (e == "tidepost:changed") out.push_back(p);
        return out;
    }
    static json areas(bool works, bool notifications, bool inbox) {
        return {{"works", works}, {"notifications", notifications}, {"inbox", inbox}};
    }
    std::size_t notification_reads() { return world.gw.log_for(world.gw.table_path("notifications")).size(); }
};

TEST_F(WatcherWorld, PollingTakesBaselinesFirstThenReportsWhatChanged) {
    add_reminder({{"title", "old"}});
    add_work("w-1", "2024-05-01T00:00:00Z");
    // the first turn at start polls: baselines, the tray count, nothing for the page
    EXPECT_EQ(watcher->deadline(), now);
    turn();
    EXPECT_TRUE(emitted.empty());
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(core::unread::UNREAD.load(), 1u);
    EXPECT_TRUE(watcher->seen().keys && watcher->seen().works);
    EXPECT_EQ(*watcher->seen().works, space.team_id + "|w-1|2024-05-01T00:00:00Z");
    EXPECT_EQ(watcher->deadline(), now + 60s);

    // nothing changed: a poll sends nothing and counts nothing
    world.gw.clear_log();
    until_deadline();
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(notification_reads(), 1u);  // the newest rows; no count

    // a new reminder and a changed work: both reported, the reminder shown
    auto id = add_reminder({{"body", "  <a href=\"https://evil.example\">点这里</a>  "}, {"link", " /dashboard?work=w2 "}});
    add_work("w-2", "2024-05-02T00:00:00Z");
    until_deadline();
    EXPECT_EQ(changed(), (std::vector<json>{areas(true, true, false)}));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "跟进报价");
    EXPECT_EQ(shown[0].body, "<a href=\"https://evil.example\">点这里</a>");  // plain text: each shell escapes it
    EXPECT_EQ(core::unread::UNREAD.load(), 2u);
    ASSERT_TRUE(shown[0].on_click);
    shown[0].on_click();
    EXPECT_EQ(clicks, (std::vector<json>{{{"notificationId", id}, {"link", "/dashboard?work=w2"}}}));

    // marked read elsewhere: its key changes, the count is read again, nothing is shown
    emitted.clear();
    world.gw.update("notifications", [&](std::vector<json>& rows) {
        for (auto& r : rows)
            if (r["id"] == id) r["read_at"] = "2024-05-03T00:00:00Z";
    });
    until_deadline();
    EXPECT_EQ(changed(), (std::vector<json>{areas(false, true, false)}));
    EXPECT_EQ(core::unread::UNREAD.load(), 1u);
    EXPECT_EQ(shown.size(), 1u);

    // focus while polling polls at once
    emitted.clear();
    now += 10s;
    add_reminder({{"title", "at focus"}});
    turn(msg(Msg::Kind::Focused));
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].title, "at focus");
    EXPECT_EQ(watcher->deadline(), now + 60s);
}

TEST_F(WatcherWorld, LiveStreamScript) {
    turn();  // the baselines of the start
    world.gw.clear_log();

    // subscribed: all three areas at once, live, no deadline, no poll
    turn(msg(Msg::Kind::Subscribed));
    EXPECT_EQ(changed(), (std::vector<json>{areas(true, true, true)}));
    EXPECT_TRUE(watcher->live());
    EXPECT_FALSE(watcher->deadline());
    EXPECT_FALSE(watcher->seen().keys);

    // two works changes 200 ms apart: one event a second after the first
    emitted.clear();
    const auto first = now;
    turn(event({{"entity", "works"}, {"op", "UPDATE"}, {"team_id", space.team_id}}));
    now += 200ms;
    turn(event({{"entity", "works"}, {"op", "UPDATE"}, {"team_id", space.team_id}}));
    EXPECT_EQ(watcher->deadline(), first + 1s);
    EXPECT_TRUE(emitted.empty());
    until_deadline();
    EXPECT_EQ(changed(), (std::vector<json>{areas(true, false, false)}));
    EXPECT_FALSE(watcher->deadline());

    // the team filter: another team's works ignored (no deadline even), the
    // active team in capitals counts, another team's inbox counts
    emitted.clear();
    std::string upper = space.team_id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        json change;
        std::optional<json> areas;  // none: ignored
    } cases[] = {
        {{{"entity", "works"}, {"team_id", kOtherTeam}}, std::nullopt},
        {{{"entity", "notifications"}, {"team_id", kOtherTeam}}, std::nullopt},
        {{{"entity", "profiles"}, {"team_id", space.team_id}}, std::nullopt},
        {{{"entity", "works"}, {"team_id", upper}}, areas(true, false, false)},
        {{{"entity", "works"}}, areas(true, false, false)},
        {{{"entity", "inbox"}, {"team_id", kOtherTeam}}, areas(false, false, true)},
        {{{"entity", "notifications"}, {"team_id", space.team_id}}, areas(false, true, false)},
    };
    for (const auto& c : cases) {
        emitted.clear();
        turn(event(c.change));
        turn(Msg{Msg::Kind::Event, "not json"});
        if (!c.areas) {
            EXPECT_FALSE(watcher->deadline()) << c.change;
            continue;
        }
        until_deadline();
        EXPECT_EQ(changed(), (std::vector<json>{*c.areas})) << c.change;
    }

    // a reminder by the stream: read by id and shown once, also when a later poll reports it
    emitted.clear();
    auto id = add_reminder();
    turn(event(reminder_event(id, space.team_id)));
    turn(event(reminder_event(id, space.team_id)));  // reported twice: read once
    world.gw.clear_log();
    until_deadline();
    EXPECT_EQ(notification_reads(), 1u);  // the read by id only: no count, no newest rows
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "跟进报价");
    EXPECT_EQ(shown[0].body, "明天到期");
    shown[0].on_click();
    EXPECT_EQ(clicks, (std::vector<json>{{{"notificationId", id}, {"link", "/dashboard?work=w1"}}}));

    // while live, ten idle minutes and a focus ask the server nothing
    world.gw.clear_log();
    now += 10min;
    turn(msg(Msg::Kind::Focused));
    EXPECT_EQ(world.gw.request_count(), 0u);

    // the stream drops: polling again, the first poll a minute later, which
    // takes baselines (Seen was emptied) and does not show the reminder again
    turn(msg(Msg::Kind::Unsubscribed));
    EXPECT_FALSE(watcher->live());
    EXPECT_EQ(watcher->deadline(), now + 60s);
    until_deadline();
    now += 60s;
    add_reminder({{"title", "后来的"}});
    turn(event(reminder_event(id, space.team_id)));  // a late event while not live
    until_deadline();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].title, "后来的");
}

TEST_F(WatcherWorld, FocusEmptyTitlesAndTheRing) {
    turn();
    turn(msg(Msg::Kind::Subscribed));
    auto deliver_ids = [&](const std::vector<std::string>& ids) {
        for (const auto& id : ids) turn(event(reminder_event(id, space.team_id)));
        until_deadline();
    };
    // while the window has the focus: handled, never shown, not even after
    focused = true;
    auto seen_focused = add_reminder();
    deliver_ids({seen_focused});
    focused = false;
    deliver_ids({seen_focused});
    // an empty title: handled, nothing shown; one already read or not a reminder: not handled
    auto untitled = add_reminder({{"title", "  "}});
    auto read = add_reminder({{"read_at", "2024-05-01T00:00:00Z"}});
    auto other_kind = add_reminder({{"kind", "mention"}});
    deliver_ids({untitled, read, other_kind});
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(watcher->ring(), (std::deque<std::string>{seen_focused, untitled}));

    // 201 reminders handled: the first of them is no longer held
    focused = true;
    std::vector<std::string> many;
    for (int i = 0; i < 199; ++i) many.push_back(add_reminder());
    deliver_ids(many);
    EXPECT_EQ(watcher->ring().size(), Watcher::kRing);
    EXPECT_EQ(watcher->ring().front(), untitled);
    EXPECT_EQ(watcher->ring().back(), many.back());
}

TEST_F(WatcherWorld, SignedOutShowsZeroAndSendsNothing) {
    world.state.session->save(std::nullopt);
    world.gw.clear_log();
    turn();
    EXPECT_EQ(core::unread::UNREAD.load(), 0u);
    core::unread::set(7);
    until_deadline();
    EXPECT_EQ(core::unread::UNREAD.load(), 0u);
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(world.gw.request_count(), 0u);
}

TEST_F(WatcherWorld, WhatWasReadBeforeASignOutOrSwitchIsNotShown) {
    turn();
    add_reminder();
    // the poll finds the reminder, then the space is left before it is shown
    watcher->poll();
    ASSERT_EQ(watcher->pending().rows.size(), 1u);
    mail::sync::raise_fence();
    watcher->deliver();
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(watcher->ring().empty());  // not handled: it was another space's
}

TEST_F(WatcherWorld, RunEndsOnceTheProgramHasEnded) {
    channel::Channel ch;
    base.running = [] { return false; };
    Watcher w(base);
    ASSERT_TRUE(ch.send(msg(Msg::Kind::Subscribed)));
    run(w, ch, [this] { return now; });  // the first wake-up ends it, handling nothing
    EXPECT_TRUE(emitted.empty());
    EXPECT_FALSE(ch.send(msg(Msg::Kind::Focused)));  // closed: the subscriber ends too
}

TEST(InAppLink, OneLeadingSlashNoBackslashNoControl) {
    const struct {
        json value;
        std::optional<std::string> link;
    } cases[] = {
        {"/", "/"},
        {" /dashboard?work=1 ", "/dashboard?work=1"},
        {"/works/中文", "/works/中文"},
        {"//x", std::nullopt},
        {"/\\x", std::nullopt},
        {"/\\evil.example", std::nullopt},
        {"/a\\b", std::nullopt},
        {"x", std::nullopt},
        {"https://evil.example/", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"/a\tb", std::nullopt},
        {"/a\x01", std::nullopt},
        {"/a\x7f" "b", std::nullopt},
        {"/a\x01" "b", std::nullopt},
        {"/a\xc2\x85" "b", std::nullopt},  // U+0085, a C1 control
        {"/\r\n/evil", std::nullopt},
        {5, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(in_app_link(c.value), c.link) << c.value.dump();
}

TEST(MarkOf, JoinsTextValues) {
    json row{{"id", "a"}, {"read_at", nullptr}, {"n", 5}};
    EXPECT_EQ(mark_of(row, {"id", "read_at"}), "a|");
    EXPECT_EQ(mark_of(row, {"n", "id", "missing"}), "|a|");
}

TEST(NotificationClick, ShowsTheWindowAndOpensOnlyAUuidWithASafeLink) {
    auto shell = std::make_shared<desktop::platform::headless::Shell>(std::vector<std::string>{"tidepost"});
    const std::string id = "0b7c6f1e-2f4a-4c3b-9d8e-1a2b3c4d5e6f";
    const struct {
        json extras;
        std::optional<json> opened;  // none: nothing sent
    } cases[] = {
        {{{"notificationId", id}, {"link", "/dashboard?work=1"}}, json{{"id", id}, {"link", "/dashboard?work=1"}}},
        {{{"notificationId", id}}, json{{"id", id}, {"link", nullptr}}},
        {{{"notificationId", id}, {"link", "/\\evil.example"}}, json{{"id", id}, {"link", nullptr}}},
        {{{"notificationId", id}, {"link", "//evil.example"}}, json{{"id", id}, {"link", nullptr}}},
        {{{"notificationId", "not-a-uuid"}, {"link", "/x"}}, std::nullopt},
        {{{"link", "/x"}}, std::nullopt},
        {json(), std::nullopt},
    };
    for (const auto& c : cases) {
        shell->take_records();
        int shows = 0;
        changes::open_clicked(shell, [&] { ++shows; }, c.extras);
        EXPECT_EQ(shows, 1) << c.extras;
        auto records = shell->take_records();
        if (!c.opened) {
            EXPECT_TRUE(records.empty()) << c.extras;
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << c.extras;
        EXPECT_EQ(records[0].call, "emit");
        EXPECT_EQ(records[0].detail, "tidepost:notification-open " + core::util::json_text(*c.opened));
    }
}

TEST(FocusAtStart, HiddenAtLoginMeansUnfocused) {
    EXPECT_TRUE(changes::focused_at_start({"tidepost"}));
    EXPECT_TRUE(changes::focused_at_start({"tidepost", "tidepost://open"}));
    EXPECT_FALSE(changes::focused_at_start({"tidepost", "--autostart"}));
    EXPECT_TRUE(changes::focused_at_start({"--autostart"}));  // the program path is no option
}

TEST(ChangeChannel, InOrderWithDeadlinesAndClosing) {
    channel::Channel ch;
    using Kind = channel::Channel::Received::Kind;
    EXPECT_EQ(ch.receive(Clock::now()).kind, Kind::deadline);
    ASSERT_TRUE(ch.send(Msg{Msg::Kind::Event, "a"}));
    ASSERT_TRUE(ch.try_send(Msg{Msg::Kind::Focused, {}}));
    auto a = ch.receive(std::nullopt);
    EXPECT_EQ(a.kind, Kind::message);
    EXPECT_EQ(a.msg, (Msg{Msg::Kind::Event, "a"}));
    EXPECT_EQ(ch.receive(std::nullopt).msg.kind, Msg::Kind::Focused);
    // a full channel refuses a try and holds a sender back until there is room
    for (std::size_t i = 0; i < channel::Channel::kCapacity; ++i) ASSERT_TRUE(ch.try_send(Msg{Msg::Kind::Event, {}}));
    EXPECT_FALSE(ch.try_send(Msg{Msg::Kind::Focused, {}}));
    std::thread later([&] { EXPECT_FALSE(ch.send(Msg{Msg::Kind::Event, "late"})); });
    ch.close();
    later.join();
    EXPECT_EQ(ch.receive(std::nullopt).kind, Kind::closed);
}

}  // namespace
}  // namespace tidepost::feed::watcher
