// One screening round of 20 due jobs against the gateway stand-in whose
// screening workflow answers after 300 ms: the wall time (bounded by the 4
// workers: about five answers in a row) and the requests one e-mail costs.
#include "screening/round.hpp"
#include "screening/world.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace tidepost;

void BM_ScreeningRoundOfTwenty(benchmark::State& st) {
    std::size_t requests = 0, calls = 0, rounds = 0;
    for (auto _ : st) {
        st.PauseTiming();
        screening::testing::World world;
        for (int i = 0; i < 20; ++i) world.mail(fmt::format("b{:02}", i));
        world.ai.set_delay(std::chrono::milliseconds(300));
        world.gw.clear_log();
        st.ResumeTiming();
        screening::round::run(world.state, {screening::testing::kMailbox});
        st.PauseTiming();
        requests += world.gw.request_count();
        calls += world.ai.calls().size();
        ++rounds;
        st.ResumeTiming();
    }
    st.counters["requests_per_email"] = static_cast<double>(requests) / static_cast<double>(rounds * 20);
    st.counters["workflow_calls_per_round"] = static_cast<double>(calls) / static_cast<double>(rounds);
}
BENCHMARK(BM_ScreeningRoundOfTwenty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
