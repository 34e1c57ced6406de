// The shell without a window: its "main thread" is the thread that calls
// `run`, fed by a job queue. With a port it serves the local API, the image
// proxy, the page and the desktop bridge on 127.0.0.1 (the loopback server,
// started before the setup step so early requests get "starting") and
// prints its address on standard output. Window, tray, badge, notification, browser and
// file-manager calls are recorded instead of shown (tests read them), and
// events to the page are recorded and handed to subscribers (the loopback
// server's event stream). The program keeps the sign-in in the system
// keychain like the desktop shell (the Secret Service, or nothing when no
// session bus is set, so that the session falls back to its owner-only
// file); tests choose a keychain in memory.
#pragma once

#include "core/platform/shell.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <thread>

namespace tidepost::desktop::platform::headless {

// A shell implements the core's desktop interface in its own terms.
using namespace core::platform;

class Server;

// One recorded call: its name ("window_show", "tray_set_title", "emit",
// "open_url", ...) and its detail (the text, or the event's JSON).
struct Record {
    std::string call;
    std::string detail;
};

// One desktop notification as it was shown: its title and its body as a
// notification server that reads markup in bodies gets it.
struct Shown {
    std::string title;
    std::string body;
};

// Where the shell keeps keychain entries.
enum class KeychainKind { system, memory };

class Shell : public core::platform::Shell, public std::enable_shared_from_this<Shell> {
public:
    explicit Shell(std::vector<std::string> args, std::optional<std::uint16_t> port = std::nullopt,
                   KeychainKind keychain = KeychainKind::memory);
    ~Shell() override;

#include "core/platform/shell_overrides.inc"

    // ---- for the loopback server and tests ----
    // The handlers given to `run` (empty before).
    const Handlers& handlers() const { return handlers_; }
    // Calls a desktop command as the page would and waits for its answer.
    CommandAnswer invoke(const std::string& name, const nlohmann::json& args);
    // A later launch with `args` reached this one (main thread).
    void second_launch(const std::vector<std::string>& args);
    // Links of a later launch, as the system would hand them over.
    void deliver_links(const std::string& json_list);
    // A window event, as the desktop would report it.
    void window_event(WindowEvent e);
    // The menu entry `id` of the tray was chosen.
    void click_tray(const std::string& id);
    // The shown notification number `index` (from 0, in the order shown)
    // was clicked: its click runs on the main thread. False when there is
    // no such notification.
    bool click_notification(std::size_t index);
    // The window gained or lost the focus, as the desktop reports it.
    void set_focus(bool focused);

    // Every recorded call, in order; `take_records` also clears them.
    std::vector<Record> records() const;
    std::vector<Record> take_records();
    // Waits until the main thread has run everything queued before.
    void sync();
    // Subscribes to events sent to the page; answers a subscription id.
    int subscribe(std::function<void(const std::string& event, const std::string& payload_json)> f);
    void unsubscribe(int id);

    // The loopback server's address once it listens ("" without one).
    std::string base_url() const;
    // The address the page is served at (the loopback server sets it).
    void set_page_url(std::string url);

    // State as the desktop would show it.
    bool visible() const;
    std::string tray_tooltip() const;
    std::optional<std::string> tray_title() const;
    std::optional<std::string> badge() const;
    std::map<std::string, std::string> tray_items() const;
    std::vector<Shown> notifications() const;
    // Everything a test reads of the desktop, as JSON: {"visible", "badge",
    // "notifications": [{"title", "body"}], "records": [{"call", "detail"}]}.
    nlohmann::json desktop_state() const;

private:
    void record(std::string call, std::string detail);
    void keep_port(std::uint16_t port);

    std::vector<std::string> args_;
    std::optional<std::uint16_t> port_;
    KeychainKind keychain_kind_;
    std::unique_ptr<Server> server_;
    Handlers handlers_;
    std::thread::id main_id_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::optional<int> exit_code_;
    bool finished_ = false;
    bool port_taken_ = false;

    std::vector<Record> records_;
    std::optional<std::string> page_url_;
    bool window_ = false, visible_ = false;
    bool tray_ = false;
    TraySpec tray_spec_;
    std::string tooltip_;
    std::optional<std::string> title_, badge_;
    std::map<std::string, std::string> items_;
    std::vector<Notification> shown_;
    std::map<std::pair<std::string, std::string>, std::string> keychain_;
    std::map<int, std::function<void(const std::string&, const std::string&)>> subscribers_;
    int next_sub_ = 1;
};

}  // namespace tidepost::desktop::platform::headless
