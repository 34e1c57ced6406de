/*
 * Hands each card to a new thread that posts it, and lets a test wait for the posts and read what
 * came of them. The callback from cards() records the card and starts the thread under one mutex;
 * the thread posts with the mutex free, then counts itself and wakes wait_outcomes.
 */
#include "support/gateway_cards.hpp"

#include "support/gateway_integrations.hpp"

namespace tidepost::testsupport {

using nlohmann::json;

CardPoster::CardPoster(workflows::delivery::Options options) : deliverer_(std::move(options)) {}

CardPoster::~CardPoster() {
    std::vector<std::thread> posts;
    {
        std::lock_guard lock(mu_);
        // The threads are joined with the mutex free, since each still needs it to count itself;
        // joining under the lock would hang.
        posts.swap(posts_);
    }
    for (auto& t : posts) t.join();
}

Cards CardPoster::cards() {
    return [this](const json& channel, const json& card) {
        // the server opens the sealed address before it posts
        auto url = channel.value("encrypted_webhook_url", json()).is_string()
                       ? open_sealed(channel["encrypted_webhook_url"].get<std::string>())
                       : std::string();
        std::lock_guard lock(mu_);
        seen_.push_back(card);
        posts_.emplace_back([this, url, card] {
            deliverer_.post(url, card);
            std::lock_guard inner(mu_);
            ++ended_;
            changed_.notify_all();
        });
    };
}

bool CardPoster::wait_outcomes(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return ended_ >= n; });
}

std::vector<workflows::delivery::Outcome> CardPoster::outcomes() const { return deliverer_.log(); }

std::vector<json> CardPoster::cards_seen() const {
    std::lock_guard lock(mu_);
    return seen_;
}

}  // namespace tidepost::testsupport
