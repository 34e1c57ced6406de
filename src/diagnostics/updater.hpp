// Self-update: the shared updater state the desktop commands read and
// change, the count of mail deliveries that an installation waits for, and
// the installation command. The update loop itself (feed query, download,
// signature check) comes with the self-update work; until then `spawn`
// starts nothing and the updater stays absent.
#pragma once

#include "core/rt.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// A downloaded update package and its signature.
struct Download {
    std::string version;
    std::string bytes;
    std::string signature;
};

using Outcome = std::expected<void, std::string>;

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

    // How a package is checked and installed and the program restarted;
    // the update loop sets them when it starts.
    std::function<Outcome(const Download&)> verify;
    std::function<Outcome(const Download&)> install;
    std::function<void()> restart;

private:
    std::shared_ptr<core::platform::Shell> app_;
    mutable std::mutex mu_;
    Status status_;
    std::optional<Download> download_;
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

// Starts the update loop when the feed address and the public key are set.
void spawn(std::shared_ptr<core::platform::Shell> app, const std::filesystem::path& data_dir);
// The main window's focus changed.
void window_focused(bool focused);
// Installs a downloaded, verified update while the program exits.
void install_on_exit();
// The user chose "later".
void update_later();
// The account's lowest accepted desktop version, from every shell answer.
// Only the update loop acts on it; until it is built this does nothing.
void set_min_version(const std::optional<std::string>& min);

// The command "update_install": fails with the page's text, or restarts
// the program (and then never answers).
Outcome update_install();

}  // namespace tidepost::diagnostics::updater
