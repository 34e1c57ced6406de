// Self-update: the update loop (a check 10 seconds after start, then every
// hour or when woken), the feed query, the download of a newer package into
// the install root with its progress, the signature check against the key
// the program was built with, and the updater state the page reads through
// the desktop commands and the event "tidepost:update-status". A verified
// package is installed when the user asks (the program then restarts into
// it) or when the program exits; the new version becomes current once its
// first start has shown that it runs (see update_install.hpp), which this
// module waits for in the new version. The count of mail deliveries in progress
// lives here too: an installation waits for them and holds new ones back.
//
// Diagnostics sits below the server and mail layers, so start-up hands in
// what the loop reaches the network with: the feed address, an HTTP GET for
// the feed and one for packages (which admits only public addresses, or
// hosts configured as local), and the JSON reader.
#pragma once

#include "core/rt.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::core::platform { class Shell; }

namespace tidepost::diagnostics::updater {

struct Status {
    std::string current;
    bool configured = false;
    std::string state;  // "idle", "checking", "downloading", "ready", "error"; "" when not started
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::optional<std::string> error;
    std::optional<std::string> min_version;
    bool required = false;
    bool sending = false;
    bool later = false;
};
nlohmann::json to_json(const Status& s);

// A downloaded, verified update package: its version, the file it lies in
// (inside the install root) and its signature text.
struct Download {
    std::string version;
    std::filesystem::path file;
    std::string signature;
};

using Outcome = std::expected<void, std::string>;

// One HTTP GET as the loop needs it: `head` gets the answer's status and
// announced length, `body` each piece of the body; either answering false
// ends the exchange. Fails with a text when no whole answer came.
struct FetchHead {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> length;
};
using Headers = std::vector<std::pair<std::string, std::string>>;
using Fetch = std::function<Outcome(const std::string& url, const Headers& headers,
                                    const std::function<bool(const FetchHead&)>& head,
                                    const std::function<bool(std::string_view)>& body)>;

// What start-up hands the updater.
struct Setup {
    std::string version;             // the running version
    std::string pubkey;              // Base64 minisign public key, built in
    std::string config_file;         // where the key is configured, for the log line
    std::optional<std::string> feed; // "{base}/{channel}/{{target}}-{{arch}}.json", or none
    std::filesystem::path exe;       // the running executable
    std::vector<std::string> args;   // the program's arguments, the program name first
    Fetch get_feed;                  // the feed's GET
    Fetch get_package;               // the packages' GET (public addresses only)
    std::function<std::optional<nlohmann::json>(std::string_view)> read_json;
    // Starts `exe` with `args` in place of this process; does not return
    // when it succeeds.
    std::function<void(const std::filesystem::path& exe, const std::vector<std::string>& args)> restart;
    // Off only in tests that drive `check` themselves.
    bool start_loop = true;
    // The production values; tests shorten them.
    std::chrono::milliseconds first_wait{10'000};
    std::chrono::milliseconds period{3'600'000};
    std::chrono::milliseconds progress_every{500};
    std::uint64_t max_package = 256ull << 20;
    std::size_t max_manifest = 1u << 20;
};

// The process-wide updater state, present once the updater was started.
class Shared {
public:
    explicit Shared(std::shared_ptr<core::platform::Shell> app);

    core::rt::Signal wake;  // wakes the update loop

    // A copy of the status; "sending" reflects the deliveries in progress.
    Status snapshot() const;
    // Applies `change` under the lock, then sends the status to the page.
    void update(const std::function<void(Status&, std::optional<Download>&)>& change);
    // Takes the downloaded update out, leaving none.
    std::optional<Download> take_download();
    // Sends the status as "tidepost:update-status".
    void send_status() const;
    // When the most recent check began; none before the first.
    std::optional<std::chrono::steady_clock::time_point> last_check() const;

    // How a package is checked and installed and the program restarted;
    // `spawn` sets them (tests may set their own).
    std::function<Outcome(const Download&)> verify;
    std::function<Outcome(const Download&)> install;
    std::function<void()> restart;

    // What the loop works with; set by `spawn` before the loop starts.
    std::shared_ptr<const Setup> setup;
    std::filesystem::path root;  // the install root
    std::string running;         // the folder of the running version in `versions/`

    // A version that failed to install, with why: never fetched again.
    void refuse(const std::string& version, const std::string& why);
    std::optional<std::string> refused(const std::string& version) const;

    // Ends the loop after its current step (tests).
    void stop();
    bool stopping() const { return stopping_.load(); }

private:
    friend void check(Shared& s);
    friend void spawn(std::shared_ptr<core::platform::Shell> app, Setup setup);
    friend void set_min_version(const std::optional<std::string>& min);
    std::shared_ptr<core::platform::Shell> app_;
    mutable std::mutex mu_;
    Status status_;
    std::optional<Download> download_;
    std::optional<std::chrono::steady_clock::time_point> last_check_;
    std::map<std::string, std::string> refused_;
    std::atomic<bool> stopping_{false};
};

std::shared_ptr<Shared> shared();
void set_shared(std::shared_ptr<Shared> s);  // start-up (and tests)

// Mail deliveries in progress. An installation closes the gate while it
// runs, so no delivery can start in the middle of it.
class Deliveries {
public:
    // A delivery begins; false while an installation holds the gate.
    bool begin();
    void end();
    std::uint64_t count() const;
    // Closes the gate when no delivery runs; false when one does. Each
    // successful close is paired with one `open`.
    bool close();
    void open();

private:
    mutable std::mutex mu_;
    std::uint64_t count_ = 0;
    int closers_ = 0;
};
Deliveries& deliveries();

// One delivery for its scope; `begin_delivery` fails with the text the
// page shows while an update is being installed.
class Delivery {
public:
    Delivery(Delivery&& o) noexcept : live_(o.live_) { o.live_ = false; }
    Delivery(const Delivery&) = delete;
    ~Delivery();

private:
    friend std::expected<Delivery, std::string> begin_delivery();
    Delivery() : live_(true) {}
    bool live_;
};
std::expected<Delivery, std::string> begin_delivery();

// Makes the updater state (once per process; a second call does nothing)
// and starts the loop when a feed address, a usable key and an updatable
// install are all there. Otherwise logs why and stays "configured" false.
void spawn(std::shared_ptr<core::platform::Shell> app, Setup setup);
// One check as the loop runs it (tests drive it directly).
void check(Shared& s);
// The main window's focus changed: wakes the loop when focus came back an
// hour or more after the last check began.
void window_focused(bool focused);
// The program quits normally (before `install_on_exit`): a new version on
// trial that has not confirmed yet gives the trial back, so that the next
// start tries it again rather than rolling it back.
void quitting();
// Installs a downloaded, verified update while the program exits.
void install_on_exit();
// The user chose "later".
void update_later();
// The account's lowest accepted desktop version, from every shell answer.
void set_min_version(const std::optional<std::string>& min);

// The command "update_install": fails with the page's text, or restarts
// the program (and then never answers).
Outcome update_install();

// The arguments a restart starts the new version with: the same ones less
// "--autostart" (the user is there to see the window).
std::vector<std::string> restart_args(const std::vector<std::string>& args);

}  // namespace tidepost::diagnostics::updater
