// POST /api/emails/batch-state through batch handling against the gateway
// stand-in: 100 triaging e-mails marked done in one batch, with a
// members-only label in the catalogue (so every e-mail's labels are read).
// Reports the server requests per e-mail.
#include "labels/handling/batch.hpp"
#include "support/gateway_handling.hpp"
#include "support/gateway_labels.hpp"
#include "support/mail_space.hpp"

#include <benchmark/benchmark.h>

using namespace tidepost;
using nlohmann::json;

namespace {

const std::string kTeam = "33333333-3333-4333-8333-333333333333";
constexpr int kEmails = 100;

// The signed-in space that the iterations share. `ids` holds the seeded e-mails' ids in row order,
// so the request body built from it names exactly the rows in `email_messages`.
struct World {
    testsupport::SignedInWorld signed_in;
    json ids = json::array();

    World() {
        auto& gw = signed_in.gw;
        testsupport::serve_labels(gw);
        testsupport::serve_handling(gw);
        testsupport::sign_in_to(signed_in, {.role = "member"});
        gw.seed("email_labels", {{{"id", "l1"}, {"key", "secret"}, {"name", "Secret"}, {"visibility", "members"},
                                  {"visible_profile_ids", {"profile-ann"}}, {"organization_id", "org-1"}, {"team_id", kTeam}}});
        std::vector<json> rows;
        for (int i = 0; i < kEmails; ++i) {
            char id[40];
            // Twelve padded digits give an id of UUID shape: i = 7 ends in 000000000007. That is
            // 36 characters and the terminator, which fits the 40 bytes.
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
            ids.push_back(id);
            rows.push_back({{"id", id}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"handling_state", "triaging"},
                            {"ai_labels", {"secret"}}, {"subject", id}});
        }
        gw.seed("email_messages", rows);
    }

    // Puts every e-mail back to triaging and empties the events, so that each batch starts from
    // the same state; otherwise a second iteration would meet e-mails already done.
    void reset() {
        signed_in.gw.update("email_messages", [](std::vector<json>& rows) {
            for (auto& r : rows) r["handling_state"] = "triaging";
        });
        signed_in.gw.update("email_handling_events", [](std::vector<json>& rows) { rows.clear(); });
    }
};

// Built on the first call and kept until the process ends, so the seeding is paid once even when
// the library runs the benchmark function several times to settle the iteration count.
World& world() {
    static auto* w = new World();
    return *w;
}

void BM_BatchDone(benchmark::State& state) {
    auto& w = world();
    const auto body = json{{"action", "done"}, {"ids", w.ids}}.dump();
    double requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.reset();
        auto req = testsupport::SignedInWorld::request("POST", "emails/batch-state");
        req.body = body;
        // Read after the reset and right before the call, so the difference covers the batch
        // alone.
        const auto before = w.signed_in.gw.request_count();
        state.ResumeTiming();
        auto r = labels::handling::batch_state(w.signed_in.state, req);
        // A partial success fails the run too: 99 of 100 would make the figure per e-mail
        // misleading.
        if (!r || r->as_json()->value["succeeded"] != kEmails) state.SkipWithError("the batch did not go through");
        // A batch that costs 250 requests adds 2.5; kAvgIterations later divides the sum by the
        // iterations, so two such batches still report 2.5.
        requests += static_cast<double>(w.signed_in.gw.request_count() - before) / kEmails;
    }
    state.counters["requests_per_email"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BatchDone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
