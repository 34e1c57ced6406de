#include "core/unread.hpp"

#include "core/installed.hpp"

namespace tidepost::core::unread {

std::atomic<std::uint64_t> UNREAD{kUnknown};

namespace {

using Listener = std::function<void()>;

Installed<Listener>& listener() {
    static auto* l = new Installed<Listener>();
    return *l;
}

}  // namespace

void set(std::uint64_t count) {
    UNREAD.store(count);
    if (auto l = listener().current(); *l) (*l)();
}

void set_listener(std::function<void()> l) { listener().install(std::move(l)); }

}  // namespace tidepost::core::unread
