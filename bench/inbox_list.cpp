// GET /api/inbox through api::serve against the gateway stand-in: 5,000
// feed rows, a label with three child labels chosen as the filter (four
// keys), a members-only label in the catalogue (every set read twice), and
// 20 ms added to every stand-in request. Reports the server requests one
// page costs and the round trips made one after another (its time over the
// added delay). A second run adds 300 ms instead, so that the waits dwarf
// the page's own work, and takes the time of a page without added delay
// off, so that the round trips show whole. A third run, at 300 ms too, asks
// for the plain first page (no filter) with the members-only label opened
// to everyone, so that no set is read twice.
#include "inbox_world.hpp"
#include "support/gateway_inbox.hpp"

using namespace tidepost;
using bench::kTeam;
using nlohmann::json;

namespace {

struct World : bench::InboxWorld {
    World() {
        auto& gw = signed_in.gw;
        testsupport::serve_inbox_functions(gw);
        gw.seed("email_labels", {{{"id", "l0"}, {"key", "parent"}, {"name", "Parent"}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                                 {{"id", "l1"}, {"key", "c1"}, {"name", "C1"}, {"parent_id", "l0"}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                                 {{"id", "l2"}, {"key", "c2"}, {"name", "C2"}, {"parent_id", "l0"}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                                 {{"id", "l3"}, {"key", "c3"}, {"name", "C3"}, {"parent_id", "l0"}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                                 {{"id", "l4"}, {"key", "secret"}, {"name", "Secret"}, {"visibility", "members"},
                                  {"visible_profile_ids", {"profile-ann"}}, {"organization_id", "org-1"}, {"team_id", kTeam}}});
        const char* keys[] = {"parent", "c1", "c2", "c3", "secret"};
        std::vector<json> rows;
        for (int i = 0; i < 5000; ++i) {
            const std::string key = keys[i % 5];
            auto row = bench::feed_row(i);
            row.update({{"ai_labels", {key}}, {"labels_text", "," + key + ","},
                        {"label_viewers_text", key == "secret" ? json(",profile-ann,") : json()},
                        {"subject", row["email_id"]}});
            rows.push_back(std::move(row));
        }
        testsupport::seed_feed(gw, rows);
        slow_tables(std::chrono::milliseconds(20));
        ready();
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

constexpr const char* kUrl = "quillhub://localhost/api/inbox?label=parent&limit=50";

void BM_InboxPage(benchmark::State& state) {
    auto& w = world();
    const auto own = w.own_time(state, kUrl);
    double requests = 0;
    w.count_round_trips(state);
    for (auto _ : state) w.get(state, kUrl, requests);
    state.counters["server_requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
    w.count_round_trips(state, own);
}
BENCHMARK(BM_InboxPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pages of `url` with 300 ms on every table request: the round trips in
// sequence and the requests a page makes. The tables are quick again after.
void round_trips_of(benchmark::State& state, const char* url) {
    auto& w = world();
    w.slow_tables(std::chrono::milliseconds(300));
    const auto own = w.own_time(state, url);
    double requests = 0;
    w.count_round_trips(state);
    for (auto _ : state) w.get(state, url, requests);
    w.count_round_trips(state, own);
    w.slow_tables(std::chrono::milliseconds(20));
    state.counters["server_requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
}

void BM_InboxPageRoundTrips(benchmark::State& state) { round_trips_of(state, kUrl); }
BENCHMARK(BM_InboxPageRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainInboxPageRoundTrips(benchmark::State& state) {
    auto& w = world();
    auto members_only = [&](bool on) {
        w.signed_in.gw.update("email_labels", [on](std::vector<json>& rows) {
            for (auto& r : rows)
                if (r["key"] == "secret") r["visibility"] = on ? "members" : "everyone";
        });
    };
    members_only(false);
    round_trips_of(state, "quillhub://localhost/api/inbox?limit=50");
    members_only(true);
}
BENCHMARK(BM_PlainInboxPageRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
