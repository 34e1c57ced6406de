// Inside the GTK shell: the state its parts share (application, window,
// web view, tray, bridge) and the helpers they use. Only the files of this
// folder include it.
#pragma once

#include "desktop/platform/gtk/shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <thread>

namespace tidepost::desktop::platform::gtk {

struct Shell::Impl {
    Shell* self = nullptr;
    std::vector<std::string> args;
    Handlers handlers;
    std::thread::id main_id;

    GtkApplication* app = nullptr;
    bool setup_done = false;
    std::optional<int> exit_code;
    int instance_lock = -1;  // the lock file when there is no session bus
    bool handed_over = false;  // a later launch: it handed over to the instance running
    std::atomic<bool> stopping{false};

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    WindowSpec spec;

    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::map<std::string, GtkWidget*> items;
    std::function<void(const std::string&)> on_menu;
    std::filesystem::path icon_dir;

    // ---- parts ----
    void register_schemes();
    void build_view();
    void install_bridge(WebKitUserContentManager* ucm);
    // Keeps foreign documents out of every frame, then loads `start`.
    void load_behind_filter(std::string start);
    bool handle_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void restore_window_state();
    void save_window_state();
    // Runs the command line of a later launch (main thread).
    void later_launch(const std::vector<std::string>& args);
    // Single instance without a session bus: true when this process goes on
    // as the first instance; false after handing over to a running one.
    bool claim_instance_without_bus(int& exit_status);
    void register_link_handler();
};

// A GError's text, consumed.
std::string take_error(GError* e);


}  // namespace tidepost::desktop::platform::gtk
