// The desktop as the core sees it: the one main window with its web view,
// events to the page, the tray, notifications, the keychain, launch at
// login, the default browser and file manager, the user's folders, deep
// links and the main thread. Two shells implement it: the GTK desktop
// (gtk/) and the headless loopback server (headless/).
//
// Threading: `post_main`, `on_main_thread`, `emit`, `quit`, `args`, the
// keychain, autostart, folders, `open_url` and `reveal_file` may be called
// from any thread. The window, tray and badge calls must run on the main
// thread; the core reaches them through `post_main` (main_window, tray).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::core::state { class Registry; }

namespace tidepost::core::platform {

// Success, or the shell's own error text.
using Status = std::expected<void, std::string>;

// The main window as the build-time configuration describes it.
struct WindowSpec {
    std::string label;      // "main"
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    std::string start_page;  // "index.html" of the embedded front end
};

// One entry of the tray menu; an empty id is a separator.
struct TrayItem {
    std::string id;
    std::string text;
};

struct TraySpec {
    std::string id;  // "main"
    std::string tooltip;
    std::vector<TrayItem> menu;
    std::function<void(const std::string& item_id)> on_menu;  // runs on the main thread
};

struct Notification {
    std::string title;
    std::string body;
    std::function<void()> on_click;  // runs on the main thread; may be empty
};

// A desktop command as the page sends it. `resolve` gives its one answer
// (a JSON value or a failure text), from any thread, exactly once.
using CommandAnswer = std::expected<nlohmann::json, std::string>;
struct CommandCall {
    std::string name;
    std::shared_ptr<const nlohmann::json> args;  // a JSON object
    std::function<void(CommandAnswer)> resolve;
};

// One request of the web view to a custom scheme and its answer.
using Headers = std::vector<std::pair<std::string, std::string>>;
struct SchemeRequest {
    std::string method;
    std::string uri;  // the whole address, scheme included
    Headers headers;
    std::string body;
};
struct SchemeResponse {
    int status = 200;
    Headers headers;
    std::string body;
};
// Answers one request; may be called from any thread, exactly once.
using SchemeResponder = std::function<void(SchemeResponse)>;
// Runs on the main thread and must not block: it answers later.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

enum class WindowEvent { close_requested, focus_gained, focus_lost };
enum class RunEvent { reopen, exit };

// What start-up gives the shell before its event loop runs.
struct Handlers {
    // Runs once on the main thread when the event loop is ready; an error
    // ends the program.
    std::function<Status()> setup;
    std::function<void(WindowEvent)> window_event;
    // False when the name is not a command of the program; the shell then
    // answers the page with its own unknown-command failure.
    std::function<bool(CommandCall)> command;
    std::function<void(RunEvent)> run_event;
    // A later launch of the program reached this one (main thread).
    std::function<void(const std::vector<std::string>& args)> second_launch;
    SchemeHandler quillhub;      // the local API
    SchemeHandler tidepost_img;  // the mail image proxy
};

class Shell {
public:
    Shell();
    virtual ~Shell();

    // Runs the event loop with `handlers` until the program ends; returns
    // the exit status. A second launch hands over and returns 0 before the
    // setup step runs.
    virtual int run(Handlers handlers) = 0;

    // ---- main thread and process ----
    // Queues `job` for the main thread (also when called from it).
    virtual void post_main(std::function<void()> job) = 0;
    virtual bool on_main_thread() const = 0;
    // Ends the event loop; the process then exits with `code`.
    virtual void quit(int code) = 0;
    // The command-line arguments of this launch, the program path first.
    virtual std::vector<std::string> args() const = 0;
    // After `run`: whether it ended without starting because another
    // program holds the place this one would take (the headless port is
    // in use, or the window handed over to an instance already running).
    virtual bool stood_aside() const = 0;

