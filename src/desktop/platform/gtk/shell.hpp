// The Linux desktop shell: a GtkApplication (one instance per user; a
// second launch hands its arguments over and exits 0) with one GTK 3 window
// holding a WebKitGTK web view, the page served from the embedded files on
// the scheme "tidepost-app", the local API on "quillhub" and the image
// proxy on "tidepost-img" (answered on worker threads, finished on the main
// thread), the command bridge as a script-message handler with reply, an
// Ayatana AppIndicator tray, libnotify notifications and the libsecret
// keychain.
#pragma once

#include "core/platform/shell.hpp"

#include <memory>

namespace tidepost::desktop::platform::gtk {

// A shell implements the core's desktop interface in its own terms.
using namespace core::platform;

// The scheme and origin of the program's own page.
inline constexpr char kPageScheme[] = "tidepost-app";
inline constexpr char kPageOrigin[] = "tidepost-app://localhost";

class Shell : public core::platform::Shell, public std::enable_shared_from_this<Shell> {
public:
    static std::shared_ptr<Shell> create(std::vector<std::string> args);
    ~Shell() override;

#include "core/platform/shell_overrides.inc"

    // ---- for the smoke test ----
    // Runs `script` in the page (an async function body; `args` are its
    // named arguments as JSON) and hands its JSON result or error text to
    // `done` on the main thread.
    void run_in_page(const std::string& script, const nlohmann::json& args,
                     std::function<void(std::expected<std::string, std::string>)> done);
    // Saves a PNG of the web view's visible area; `done` gets the outcome.
    void snapshot(const std::filesystem::path& png, std::function<void(Status)> done);

    struct Impl;

private:
    explicit Shell(std::vector<std::string> args);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tidepost::desktop::platform::gtk
