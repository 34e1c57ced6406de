// The thread "analytics": the only user of the analytics queue. It takes
// the events producers hand to the bounded channel, stores them, follows
// the server's analytics switch and sends the queue in batches to the
// gateway workflow "analytics-collect", deleting what the service accepted
// or refused and backing off while it cannot be reached. The gateway call
// and the session's token and address are handed in at start-up (they
// live in higher layers).
#pragma once

#include "diagnostics/analytics_queue.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::diagnostics::analytics {

// The bounded channel between the producers and the thread.
class Channel {
public:
    explicit Channel(std::size_t capacity = 1000) : capacity_(capacity) {}
    enum class Put { queued, full, closed };
    // Never waits for room.
    Put try_put(Event e);
    // Waits at most `timeout` for one event; none on time-out or once closed
    // (`closed` tells which).
    std::optional<Event> take(std::chrono::milliseconds timeout);
    // Every event already waiting, without waiting for more.
    std::vector<Event> drain();
    void close();
    bool closed() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    bool closed_ = false;
};

// One answer of the workflow as the sender reads it.
struct Answer {
    int status = 0;
    std::optional<std::uint64_t> retry_after;  // seconds
    nlohmann::json body;
};

// What the thread needs of the gateway and the session.
struct Sending {
    // Sends one batch to "analytics-collect" (with the token when there is
    // one); an error text when no answer came. Empty: no gateway configured.
    std::function<std::expected<Answer, std::string>(const nlohmann::json& body, const std::optional<std::string>& token)>
        send;
    // The access token while a sign-in is valid (never waits, never renews).
    std::function<std::optional<std::string>()> token;
    // The signed-in address, for the account key.
    std::function<std::optional<std::string>()> email;
    // The analytics service's publishable key for anonymous batches.
    std::string client_key;
};

// The clocks the thread paces itself by (tests drive their own).
struct Clock {
    std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
    std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

// The result of one send attempt, as the pacing takes it.
struct Outcome {
    enum Kind { accepted, idle, retry_after, retry } kind = idle;
    std::chrono::seconds delay{0};  // for retry_after
};

class Worker {
public:
    Worker(Queue queue, std::shared_ptr<LocalState> state, Sending sending, Origin origin, Clock clock = {});

    // One turn of the loop after waiting for an event: the switch check,
    // storing the received events (or throwing them away while the switch
    // is off) and, when due, a send attempt.
    void turn(std::vector<Event> received);
    // One send attempt.
    Outcome flush();

    int failures() const { return failures_; }
    std::chrono::steady_clock::time_point next_send() const { return next_send_; }
    bool accepting() const { return accepting_; }
    Queue& queue() { return queue_; }

private:
    void check_switch();
    void apply(Outcome o);
    std::string owner();

    Queue queue_;
    std::shared_ptr<LocalState> state_;
    Sending sending_;
    Origin origin_;
    Clock clock_;
    std::chrono::steady_clock::time_point next_send_, last_attempt_, last_switch_check_;
    int failures_ = 0;
    bool accepting_ = true;
};

// The thread body: turns until the channel is closed.
void run(Channel& channel, Worker& worker);

}  // namespace tidepost::diagnostics::analytics