    // ---- main window (main thread) ----
    // Builds the window hidden, with the front end's start page loaded.
    virtual Status window_create(const WindowSpec& spec) = 0;
    virtual bool window_exists() const = 0;
    virtual Status window_unminimize() = 0;
    virtual Status window_show() = 0;
    virtual Status window_focus() = 0;
    virtual Status window_hide() = 0;
    // The address the web view shows now, when there is one.
    virtual std::optional<std::string> window_url() const = 0;

    // ---- the local API's own check (any thread but the main thread) ----
    // Sends the local API one request the way the page reaches it (to an
    // address no route has, so nothing is read or changed) and answers
    // whether it answered within `wait`, with anything but "starting".
    virtual bool local_api_answers(std::chrono::milliseconds wait) = 0;
    static constexpr const char* kLocalApiProbe = "/api/__probe";

    // ---- events to the page (any thread) ----
    // Hands the event to the page; fails when it cannot be queued.
    virtual Status emit(const std::string& event, const nlohmann::json& payload) = 0;

    // ---- tray (main thread) ----
    virtual Status tray_create(const TraySpec& spec) = 0;
    virtual bool tray_exists() const = 0;
    virtual Status tray_set_tooltip(const std::string& text) = 0;
    // The short text beside the icon; nothing removes it.
    virtual Status tray_set_title(const std::optional<std::string>& text) = 0;
    virtual Status tray_set_item_text(const std::string& item_id, const std::string& text) = 0;
    // The application badge (launcher count); nothing removes it.
    virtual Status set_badge(const std::optional<std::string>& text) = 0;

    // ---- notifications, keychain, launch at login (any thread) ----
    virtual Status notify(const Notification& n) = 0;
    // The stored secret, nothing when none is stored, or the keychain's error.
    virtual std::expected<std::optional<std::string>, std::string> keychain_get(const std::string& service,
                                                                              const std::string& account) = 0;
    virtual Status keychain_set(const std::string& service, const std::string& account, const std::string& secret) = 0;
    virtual Status keychain_delete(const std::string& service, const std::string& account) = 0;
    // Launch at login is the XDG autostart entry in every shell.
    Status autostart_set(bool enabled);
    std::expected<bool, std::string> autostart_enabled();

    // ---- the outside world (any thread) ----
    // Opens an address with the system's default handler (the browser).
    virtual Status open_url(const std::string& url) = 0;
    // Opens the file manager with the file selected.
    virtual Status reveal_file(const std::filesystem::path& file) = 0;
    virtual std::expected<std::filesystem::path, std::string> download_dir() = 0;

    // ---- the shared state (any thread) ----
    // Where start-up hands over the shared state once it is built; the local
    // API and the desktop commands find it here, and find nothing before.
    state::Registry& states() { return *states_; }

    // ---- deep links ----
    // `listener` receives a JSON list of the addresses of every later
    // launch that carried links (main thread).
    void on_deep_links(std::function<void(const std::string& json_list)> listener);
    // The links this process was launched with (the link arguments of `args`).
    std::expected<std::vector<std::string>, std::string> launch_links();

protected:
    // Hands the links of a later launch to the listener, if any (main thread).
    void links_arrived(const std::string& json_list);

private:
    const std::unique_ptr<state::Registry> states_;
    std::mutex link_mu_;
    std::function<void(const std::string&)> link_listener_;
};

// The shell of the running process, for code that runs before the shared
// state exists (the session reads the keychain while it is built). Set once
// by start-up; empty in tests that build no shell.
inline std::shared_ptr<Shell>& current_slot() {
    static std::shared_ptr<Shell> slot;
    return slot;
}
inline std::mutex& current_mutex() {
    static std::mutex mu;
    return mu;
}
inline std::shared_ptr<Shell> current() {
    std::lock_guard lock(current_mutex());
    return current_slot();
}
inline void set_current(std::shared_ptr<Shell> shell) {
    std::lock_guard lock(current_mutex());
    current_slot() = std::move(shell);
}

}  // namespace tidepost::core::platform
