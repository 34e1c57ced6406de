// One handling trial of a personal feedback proposal against the gateway
// stand-in whose screening workflow answers after 300 ms: the e-mail and
// four similar e-mails, two previews each, at most four at once: the wall
// time (about three rounds of answers) and the requests one trial costs.
#include "feedback/trial.hpp"
#include "screening/world.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace tidepost;
using nlohmann::json;

void BM_HandlingTrialOfFive(benchmark::State& st) {
    std::size_t requests = 0, calls = 0, trials = 0, most = 0;
    for (auto _ : st) {
        st.PauseTiming();
        screening::testing::World world;
        const auto now = std::chrono::system_clock::now();
        for (int i = 0; i < 8; ++i)
            world.mail(fmt::format("0d0d0d0d-0000-4000-8000-0000000000{:02}", i),
                       {{"handling_state", "open"},
                        {"state_actor_type", "ai"},
                        {"sender_address", "r@acme.example"},
                        {"received_at", core::util::iso_millis(now - std::chrono::minutes(i + 1))}});
        auto remote = world.remote();
        auto context = feedback::context_of(world.state, remote, "0d0d0d0d-0000-4000-8000-000000000000", "zh",
                                            feedback::kTrialFailed);
        if (!context) {
            st.SkipWithError(context.error().message.c_str());
            return;
        }
        const feedback::HandlingProposal proposal{"skip", "周报不用处理", "domain", "acme.example", "", {}, std::nullopt};
        world.ai.set_delay(std::chrono::milliseconds(300));
        world.gw.clear_log();
        st.ResumeTiming();
        auto trial = feedback::preview_handling(world.state, remote, *context, proposal);
        st.PauseTiming();
        if (!trial) {
            st.SkipWithError(trial.error().message.c_str());
            return;
        }
        requests += world.gw.request_count();
        calls += world.ai.calls().size();
        most = std::max(most, world.ai.most_in_flight());
        ++trials;
        st.ResumeTiming();
    }
    st.counters["requests_per_trial"] = static_cast<double>(requests) / static_cast<double>(trials);
    st.counters["previews_per_trial"] = static_cast<double>(calls) / static_cast<double>(trials);
    st.counters["most_previews_at_once"] = static_cast<double>(most);
}
BENCHMARK(BM_HandlingTrialOfFive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
