// One call of the script kit's real bundle, by step: creating the runtime
// and context ("建运行时"), that plus evaluating the whole bundle
// ("加载脚本"), and the whole call of the entry workTitle through the host
// with its JSON in and out (the rest is "执行" and "结果转 JSON").
#include "api/timing.hpp"
#include "server/serverdb.hpp"
#include "support/api_state.hpp"
#include "support/temp_dir.hpp"
#include "works/kit/bundle.hpp"
#include "works/kit/call.hpp"
#include "works/kit/engine.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

using namespace tidepost;
namespace kit = works::kit;

struct World {
    testsupport::TempDir dir{"bench-kit"};
    core::state::AppState state = testsupport::make_state(dir.path());
    World() { state.server_db = std::make_shared<server::serverdb::ServerDb>("http://127.0.0.1:9/rest/v1"); }
    kit::Host host() const { return kit::Host(state, {"token", {}}, kit::program_services()); }
};

World& world() {
    static auto* w = new World();
    return *w;
}

void BM_RuntimeAndContext(benchmark::State& state) {
    for (auto _ : state) {
        kit::engine::Runtime rt(JS_NewRuntime());
        JS_SetMemoryLimit(rt.get(), 268'435'456);
        JS_SetMaxStackSize(rt.get(), 1'048'576);
        kit::engine::Context ctx(JS_NewContext(rt.get()));
        benchmark::DoNotOptimize(ctx.get());
    }
}
BENCHMARK(BM_RuntimeAndContext)->Unit(benchmark::kMicrosecond);

void BM_RuntimeAndBundle(benchmark::State& state) {
    const auto bundle = kit::bundle();
    state.counters["bundle_bytes"] = static_cast<double>(bundle.size());
    for (auto _ : state) {
        kit::engine::Runtime rt(JS_NewRuntime());
        JS_SetMemoryLimit(rt.get(), 268'435'456);
        JS_SetMaxStackSize(rt.get(), 1'048'576);
        kit::engine::Context ctx(JS_NewContext(rt.get()));
        kit::engine::Value v(ctx.get(), JS_Eval(ctx.get(), bundle.data(), bundle.size(), "eval_script",
                                                JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT));
        if (v.is_exception()) state.SkipWithError("the bundle does not load");
    }
}
BENCHMARK(BM_RuntimeAndBundle)->Unit(benchmark::kMicrosecond);

void BM_WholeCall(benchmark::State& state) {
    const nlohmann::json work = {{"id", "w1"}, {"title", "三月房租"}, {"app_id", "us:x"}, {"fields", {{"amount", 3000}}}};
    for (auto _ : state) {
        api::timing::Steps steps("workTitle", false);
        auto out = kit::call_script(world().host(), kit::bundle(), "workTitle", {work, "zh"}, kit::Limits{}, steps);
        if (!out) state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_WholeCall)->Unit(benchmark::kMicrosecond);

}  // namespace
