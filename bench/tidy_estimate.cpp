// One tidy-up estimate with all three steps over 20,000 e-mails of the
// space, every stand-in table request answering after 20 ms: the nine
// exact counts run side by side, then the two edge reads. Wall time per
// estimate and server requests per estimate; ten runs, the median is the
// figure.
#include "inbox_world.hpp"

#include "mail/mailbox.hpp"

#include <fmt/core.h>

using namespace tidepost;
using bench::kTeam;
using nlohmann::json;

namespace {

const std::string kMailbox = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa1";

struct World : bench::InboxWorld {
    World() {
        auto& gw = signed_in.gw;
        std::vector<json> mails;
        for (int i = 0; i < 20'000; ++i) {
            const char* status = i % 5 == 0 ? "pending" : i % 7 == 0 ? "failed" : "completed";
            mails.push_back({{"id", fmt::format("00000000-0000-4000-8000-{:012}", i)}, {"organization_id", "org-1"},
                             {"team_id", kTeam}, {"mailbox_id", kMailbox}, {"subject", "s"},
                             {"received_at", fmt::format("2025-{:02}-{:02}T00:00:00Z", 1 + i % 12, 1 + i % 28)},
                             {"processing_status", status}, {"ai_labels", i % 3 ? json::array() : json{"k"}},
                             {"ai_processed_at", std::string(status) == "completed" ? json("2025-01-01T00:00:00Z") : json(nullptr)},
                             {"handling_state", i % 4 ? "open" : "done"}, {"state_actor_type", "ai"}});
        }
        gw.seed("email_messages", std::move(mails));
        signed_in.state.mailboxes->store(
            "seal", {mail::ServerMailbox{kMailbox, "a@x.test", "connected", std::string("pw"),
                                         json{{"host", "127.0.0.1"}, {"port", 1}, {"secure", true}, {"smtpHost", "127.0.0.1"},
                                              {"smtpPort", 1}, {"smtpSecurity", "tls"}}}});
        ready();
        slow_tables(std::chrono::milliseconds(20));
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

void BM_TidyEstimate(benchmark::State& state) {
    auto& w = world();
    double requests = 0;
    for (auto _ : state)
        w.get(state, "quillhub://localhost/api/mail-tidy/estimate?steps=relabel,analyze,group&days=all", requests);
    state.counters["server_requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TidyEstimate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
