// The channel between the change feed's producers (the stream subscriber
// and the window's focus hook) and the watcher: messages in order, a wait
// with a deadline on the receiving side, and a bound on how many wait, so a
// flood from the server holds the subscriber back instead of the memory.
#pragma once

#include "feed/events.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tidepost::feed::channel {

using Clock = std::chrono::steady_clock;

class Channel {
public:
    static constexpr std::size_t kCapacity = 1024;

    // Queues one message, waiting while the channel is full; false once it
    // is closed.
    bool send(events::Msg msg);
    // Queues one message unless the channel is full or closed; whether it did.
    bool try_send(events::Msg msg);

    // What ended a wait.
    struct Received {
        enum class Kind { message, deadline, closed } kind;
        events::Msg msg;  // for `message`
    };
    // The next message; waits until `deadline` (none: without a limit).
    Received receive(std::optional<Clock::time_point> deadline);

    // No message is taken or handed out any more.
    void close();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<events::Msg> queue_;
    bool closed_ = false;
};

}  // namespace tidepost::feed::channel
