// A value that start-up installs once and any thread reads: the tables of
// functions through which a lower layer calls back into a higher one
// (hooks, resets, the unread listener). Readers get a snapshot, so what
// they call runs without the lock held; an install replaces the value as a
// whole.
#pragma once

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
    }

    // The installed value; a default-made one before any install.
    std::shared_ptr<const T> current() const {
        std::lock_guard lock(mu_);
        return value_;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<const T> value_ = std::make_shared<const T>();
};

}  // namespace tidepost::core
