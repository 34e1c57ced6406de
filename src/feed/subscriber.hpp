// The change-stream subscriber: holds the signed-in user's change stream
// open on its own HTTP connection and hands on every event's data, with a
// message when the stream opens and one when an attempt fails or the stream
// ends. Between attempts it backs off (2 s doubling up to 60 s); while
// nobody is signed in it asks again every 5 s and connects nowhere. An open
// stream ends when the user signs out or another account signs in, so no
// change of one account reaches the next.
#pragma once

#include "feed/events.hpp"
#include "server/session.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tidepost::core::state { struct AppState; }

namespace tidepost::feed::subscriber {

// What the subscriber talks to: the program's own from `world_of`, a test's
// own (a clock and sleeps it controls) otherwise.
struct World {
    std::string url;  // the change-stream address
    // A usable access token; `signed_out` in the error while nobody is signed in.
    std::function<std::expected<std::string, server::session::TokenError>()> token;
    // Who is signed in now (none: nobody). A stream ends when this changes.
    std::function<std::optional<std::string>()> account;
    // Hands one message on; false once nobody listens any more.
    std::function<bool(events::Msg)> send;
    std::function<void(std::chrono::seconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The program's world: the gateway client's change-stream address, the
// session's tokens and account, real sleeps and the steady clock. None
// without a gateway client.
std::optional<World> world_of(const core::state::AppState& s, std::function<bool(events::Msg)> send);

// Subscribes, again and again; returns only when `send` fails.
void run(const World& world);

// The subscriber thread's body: returns at once without a gateway client,
// otherwise only when `send` fails.
void subscribe(const core::state::AppState& s, std::function<bool(events::Msg)> send);

}  // namespace tidepost::feed::subscriber
