/*
 * Connects the sources of change messages to the watcher that acts on them. The subscriber task
 * and the window's focus reports feed one shared channel, and the watcher task works from it,
 * reaching the page and the notifications through the callbacks in `World`. `spawn` sets the focus
 * state and the sender before it starts the tasks; `FOCUSED` and `SENDER` are process-wide.
 */
#include "feed/changes.hpp"

#include "core/logging.hpp"
#include "core/platform/desktop_files.hpp"
#include "core/platform/shell.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"
#include "feed/channel.hpp"
#include "feed/subscriber.hpp"
#include "feed/watcher.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace tidepost::feed::changes {

// Written on focus changes and read by the watcher task, hence atomic; relaxed order is enough
// because it guards no other data.
std::atomic<bool> FOCUSED{true};

namespace {
// held only while a focus message is handed over
std::mutex sender_mu;
// Empty until `spawn` sets it; a focus change before that is recorded in `FOCUSED` without a
// message.
std::function<bool(events::Msg)> SENDER;
}  // namespace

void set_focus_sender(std::function<bool(events::Msg)> send) {
    std::lock_guard lock(sender_mu);
    SENDER = std::move(send);
}

bool focused_at_start(const std::vector<std::string>& args) { return !core::platform::started_at_login(args); }

void open_clicked(const std::shared_ptr<core::platform::Shell>& app, const std::function<void()>& show_window,
                  const nlohmann::json& extras) {
    // Comes first, so a click brings the window up even if the extras are unusable or the shell is
    // gone.
    if (show_window) show_window();
    if (!app || !extras.is_object()) return;
    auto id = extras.find("notificationId");
    if (id == extras.end() || !id->is_string()) return;
    const auto& text = id->get_ref<const std::string&>();
    // The length admits just the hyphenated form: 32 digits and 4 hyphens make 36 characters.
    if (text.size() != 36 || !core::util::is_uuid(text)) return;
    // Stays null when there is no link or `in_app_link` rejects it; the page is still told which
    // notification was opened.
    nlohmann::json link;
    if (auto l = extras.find("link"); l != extras.end())
        if (auto route = watcher::in_app_link(*l)) link = *route;
    auto sent = app->emit("tidepost:notification-open", nlohmann::json{{"id", text}, {"link", std::move(link)}});
    if (!sent) core::logging::write("[CHANGES] 打开通知失败：{}", sent.error());
}

void spawn(std::shared_ptr<core::platform::Shell> app, core::state::AppState s, std::function<void()> show_window) {
    if (app) FOCUSED.store(focused_at_start(app->args()));
    // Shared by the subscriber's callback, the focus sender and the watcher task, so it lives as
    // long as the last of them.
    auto channel = std::make_shared<channel::Channel>();
    auto send = [channel](events::Msg m) { return channel->send(std::move(m)); };
    // the UI thread never waits for the watcher: a focus the full channel
    // cannot take is dropped (the messages ahead of it wake the watcher anyway)
    set_focus_sender([channel](events::Msg m) { return channel->try_send(std::move(m)); });
    // Without a gateway no subscriber runs, but the watcher below starts all the same.
    if (s.gateway) {
        core::rt::spawn_named("changes-feed", [s = s.clone(), send] { subscriber::subscribe(s, send); });
    } else {
        core::logging::write("[CHANGES] 没配网关：每 60 秒查一次有没有变化");
    }
    // The shell is held weakly: the watcher outlives nothing it serves.
    std::weak_ptr<core::platform::Shell> weak = app;
    watcher::World w;
    w.state = s.clone();
    w.now = [] { return watcher::Clock::now(); };
    w.running = [weak] { return !weak.expired(); };
    w.focused = [] { return FOCUSED.load(std::memory_order_relaxed); };
    w.emit = [weak](const std::string& event, const nlohmann::json& payload) -> core::platform::Status {
        // The lock keeps the shell alive for this one call; once it is gone, the watcher gets an
        // error instead.
        auto a = weak.lock();
        if (!a) return std::unexpected(std::string("程序已退出"));
        return a->emit(event, payload);
    };
    w.notify = [weak](const core::platform::Notification& n) -> core::platform::Status {
        auto a = weak.lock();
        if (!a) return std::unexpected(std::string("程序已退出"));
        return a->notify(n);
    };
    w.clicked = [weak, show_window](const nlohmann::json& extras) { open_clicked(weak.lock(), show_window, extras); };
    // `mutable` lets the task move `w` into the watcher, which is then owned by the task itself.
    core::rt::spawn_named("changes-watch", [w = std::move(w), channel]() mutable {
        watcher::Watcher watcher(std::move(w));
        watcher::run(watcher, *channel, [] { return watcher::Clock::now(); });
    });
}

void window_focused(bool focused) {
    // Stored before the message is sent, so its handling finds the new state. Losing focus sends
    // no message and shows in the flag alone.
    FOCUSED.store(focused, std::memory_order_relaxed);
    if (!focused) return;
    std::lock_guard lock(sender_mu);
    if (SENDER) (void)SENDER(events::Msg{events::Msg::Kind::Focused, {}});
}

}  // namespace tidepost::feed::changes
