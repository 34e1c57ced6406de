// The bounded worker pool of the classification runs: at most a few
// short-lived threads take the next item through one shared counter, and
// the first item that asks for a stop keeps every thread from starting
// another one (items already started finish).
#pragma once

#include <cstddef>
#include <functional>

namespace tidepost::screening::reclassify::round {

// Runs `item` for the indices 0..count-1 on min(count, workers) threads and
// returns once all have ended. `item` answers false to stop the pool. An
// exception thrown by an item stops the pool and is rethrown here after
// every thread has ended.
void bounded_pool(std::size_t count, std::size_t workers, const std::function<bool(std::size_t)>& item);

}  // namespace tidepost::screening::reclassify::round
