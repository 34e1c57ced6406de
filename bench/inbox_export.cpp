// GET /api/inbox/export through api::serve against the gateway stand-in: a
// selection of 2,000 feed rows read as two filter sets (a members-only
// label in the catalogue splits every read by who may see the row), with
// rule and member names to look up; once as the stand-in answers and once
// with 20 ms added to every stand-in request. Reports the server requests
// one export costs.
#include "inbox_world.hpp"
#include "support/gateway_inbox.hpp"

using namespace tidepost;
using bench::kTeam;
using nlohmann::json;

namespace {

struct World : bench::InboxWorld {
    World() {
        auto& gw = signed_in.gw;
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
            const bool secret = i % 2;
            auto row = bench::feed_row(i);
            row.update({{"ai_labels", secret ? json::array({"secret"}) : json::array()},
                        {"labels_text", secret ? ",secret," : ",,"},
                        {"label_viewers_text", secret ? json(",profile-ann,") : json()},
                        {"subject", "Re: 报价, 第 " + std::to_string(i) + " 版"},
                        {"sender_name", "王五"}, {"sender_address", "w@example.com"}, {"has_run", true},
                        {"rule_id", "rule-" + std::to_string(i % 40)}, {"owner_profile_id", "profile-" + std::to_string(i % 40)},
                        {"status_note", "客户说 \"好\"\r\n下周再谈"}});
            rows.push_back(std::move(row));
        }
        testsupport::seed_feed(gw, rows);
        ready();
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

void BM_InboxExport(benchmark::State& state) {
    auto& w = world();
    w.slow_tables(std::chrono::milliseconds(state.range(0)));
    double requests = 0, bytes = 0;
    for (auto _ : state)
        bytes += static_cast<double>(w.get(state, "quillhub://localhost/api/inbox/export?tab=all", requests).body.size());
    state.counters["server_requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
    state.counters["file_bytes"] = benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
    w.slow_tables(std::chrono::milliseconds(0));
}
BENCHMARK(BM_InboxExport)->ArgName("delay_ms")->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
