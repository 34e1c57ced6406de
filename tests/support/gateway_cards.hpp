// The stand-in's card poster: what the server's notice job does with a card
// for a generic webhook channel. It posts each card on a thread of its own
// (so the notice job answers at once) through the program's guarded
// delivery, to the channel's `encrypted_webhook_url` (the stand-in keeps it
// in the clear: the server would decrypt it), and keeps every outcome.
#pragma once

#include "support/gateway_workflows.hpp"
#include "workflows/delivery.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tidepost::testsupport {

class CardPoster {
public:
    explicit CardPoster(workflows::delivery::Options options);
    ~CardPoster();  // waits for the posts under way
    CardPoster(const CardPoster&) = delete;
    CardPoster& operator=(const CardPoster&) = delete;

    // The callback `serve_workflows` takes.
    Cards cards();
    // Waits until `n` posts have ended (false when `timeout` passed first).
    bool wait_outcomes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    std::vector<workflows::delivery::Outcome> outcomes() const;
    // The cards handed over, in order.
    std::vector<nlohmann::json> cards_seen() const;

private:
    workflows::delivery::Deliverer deliverer_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<std::thread> posts_;
    std::vector<nlohmann::json> seen_;
    std::size_t ended_ = 0;
};

}  // namespace tidepost::testsupport
