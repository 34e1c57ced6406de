// Ordering 2,000 recent e-mails as trial samples for one proposal: the
// domain test, the subject likeness by character pairs and the stable sort
// of a personal feedback trial.
#include "feedback/sampling.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <random>

namespace {

using namespace tidepost;
using nlohmann::json;

// The fixed seed gives the same records on every run of one build. Another compiler may order the
// generator calls within an expression differently and so build other subjects.
std::vector<feedback::SameKind> records() {
    std::vector<feedback::SameKind> out;
    std::mt19937 rng(11);
    const char* words[] = {"周报", "发票", "Invoice", "订单确认", "Weekly report", "物流通知", "会议邀请", "账单"};
    for (int i = 0; i < 2000; ++i) {
        const std::string subject = std::string(words[rng() % 8]) + " " + std::to_string(rng() % 100000) + " " +
                                    words[rng() % 8];
        // With 40 domains over 2,000 records, about 50 fall in d7.example, the domain asked for
        // below.
        const std::string domain = "d" + std::to_string(rng() % 40) + ".example";
        // The seconds run from 10 to 59, so they always have two digits. Only 50 distinct times
        // exist, so many records tie on time.
        out.push_back(feedback::SameKind::from_row({{"id", "e" + std::to_string(i)},
                                                    {"subject", subject},
                                                    {"sender_address", "a@" + domain},
                                                    {"received_at", "2025-03-01T08:00:" + std::to_string(10 + rng() % 50) + ".000Z"},
                                                    {"handling_state", "open"},
                                                    {"state_actor_type", "ai"}},
                                                   std::nullopt));
    }
    return out;
}

void PickSamples2000(benchmark::State& state) {
    const auto all = records();
    for (auto _ : state) {
        // The subject shares words with some records and not with others, so likeness varies. With
        // no limit, the result is not cut to a few samples.
        auto picked = feedback::pick_samples(all, std::string("d7.example"), "周报 2025-11 Weekly report", feedback::kNoLimit);
        benchmark::DoNotOptimize(picked);
    }
}
BENCHMARK(PickSamples2000)->Unit(benchmark::kMillisecond);

}  // namespace
