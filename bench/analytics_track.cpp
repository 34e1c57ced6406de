// The cost of recording a usage event on the caller's thread (`track` into
// the bounded channel, free and full) and how many events a second the
// thread "analytics" stores into its queue (cleaning, body and insert into
// "analytics.db" on disk).
#include "diagnostics/analytics.hpp"
#include "diagnostics/analytics_queue.hpp"
#include "diagnostics/analytics_state.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

using namespace tidepost::diagnostics::analytics;
namespace ts = tidepost::testsupport;

const nlohmann::json& props() {
    static const nlohmann::json p = {{"feature", "works"}, {"tab", "mine"}, {"count", 12}};
    return p;
}

// A channel with room: the caller's whole cost; drained between batches.
void BM_TrackChannelFree(benchmark::State& state) {
    Channel channel(1000);
    std::atomic<std::uint64_t> dropped{0};
    int n = 0;
    for (auto _ : state) {
        offer(channel, dropped, "feature_used", props());
        if (++n == 1000) {
            state.PauseTiming();
            (void)channel.drain();
            n = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackChannelFree);

// A full channel: the event is dropped (one log line per hundred drops).
void BM_TrackChannelFull(benchmark::State& state) {
    Channel channel(1000);
    std::atomic<std::uint64_t> dropped{1};  // keeps the drops off the hundreds mostly
    for (int i = 0; i < 1000; ++i) offer(channel, dropped, "feature_used", props());
    for (auto _ : state) offer(channel, dropped, "feature_used", props());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackChannelFull);

// Events stored into the queue on disk, one at a time as the thread does.
void BM_AcceptIntoQueue(benchmark::State& state) {
    ts::TempDir dir{"analytics-bench"};
    LocalState local(dir.path() / "analytics.json", "TidePost");
    auto queue = Queue::open(dir.path() / "analytics.db");
    Origin origin{"0.1.9", "linux", "x86_64"};
    for (auto _ : state)
        accept(*queue, {"feature_used", props(), std::chrono::system_clock::now()}, &local, origin, "0123456789abcdef",
               1'700'000'000);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptIntoQueue)->Unit(benchmark::kMicrosecond);

}  // namespace
