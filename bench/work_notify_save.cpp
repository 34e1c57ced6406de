// The reminder-hour save (PATCH /api/me/work-notify {"remindHour": h}) in
// the demo world: the works scripts/demo_works.py makes for the demo's
// personal space (300, of them 240 open and about 205 with a due date:
// bills, trips, the "房租" plug-in's and generic ones), their reminders
// planned at 9 o'clock first. Each run moves the hour by one. The
// benchmark's time is the time to the answer; the counters are the gateway
// requests logged by the answer (whoever made them), the requests and the
// milliseconds until the reminders are re-planned, and the requests of the
// re-plan per open work. Once against the stand-in as it is, and once with
// every request 20 ms late, as a server at a real distance answers.
#include "account/remote.hpp"
#include "feed/work_notify.hpp"
#include "support/mail_space.hpp"
#include "works/reminders.hpp"
#include "works/replan.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

using namespace tidepost;
using nlohmann::json;

namespace {

// The demo's ids (scripts/demo-seed.py).
const std::string kOrg = "d0000000-0000-4000-8000-000000000001";
const std::string kPersonal = "d0000000-0000-4000-8000-000000000002";
const std::string kProfile = "d0000000-0000-4000-8000-000000000004";

// The demo's works and the plug-in they use, as scripts/demo_works.py makes them.
json demo_works() {
    const std::string command = "python3 -c 'import json, sys; sys.dont_write_bytecode = True; sys.path.insert(0, \"" +
                                std::string(TIDEPOST_SOURCE_DIR) + "/scripts\"); import demo_works; print(json.dumps(" +
                                "demo_works.generate(\"" + kOrg + "\", \"" + kPersonal + "\", \"" + kProfile + "\")))'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("python3 did not start");
    std::string out;
    std::array<char, 65536> buf{};
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0;) out.append(buf.data(), n);
    return json::parse(out);
}

struct World {
    testsupport::SignedInWorld signed_in;
    std::size_t open_works = 0;
    int hour = 9;

    World() {
        testsupport::sign_in_to(signed_in, {.organization_id = kOrg, .team_id = kPersonal, .personal = true,
                                            .role = "team_admin", .name = "我的", .profile_id = kProfile});
        auto tables = demo_works();
        for (const auto& w : tables["works"])
            if (w["status"] == "todo") ++open_works;
        if (auto r = signed_in.gw.load_seed({{"tables", std::move(tables)}}); !r) throw std::runtime_error(r.error());
        // the reminders as the works' changes planned them, at the default hour
        auto remote = account::remote::connect(signed_in.state);
        if (!remote) throw std::runtime_error(remote.error().message);
        works::resync_reminders(signed_in.state, *remote, std::nullopt);
    }

    void save(benchmark::State& state, double& by_answer, double& total, double& replan_ms) {
        hour = hour == 10 ? 11 : 10;
        auto req = testsupport::SignedInWorld::request("PATCH", "me/work-notify", {{"remindHour", hour}});
        auto& gw = signed_in.gw;
        const auto before = gw.request_count();
        const auto start = std::chrono::steady_clock::now();
        auto r = feed::work_notify::update(signed_in.state, req);
        const auto answered = std::chrono::steady_clock::now();
        by_answer += static_cast<double>(gw.request_count() - before);
        if (!r || r->as_json()->value["remindHour"] != hour) state.SkipWithError("the save did not go through");
        if (!works::replan::wait_idle(std::chrono::minutes(10))) state.SkipWithError("the re-plan did not end");
        const auto done = std::chrono::steady_clock::now();
        total += static_cast<double>(gw.request_count() - before);
        replan_ms += std::chrono::duration<double, std::milli>(done - start).count();
        state.SetIterationTime(std::chrono::duration<double>(answered - start).count());
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

void run(benchmark::State& state, std::chrono::milliseconds late) {
    auto& w = world();
    w.signed_in.gw.clear_faults();
    if (late.count() > 0) {
        auto slow = testsupport::Fault::delayed("*", late);
        slow.times = 0;
        w.signed_in.gw.inject(slow);
    }
    double by_answer = 0, total = 0, replan_ms = 0;
    for (auto _ : state) w.save(state, by_answer, total, replan_ms);
    w.signed_in.gw.clear_faults();
    using benchmark::Counter;
    state.counters["requests_by_answer"] = Counter(by_answer, Counter::kAvgIterations);
    state.counters["requests_replanned"] = Counter(total, Counter::kAvgIterations);
    state.counters["ms_replanned"] = Counter(replan_ms, Counter::kAvgIterations);
    state.counters["open_works"] = static_cast<double>(w.open_works);
}

void BM_ReminderHourSave(benchmark::State& state) { run(state, std::chrono::milliseconds(0)); }
BENCHMARK(BM_ReminderHourSave)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

void BM_ReminderHourSave20msPerRequest(benchmark::State& state) { run(state, std::chrono::milliseconds(20)); }
BENCHMARK(BM_ReminderHourSave20msPerRequest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace
