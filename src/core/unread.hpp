// The unread count the desktop shows beside the tray icon and as the
// application badge. Sign-in, the space resets and the change feed write
// it from any layer; the tray, once installed, listens and shows it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>

namespace tidepost::core::unread {

inline constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

// The count to show; "unknown" until first written.
extern std::atomic<std::uint64_t> UNREAD;

// Writes the count and tells the listener, if any.
void set(std::uint64_t count);

// Who shows the count: called after every `set`, on the writer's thread.
// An empty function removes the listener.
void set_listener(std::function<void()> listener);

}  // namespace tidepost::core::unread
