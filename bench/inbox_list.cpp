// GET /api/inbox through api::serve against the gateway stand-in: 5,000
// feed rows, a label with three child labels chosen as the filter (four
// keys), a members-only label in the catalogue (every set read twice), and
// 20 ms added to every stand-in request. Reports the server requests one
// page costs.
#include "api/route.hpp"
#include "support/gateway_inbox.hpp"
#include "support/mail_space.hpp"

#include <benchmark/benchmark.h>

using namespace tidepost;
using nlohmann::json;

namespace {

const std::string kTeam = "33333333-3333-4333-8333-333333333333";

struct World {
    testsupport::SignedInWorld signed_in;
    core::state::Registry registry;

    World() {
        testsupport::sign_in_to(signed_in, testsupport::SpaceSpec{});
        auto& gw = signed_in.gw;
        testsupport::serve_inbox_functions(gw);
        gw.seed("organizations", {{{"id", "org-1"}, {"timezone", "Asia/Shanghai"}}});
        gw.seed("email_labels", {{{"id", "l0"}, {"key", "parent"}, {"name", "Parent"}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                                 {{"id", "l1"}, {"key", "c1"}, {"name", "C1"}, {"parent_id", "l0"}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                                 {{"id", "l2"}, {"key", "c2"}, {"name", "C2"}, {"parent_id", "l0"}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                                 {{"id", "l3"}, {"key", "c3"}, {"name", "C3"}, {"parent_id", "l0"}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                                 {{"id", "l4"}, {"key", "secret"}, {"name", "Secret"}, {"visibility", "members"},
                                  {"visible_profile_ids", {"profile-ann"}}, {"organization_id", "org-1"}, {"team_id", kTeam}}});
        const char* keys[] = {"parent", "c1", "c2", "c3", "secret"};
        std::vector<json> rows;
        for (int i = 0; i < 5000; ++i) {
            char id[40], at[32];
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
            std::snprintf(at, sizeof at, "2024-05-%02dT%02d:%02d:00.000Z", 1 + i / 1440 % 28, i / 60 % 24, i % 60);
            const std::string key = keys[i % 5];
            rows.push_back({{"email_id", id}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"is_merged_email", false},
                            {"mail_workflow_is_merged", false}, {"conversation_hidden", false},
                            {"effective_display_state", "todo"}, {"ai_labels", {key}}, {"labels_text", "," + key + ","},
                            {"label_viewers_text", key == "secret" ? json(",profile-ann,") : json()},
                            {"conversation_sort_at", at}, {"received_at", at}, {"subject", id}});
        }
        testsupport::seed_feed(gw, rows);
        testsupport::Fault slow;
        slow.path = gw.table_path("") + "*";
        slow.times = 0;
        slow.delay = std::chrono::milliseconds(20);
        gw.inject(slow);
        registry.manage(signed_in.state);
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

void BM_InboxPage(benchmark::State& state) {
    auto& w = world();
    double requests = 0;
    for (auto _ : state) {
        const auto before = w.signed_in.gw.request_count();
        auto r = api::serve(w.registry, api::http::Request{"GET", "quillhub://localhost/api/inbox?label=parent&limit=50", {}, {}});
        if (r.status != 200) state.SkipWithError(("status " + std::to_string(r.status) + " " + r.body).c_str());
        requests += static_cast<double>(w.signed_in.gw.request_count() - before);
    }
    state.counters["server_requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InboxPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
