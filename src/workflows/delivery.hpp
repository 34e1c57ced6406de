// Posting a JSON card to a webhook address that came from outside (a
// team's channel): https only unless plain http is allowed, the host
// resolved and every address checked before it is dialled (loopback and
// private addresses only for hosts configured as local), the checked
// address dialled, no redirects, 3 s to connect and 10 s in all, at most
// 64 KiB of the answer read. Each outcome is kept in the deliverer's log
// and written to the day log by host alone: the address's path and query
// may hold the channel's secret.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::workflows::delivery {

struct Options {
    std::set<std::string, std::less<>> local_hosts;  // lower case; may be loopback or private
    bool allow_http = false;
    std::chrono::milliseconds connect_timeout{3'000};
    std::chrono::milliseconds timeout{10'000};
    std::size_t max_answer = 64 * 1024;
};

// One attempt: the host posted to, the answer's status (0 when none came),
// and whether the card was taken (a 2xx answer read within the limits).
struct Outcome {
    std::string host;
    std::uint16_t status = 0;
    bool delivered = false;
    std::string error;  // the reason, without the address's path or query
};

class Deliverer {
public:
    explicit Deliverer(Options options);
    ~Deliverer();
    Deliverer(const Deliverer&) = delete;
    Deliverer& operator=(const Deliverer&) = delete;

    // Posts `card` to `url`; never throws.
    Outcome post(std::string_view url, const nlohmann::json& card);
    std::vector<Outcome> log() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tidepost::workflows::delivery
