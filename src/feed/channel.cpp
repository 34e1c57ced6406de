/*
 * Passes messages through a bounded queue guarded by one mutex and one condition variable. A full
 * queue makes send wait and try_send give up; closing wakes every waiter.
 */
#include "feed/channel.hpp"

namespace tidepost::feed::channel {

bool Channel::send(events::Msg msg) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || queue_.size() < kCapacity; });
    if (closed_) return false;
    queue_.push_back(std::move(msg));
    // Senders and receivers wait on the same condition variable, so waking just one thread could
    // pick the wrong side.
    cv_.notify_all();
    return true;
}

bool Channel::try_send(events::Msg msg) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= kCapacity) return false;
    queue_.push_back(std::move(msg));
    cv_.notify_all();
    return true;
}

Channel::Received Channel::receive(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || !queue_.empty(); };
    if (deadline) {
        if (!cv_.wait_until(lock, *deadline, ready)) return {Received::Kind::deadline, {}};
    } else {
        cv_.wait(lock, ready);
    }
    // Tested before the queue, which close has emptied.
    if (closed_) return {Received::Kind::closed, {}};
    auto msg = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return {Received::Kind::message, std::move(msg)};
}

void Channel::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    cv_.notify_all();
}

}  // namespace tidepost::feed::channel
