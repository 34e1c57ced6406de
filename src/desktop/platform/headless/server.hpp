// The loopback HTTP server of the headless shell: the local API under
// "/api/", the mail image scheme under "/tidepost-img/", the desktop bridge
// (POST "/__desktop/command/NAME" with the JSON arguments: 200 and the JSON
// value, or 400 and the failure text; "/__desktop/events": the events sent
// to the page as a server-sent event stream) and the embedded page for
// every other GET, on 127.0.0.1 only. For tests of the whole program it
// also shows what the desktop shows and lets them act as its user would:
// GET "/__desktop/state" (the window, the badge, the notifications shown
// and the recorded shell calls), POST "/__desktop/notifications/N/click"
// and POST "/__desktop/focus" with {"focused": true or false}. It refuses requests whose Host is not
// its own address or that a web page of another site sends, and caps the
// body size; its connections go through the gate (gate.hpp), so slow or
// idle clients, open event streams and mail images being fetched hold no
// request worker.
#pragma once

#include "core/platform/shell.hpp"
#include "core/state.hpp"
#include "desktop/platform/headless/gate.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tidepost::desktop::platform::headless {

// A shell implements the core's desktop interface in its own terms.
using namespace core::platform;

class Server {
public:
    static constexpr std::size_t kMaxBody = 100u << 20;  // bigger bodies are answered 413
    static constexpr int kBacklog = 512;                 // connections waiting to be accepted

    // `registry` must outlive the server. Port 0 picks a free port at start.
    Server(const core::state::Registry& registry, std::uint16_t port, std::size_t max_body = kMaxBody,
           Gate::Limits limits = {});
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // How the page reaches the shell: its commands and its events. Set
    // before `start`; without it the bridge paths answer 404.
    struct Bridge {
        std::function<bool(core::platform::CommandCall)> command;
        // Subscribes to events sent to the page (name, JSON payload); answers an id.
        std::function<int(std::function<void(const std::string&, const std::string&)>)> subscribe;
        std::function<void(int)> unsubscribe;
        // The desktop as tests drive it through the server.
        std::function<nlohmann::json()> desktop_state;
        std::function<bool(std::size_t)> click_notification;
        std::function<void(bool)> set_focus;
    };
    void set_bridge(Bridge bridge);

    // Binds 127.0.0.1 and serves on a thread of its own; fails with the
    // reason when the port cannot be bound. Returns once it accepts requests.
    std::expected<void, std::string> start();
    // After a failed start: whether the port was in use by another program.
    bool port_in_use() const { return port_in_use_; }
    // The bound port (0 before start).
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT".
    std::string base_url() const;
    // Stops accepting and waits for the serving thread.
    void stop();
    // The request workers alive now (they start with requests and end when idle).
    std::size_t workers_alive() const { return http_ ? http_->workers_alive() : 0; }
    // The body bytes its waiting room holds now.
    std::size_t buffered() const { return http_ ? http_->buffered() : 0; }

private:
    const core::state::Registry& registry_;
    std::uint16_t port_;
    bool port_in_use_ = false;
    std::size_t max_body_;
    Gate::Limits limits_;
    std::shared_ptr<const Bridge> bridge_;
    std::unique_ptr<Gate> http_;
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

}  // namespace tidepost::desktop::platform::headless
