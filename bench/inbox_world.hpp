// What the inbox benchmarks share: a signed-in space on the gateway stand-in
// (organisation "org-1" in Asia/Shanghai), feed rows numbered with minute
// steps of arrival, stand-in table requests slowed on demand, and one
// local API request whose server requests and round trips are counted.
#pragma once

#include "api/route.hpp"
#include "support/mail_space.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace tidepost::bench {

inline const std::string kTeam = "33333333-3333-4333-8333-333333333333";

struct InboxWorld {
    testsupport::SignedInWorld signed_in;
    core::state::Registry registry;

    InboxWorld() {
        testsupport::sign_in_to(signed_in, testsupport::SpaceSpec{});
        signed_in.gw.seed("organizations", {{{"id", "org-1"}, {"timezone", "Asia/Shanghai"}}});
    }
    // Call once the rows are seeded.
    void ready() { registry.manage(signed_in.state); }

    // Adds `delay` to every stand-in table request (none for zero).
    void slow_tables(std::chrono::milliseconds delay) {
        delay_ = delay;
        auto& gw = signed_in.gw;
        gw.clear_faults();
        if (delay.count() <= 0) return;
        testsupport::Fault slow;
        slow.path = gw.table_path("") + "*";
        slow.times = 0;
        slow.delay = delay;
        gw.inject(slow);
    }

    // GET `url` through the router; adds the stand-in requests it cost to
    // `requests` and fails the run on an answer other than 200.
    api::http::Response get(benchmark::State& state, const std::string& url, double& requests) {
        const auto before = signed_in.gw.request_count();
        const auto started = std::chrono::steady_clock::now();
        auto r = api::serve(registry, api::http::Request{"GET", url, {}, {}});
        waited_ += std::chrono::steady_clock::now() - started;
        if (r.status != 200) state.SkipWithError(("status " + std::to_string(r.status) + " " + r.body).c_str());
        requests += static_cast<double>(signed_in.gw.request_count() - before);
        return r;
    }

    // Sets the counters "round_trips", the time of the requests made since
    // the last call over the added delay, and "sequential_trips", the same
    // less `own` (the time of one request without the delay: the page's
    // and the stand-in's own work), per iteration. With a delay that dwarfs
    // the work the second is the number of round trips made one after
    // another, also on a loaded machine.
    void count_round_trips(benchmark::State& state, std::chrono::steady_clock::duration own = {}) {
        const auto per = [&](std::chrono::steady_clock::duration t) {
            return delay_.count() > 0 ? std::chrono::duration<double>(t) / delay_ : 0.0;
        };
        const double n = static_cast<double>(state.iterations());
        state.counters["round_trips"] = benchmark::Counter(per(waited_), benchmark::Counter::kAvgIterations);
        state.counters["sequential_trips"] =
            benchmark::Counter(per(waited_) - n * per(own), benchmark::Counter::kAvgIterations);
        waited_ = {};
    }

    // The median time of `n` requests of `url` without added delay.
    std::chrono::steady_clock::duration own_time(benchmark::State& state, const std::string& url, int n = 5) {
        const auto delay = delay_;
        slow_tables(std::chrono::milliseconds(0));
        std::vector<std::chrono::steady_clock::duration> times;
        double requests = 0;
        for (int i = 0; i < n; ++i) {
            waited_ = {};
            get(state, url, requests);
            times.push_back(waited_);
        }
        waited_ = {};
        slow_tables(delay);
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

private:
    std::chrono::milliseconds delay_{0};
    std::chrono::steady_clock::duration waited_{};
};

// A feed row of the team, numbered `i`: listed, not merged, not hidden,
// state "todo", arriving a minute after row i - 1.
inline nlohmann::json feed_row(int i) {
    char id[40], at[32];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    std::snprintf(at, sizeof at, "2024-05-%02dT%02d:%02d:00.000Z", 1 + i / 1440 % 28, i / 60 % 24, i % 60);
    return {{"email_id", id},
            {"organization_id", "org-1"},
            {"team_id", kTeam},
            {"is_merged_email", false},
            {"mail_workflow_is_merged", false},
            {"conversation_hidden", false},
            {"effective_display_state", "todo"},
            {"conversation_sort_at", at},
            {"received_at", at}};
}

}  // namespace tidepost::bench
