/*
 * Spreads indexed work over a few threads that claim indices from one atomic counter, so no index
 * runs twice, and joins them before returning.
 */
#include "screening/reclassify/round/pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tidepost::screening::reclassify::round {

void bounded_pool(std::size_t count, std::size_t workers, const std::function<bool(std::size_t)>& item) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr crash;
    std::mutex crash_mu;
    auto worker = [&] {
        // An exception leaving a thread's function would end the process, so the first one is kept
        // for the calling thread.
        try {
            while (!stop.load()) {
                const auto at = next.fetch_add(1);
                if (at >= count) return;
                if (!item(at)) stop = true;
            }
        } catch (...) {
            stop = true;
            std::lock_guard lock(crash_mu);
            if (!crash) crash = std::current_exception();
        }
    };
    {
        // The end of this block joins the threads, so crash can be read below without the lock.
        std::vector<std::jthread> threads;
        const auto n = std::min(count, workers);
        threads.reserve(n);
        for (std::size_t i = 0; i < n; ++i) threads.emplace_back(worker);
    }
    if (crash) std::rethrow_exception(crash);
}

}  // namespace tidepost::screening::reclassify::round
