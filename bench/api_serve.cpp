// One trivial local API request (the router's own fixed answer), through
// api::serve in this process and through the headless loopback server with
// one and eight concurrent clients (keep-alive connections).
#include "api/route.hpp"
#include "desktop/platform/headless/server.hpp"
#include "support/api_state.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>

using namespace tidepost;

namespace {

// The members are built in the order written and destroyed in reverse, so the server, which takes
// the registry by reference, comes after it and goes first.
struct World {
    testsupport::TempDir dir{"bench-serve"};
    core::state::Registry registry;
    desktop::platform::headless::Server server{registry, 0};

    // The registry gets its state before the server starts, so no request can arrive ahead of it.
    // A failed start aborts the run, since neither benchmark could go on.
    World() {
        registry.manage(testsupport::make_state(dir.path()));
        if (!server.start()) std::abort();
    }
};

// Both benchmarks and all their threads share this one world. The function-local static is built
// once even when eight threads arrive together, and the pointer is never deleted, so no teardown
// runs at exit.
World& world() {
    static auto* w = new World();
    return *w;
}

void BM_ServeInProcess(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        auto r = api::serve(w.registry, api::http::Request{"GET", "quillhub://localhost/api/inbox/suggested-senders", {}, {}});
        if (r.status != 200) state.SkipWithError("unexpected status");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServeInProcess)->Threads(1)->Threads(8)->UseRealTime();

void BM_ServeLoopback(benchmark::State& state) {
    auto& w = world();
    // Each benchmark thread makes its own client before the loop, so the timed requests can reuse
    // one connection instead of connecting every time.
    httplib::Client client("127.0.0.1", w.server.port());
    client.set_keep_alive(true);
    for (auto _ : state) {
        auto r = client.Get("/api/inbox/suggested-senders");
        if (!r || r->status != 200) state.SkipWithError("request failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServeLoopback)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
