// The order in which mail images are fetched: a mail may hold a hundred
// images of a host that never answers, and each fetch may wait the proxy's
// whole time limit. At most a few fetches run per host and a few more in
// all, on the blocking pool; the rest wait their turn, and a load still
// waiting when the time limit has passed is answered 504.
#pragma once

#include "api/http.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tidepost::outgoing::image_queue {

inline constexpr std::size_t kPerHost = 6;
inline constexpr std::size_t kInAll = 16;

// Runs `fetch` (blocking) for an image of `host` when it is its turn, and
// hands its answer to `respond`; or answers 504 once it has waited
// `time_limit`. `respond` is called exactly once, from the pool.
void load(std::string host, std::chrono::milliseconds time_limit, std::function<api::http::Response()> fetch,
          std::function<void(api::http::Response)> respond);

// The host part of a proxied address ("http://host:port/path" gives
// "host:port"), lower case; empty when there is none.
std::string host_of(std::string_view address);

// Fetches running now (for tests).
std::size_t running();

}  // namespace tidepost::outgoing::image_queue
