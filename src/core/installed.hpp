// A value that start-up installs once and any thread reads: the tables of
// functions through which a lower layer calls back into a higher one
// (hooks, resets, the unread listener). Readers get a snapshot, so what
// they call runs without the lock held; an install replaces the value as a
// whole. The generation lets a reader keep its own copy and renew it only
// when an install has happened since.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tidepost::core {

template <class T>
class Installed {
public:
    void install(T value) {
        auto v = std::make_shared<const T>(std::move(value));
        std::lock_guard lock(mu_);
        value_ = std::move(v);
        generation_.fetch_add(1, std::memory_order_release);
    }

    // The installed value; a default-made one before any install.
    std::shared_ptr<const T> current() const {
        std::lock_guard lock(mu_);
        return value_;
    }

    // Moves on with every install.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mu_;
    std::atomic<std::uint64_t> generation_{0};
    std::shared_ptr<const T> value_ = std::make_shared<const T>();
};

}  // namespace tidepost::core
