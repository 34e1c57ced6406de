// The works pages at scale, with every stand-in table request answering
// after 50 ms (a server a continent away): the default works list over
// 1,000 open works (one read, ordered here, then owner names and e-mail
// summaries in batches), and the detail of a work with 100 e-mails and 150
// listed attachments (two stages of parallel reads). Wall time per page and
// server requests per page; ten runs, the median is the figure.
#include "inbox_world.hpp"

#include <fmt/core.h>

using namespace tidepost;
using bench::kTeam;
using nlohmann::json;

namespace {

std::string id_of(int kind, int i) { return fmt::format("{:08x}-0000-4000-8000-{:012}", kind, i); }

struct World : bench::InboxWorld {
    World() {
        auto& gw = signed_in.gw;
        std::vector<json> works, links, mails, attachments, profiles;
        for (int i = 0; i < 1000; ++i) {
            works.push_back({{"id", id_of(1, i)}, {"organization_id", "org-1"}, {"team_id", kTeam},
                             {"app_id", i % 3 ? json("bills") : json(nullptr)}, {"title", fmt::format("账单 {}", i)},
                             {"next_step", "付款"}, {"status", "todo"},
                             {"due_at", i % 4 ? json(fmt::format("2025-0{}-{:02}T00:00:00Z", 1 + i % 9, 1 + i % 28)) : json(nullptr)},
                             {"fields", {{"vendor", "Acme"}}}, {"field_changes", json::array()}, {"email_count", 1},
                             {"owner_profile_id", fmt::format("p-{}", i % 20)}, {"updated_at", "2025-01-01T00:00:00Z"}});
            links.push_back({{"organization_id", "org-1"}, {"team_id", kTeam}, {"work_id", id_of(1, i)},
                             {"email_id", id_of(2, i)}});
            mails.push_back({{"id", id_of(2, i)}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"subject", "s"},
                             {"received_at", fmt::format("2025-01-{:02}T00:00:00Z", 1 + i % 28)},
                             {"ai_summary", "请在月底前付款"}, {"handling_state", "todo"}});
        }
        for (int i = 0; i < 20; ++i) profiles.push_back({{"id", fmt::format("p-{}", i)}, {"display_name", fmt::format("成员 {}", i)}});
        // the detail's work: 100 more e-mails, 150 attachments among them
        for (int i = 0; i < 100; ++i) {
            links.push_back({{"organization_id", "org-1"}, {"team_id", kTeam}, {"work_id", id_of(1, 0)}, {"email_id", id_of(3, i)}});
            mails.push_back({{"id", id_of(3, i)}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"subject", "s"},
                             {"received_at", fmt::format("2024-12-{:02}T00:00:00Z", 1 + i % 28)}, {"handling_state", "todo"}});
        }
        for (int i = 0; i < 150; ++i)
            attachments.push_back({{"id", id_of(4, i)}, {"organization_id", "org-1"}, {"team_id", kTeam},
                                   {"email_message_id", id_of(3, i % 100)}, {"filename", "a.pdf"},
                                   {"content_disposition", "attachment"}, {"size_bytes", 1000},
                                   {"created_at", "2024-12-01T00:00:00Z"}});
        gw.seed("works", std::move(works));
        gw.seed("work_emails", std::move(links));
        gw.seed("email_messages", std::move(mails));
        gw.seed("email_attachments", std::move(attachments));
        gw.seed("profiles", std::move(profiles));
        ready();
        slow_tables(std::chrono::milliseconds(50));
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

void run(benchmark::State& state, const std::string& url) {
    auto& w = world();
    double requests = 0;
    for (auto _ : state) w.get(state, url, requests);
    state.counters["server_requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
}

void BM_WorksDefaultList(benchmark::State& state) { run(state, "quillhub://localhost/api/works"); }
BENCHMARK(BM_WorksDefaultList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_WorkDetail(benchmark::State& state) { run(state, "quillhub://localhost/api/works/" + id_of(1, 0)); }
BENCHMARK(BM_WorkDetail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
