// The change watcher: turns the subscriber's messages, the main window's
// focus and its own polls of the server into the page event
// "tidepost:changed" (which areas to read again), the tray's unread count
// and desktop notifications of new unread work reminders while the window
// has no focus. While the stream is live it only collects stream changes
// for one second and delivers them; otherwise it polls every minute and at
// once when the window gains the focus. Everything it writes or shows is
// bound to the account and space the read was made for: after a sign-out
// or a space switch, what it read before is dropped.
#pragma once

#include "core/platform/shell.hpp"
#include "core/state.hpp"
#include "feed/channel.hpp"
#include "feed/events.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::feed::watcher {

using Clock = std::chrono::steady_clock;

// A notification's link as an in-app route: the text trimmed when it begins
// with one "/" (a lone "/" included) and holds no backslash (which address
// readers take for "/") and no control character; none otherwise.
std::optional<std::string> in_app_link(const nlohmann::json& value);

// The text of `row`'s values of `keys` joined by "|"; a missing or non-text
// value gives empty text.
std::string mark_of(const nlohmann::json& row, const std::vector<std::string>& keys);

// What the watcher talks to: the program's own, or a test's (its clock,
// its record of the page events and notifications).
struct World {
    core::state::AppState state;
    std::function<Clock::time_point()> now;
    // Whether the main window has the focus.
    std::function<bool()> focused;
    std::function<core::platform::Status(const std::string& event, const nlohmann::json& payload)> emit;
    std::function<core::platform::Status(const core::platform::Notification&)> notify;
    // What a click on a shown notification does with its extra values
    // ({"notificationId", "link"?}).
    std::function<void(const nlohmann::json& extras)> clicked;
    // Whether the program it serves still runs (empty: always); checked
    // after every wait.
    std::function<bool()> running;
    std::chrono::milliseconds poll_every = std::chrono::seconds(60);
    std::chrono::milliseconds debounce = std::chrono::seconds(1);
};

// The snapshot of the last poll.
struct Seen {
    std::string profile_id, team_id;
    std::optional<std::string> works;                    // the newest work's signature
    std::optional<std::vector<std::string>> keys;        // "id|read_at" of the newest 5 notifications
};

// What is still to be delivered.
struct Pending {
    std::vector<std::string> reminder_ids;  // new unread work reminders from the stream
    std::vector<nlohmann::json> rows;       // new unread work reminders found by polls
    std::uint64_t rows_generation = 0;      // of the account and space the rows were read in
    bool works = false, notifications = false, inbox = false;

    bool flagged() const { return works || notifications || inbox; }
};

class Watcher {
public:
    static constexpr std::size_t kRing = 200;

    // Not live, a poll due at once, nothing pending.
    explicit Watcher(World world);

    // When the wait for the next message ends at the latest (none: no limit).
    std::optional<Clock::time_point> deadline() const;
    // One turn after the wait ended at `t`: with the message that ended it,
    // or none when the deadline passed.
    void turn(const std::optional<events::Msg>& msg, Clock::time_point t);

    // One poll of the server.
    void poll();
    // Hands on and shows what is pending.
    void deliver();

    bool running() const { return !w_.running || w_.running(); }
    bool live() const { return live_; }
    const Seen& seen() const { return seen_; }
    const Pending& pending() const { return pending_; }
    // The ids handled for desktop notifications, oldest first.
    const std::deque<std::string>& ring() const { return ring_; }

private:
    void change(const std::string& data, Clock::time_point t);
    // Shows one row read in the fence generation `generation`.
    void show(const nlohmann::json& row, std::uint64_t generation);

    World w_;
    Seen seen_;
    Pending pending_;
    std::deque<std::string> ring_;
    Clock::time_point next_poll_;
    std::optional<Clock::time_point> debounce_;
    bool live_ = false;
};

// Runs `watcher` on the messages of `channel` until the channel closes or
// the program it serves has ended; then closes the channel, which ends its
// senders too.
void run(Watcher& watcher, channel::Channel& channel, const std::function<Clock::time_point()>& now);

}  // namespace tidepost::feed::watcher
