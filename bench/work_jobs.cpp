// One cycle of the job worker over 20 due "work_claim" jobs, each turning a
// screened e-mail of a personal space into a work through the script kit,
// against the gateway stand-in answering every table request and server
// function after 100 ms: the wall time per job, and how much of it the kit
// spends running script against waiting for its host's requests, and how
// many round trips of the kit's requests follow one another per job
// (requests sent together count once).
#include "support/signed_in.hpp"
#include "works/jobs.hpp"
#include "works/kit/call.hpp"
#include "works/kit/host.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>

namespace {

using namespace tidepost;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kOrg = "org-b";
constexpr const char* kTeam = "b0b0b0b0-0000-4000-8000-000000000001";
constexpr int kJobs = 20;

void BM_WorkJobCycleOfTwenty(benchmark::State& st) {
    std::int64_t kit_ns = 0, host_ns = 0, requests = 0, rounds = 0;
    std::size_t jobs = 0;
    for (auto _ : st) {
        st.PauseTiming();
        testsupport::SignedInWorld w;
        w.accounts.add(json{{"email", "bo@example.com"}, {"profileId", "p-bo"}, {"name", "Bo"}, {"code", "123456"},
                            {"desktopScreening", true}, {"defaultPersonal", true},
                            {"personal", {{"id", kTeam}, {"organizationId", kOrg}, {"chainRole", "team_admin"},
                                          {"tenantRole", "owner"}}}});
        w.signed_in_as("bo@example.com");
        w.gw.seed("teams", {{{"id", kTeam}, {"organization_id", kOrg}, {"name", "我的"}, {"status", "active"},
                             {"created_by", "p-bo"}, {"space_kind", "personal"}}});
        std::vector<json> mails, queue;
        for (int i = 0; i < kJobs; ++i) {
            const auto id = fmt::format("bench-e{:02}", i);
            mails.push_back({{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"mailbox_id", "mb-1"},
                             {"subject", "付款提醒 " + id}, {"received_at", "2026-01-01T00:00:00.000Z"},
                             {"ai_processed_at", "2026-01-01T00:01:00.000Z"},
                             {"ai_work", {{"title", "付款 " + id}, {"nextStep", "付款"}, {"dueDate", "2099-03-12"}}}});
            queue.push_back({{"id", i + 1}, {"job_type", "work_claim"}, {"dedupe_key", "work-claim:" + id},
                             {"organization_id", kOrg}, {"team_id", kTeam}, {"mailbox_id", "mb-1"}, {"email_message_id", id},
                             {"payload", {{"reason", "screened"}}}, {"status", "queued"}, {"priority", 5}, {"attempts", 0},
                             {"max_attempts", 5}, {"available_at", "2026-01-01T00:00:00.000Z"}});
        }
        w.gw.seed("email_messages", mails);
        w.gw.seed("worker_jobs", queue);
        w.gw.inject({.path = w.gw.table_path("") + "*", .times = 0, .delay = std::chrono::milliseconds(100)});
        w.gw.clear_log();
        std::atomic<std::int64_t> waited{0};
        std::int64_t ran_ns = 0;
        // A request that starts while none is on its way opens a round trip
        // the job waits for; one that starts beside another shares it.
        std::mutex flying_mu;
        int flying = 0;
        std::int64_t kit_rounds = 0;
        Clock::time_point round_start;
        auto services = works::kit::program_services();
        auto table = services.table;
        services.table = [&, table](const auto& remote, std::string_view method, std::string_view path,
                                    const std::optional<std::string>& body, std::optional<std::string_view> prefer) {
            {
                std::lock_guard lock(flying_mu);
                if (flying++ == 0) {
                    ++kit_rounds;
                    round_start = Clock::now();
                }
            }
            auto answer = table(remote, method, path, body, prefer);
            std::lock_guard lock(flying_mu);
            // the wall time some request was on its way
            if (--flying == 0) waited += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - round_start).count();
            return answer;
        };
        const auto runner = [&](const account::remote::Remote& remote, const json& job, std::string_view worker) {
            const auto t0 = Clock::now();
            auto out = works::kit::call(works::kit::Host(w.state, remote.credentials(), services), "runClaimedJob",
                                        {job, json(worker)});
            ran_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
            return out;
        };
        st.ResumeTiming();
        works::jobs::run_with(w.state, {"mb-1"}, runner);
        st.PauseTiming();
        std::size_t done = 0;
        for (const auto& r : w.gw.rows("worker_jobs")) done += r["status"] == "completed";
        if (done != kJobs || w.gw.rows("works").size() != kJobs) st.SkipWithError("not every job became a work");
        kit_ns += ran_ns - waited.load();
        host_ns += waited.load();
        requests += static_cast<std::int64_t>(w.gw.request_count());
        rounds += kit_rounds;
        jobs += kJobs;
        st.ResumeTiming();
    }
    const auto per_job = [&](std::int64_t ns) { return static_cast<double>(ns) / 1e6 / static_cast<double>(jobs); };
    st.counters["kit_script_ms_per_job"] = per_job(kit_ns);
    st.counters["host_wait_ms_per_job"] = per_job(host_ns);
    st.counters["requests_per_job"] = static_cast<double>(requests) / static_cast<double>(jobs);
    // the kit's round trips one after another; the worker's claim adds one
    st.counters["kit_round_trips_per_job"] = static_cast<double>(rounds) / static_cast<double>(jobs);
    st.counters["ms_per_job"] = benchmark::Counter(static_cast<double>(jobs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WorkJobCycleOfTwenty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
