#include "core/unread.hpp"

#include <memory>
#include <mutex>

namespace tidepost::core::unread {

std::atomic<std::uint64_t> UNREAD{kUnknown};

namespace {

std::mutex& mu() {
    static auto* m = new std::mutex();
    return *m;
}

std::shared_ptr<const std::function<void()>>& slot() {
    static auto* s = new std::shared_ptr<const std::function<void()>>();
    return *s;
}

}  // namespace

void set(std::uint64_t count) {
    UNREAD.store(count);
    std::shared_ptr<const std::function<void()>> listener;
    {
        std::lock_guard lock(mu());
        listener = slot();
    }
    if (listener && *listener) (*listener)();
}

void set_listener(std::function<void()> listener) {
    auto l = listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
    std::lock_guard lock(mu());
    slot() = std::move(l);
}

}  // namespace tidepost::core::unread
