// GET /api/inbox/export through api::serve against the gateway stand-in: a
// selection of 2,000 feed rows read as two filter sets (a members-only
// label in the catalogue splits every read by who may see the row), with
// rule and member names to look up; once as the stand-in answers and once
// with 20 ms added to every stand-in request. Reports the server requests
// one export costs.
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
        gw.seed("organizations", {{{"id", "org-1"}, {"timezone", "Asia/Shanghai"}}});
        gw.seed("teams", {{{"id", kTeam}, {"name", "Sales"}}});
        gw.seed("email_labels", {{{"id", "l1"}, {"key", "secret"}, {"name", "Secret"}, {"visibility", "members"},
                                  {"visible_profile_ids", {"profile-ann"}}, {"organization_id", "org-1"}, {"team_id", kTeam}}});
        std::vector<json> rules, profiles;
        for (int i = 0; i < 40; ++i) {
            rules.push_back({{"id", "rule-" + std::to_string(i)}, {"name", "规则 " + std::to_string(i)}, {"team_id", kTeam}});
            profiles.push_back({{"id", "profile-" + std::to_string(i)}, {"display_name", "成员 " + std::to_string(i)}});
        }
        gw.seed("mail_alert_rules", rules);
        gw.seed("profiles", profiles);
        std::vector<json> rows;
        for (int i = 0; i < 2000; ++i) {
            char id[40], at[32];
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
            std::snprintf(at, sizeof at, "2024-05-%02dT%02d:%02d:00.000Z", 1 + i / 1440 % 28, i / 60 % 24, i % 60);
            const bool secret = i % 2;
            rows.push_back({{"email_id", id}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"is_merged_email", false},
                            {"mail_workflow_is_merged", false}, {"conversation_hidden", false},
                            {"effective_display_state", "todo"}, {"ai_labels", secret ? json::array({"secret"}) : json::array()},
                            {"labels_text", secret ? ",secret," : ",,"},
                            {"label_viewers_text", secret ? json(",profile-ann,") : json()},
                            {"conversation_sort_at", at}, {"received_at", at}, {"subject", "Re: 报价, 第 " + std::to_string(i) + " 版"},
                            {"sender_name", "王五"}, {"sender_address", "w@example.com"}, {"has_run", true},
                            {"rule_id", "rule-" + std::to_string(i % 40)}, {"owner_profile_id", "profile-" + std::to_string(i % 40)},
                            {"status_note", "客户说 \"好\"\r\n下周再谈"}});
        }
        testsupport::seed_feed(gw, rows);
        registry.manage(signed_in.state);
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

void BM_InboxExport(benchmark::State& state) {
    auto& w = world();
    auto& gw = w.signed_in.gw;
    gw.clear_faults();
    if (state.range(0) > 0) {
        testsupport::Fault slow;
        slow.path = gw.table_path("") + "*";
        slow.times = 0;
        slow.delay = std::chrono::milliseconds(state.range(0));
        gw.inject(slow);
    }
    double requests = 0, bytes = 0;
    for (auto _ : state) {
        const auto before = gw.request_count();
        auto r = api::serve(w.registry, api::http::Request{"GET", "quillhub://localhost/api/inbox/export?tab=all", {}, {}});
        if (r.status != 200) state.SkipWithError(("status " + std::to_string(r.status) + " " + r.body).c_str());
        requests += static_cast<double>(gw.request_count() - before);
        bytes += static_cast<double>(r.body.size());
    }
    state.counters["server_requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
    state.counters["file_bytes"] = benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
    gw.clear_faults();
}
BENCHMARK(BM_InboxExport)->ArgName("delay_ms")->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
