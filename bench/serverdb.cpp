// Table API requests per second through the one table API client against
// the gateway stand-in on loopback, with 1 and 8 callers at once (8 is the
// in-flight gate's width, so the second figure shows what the gate admits).
#include "server/serverdb.hpp"

#include "support/gateway.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace tidepost;

struct World {
    testsupport::Gateway gateway;
    server::serverdb::ServerDb db{gateway.table_base()};
    World() {
        std::vector<nlohmann::json> rows;
        for (int i = 0; i < 200; ++i) {
            rows.push_back({{"id", "w" + std::to_string(i)}, {"team_id", i % 4 == 0 ? "t1" : "t2"}, {"n", i}});
        }
        gateway.seed("works", rows);
    }
};

World& world() {
    static auto* w = new World();  // lives for the whole run; threads share it
    return *w;
}

void BM_RowsRead(benchmark::State& state) {
    auto& w = world();
    server::serverdb::Query q;
    q.filter("team_id", "eq", "t1").order("n.desc").param("limit", std::uint64_t{20});
    for (auto _ : state) {
        auto rows = w.db.rows("bench-token", "works", q);
        if (!rows || rows->size() != 20) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowsRead)->Threads(1)->Threads(8)->UseRealTime();

void BM_Count(benchmark::State& state) {
    auto& w = world();
    server::serverdb::Query q;
    q.filter("team_id", "eq", "t2");
    for (auto _ : state) {
        auto n = w.db.count("bench-token", "works", q);
        if (!n || *n != 150) state.SkipWithError("count failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Count)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
