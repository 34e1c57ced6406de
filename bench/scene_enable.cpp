// Switching a plug-in on in a team space whose last 30 days hold 5,000
// mails, against the gateway stand-in answering every request 20 ms late:
// the switch row, the catch-up's rule job, the sample claims and the
// backfill summary (ten pages of 500). Reports the server requests per
// switch-on.
#include "scenes/switching.hpp"
#include "core/util.hpp"
#include "support/mail_space.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

using namespace tidepost;
using nlohmann::json;

namespace {

const std::string kOrg = "0a000000-0000-4000-8000-0000000000e1";
const std::string kTeam = "33333333-3333-4333-8333-0000000000e1";
const std::string kScene = "5c000000-0000-4000-8000-0000000000e1";
constexpr int kMails = 5000;
// The first eight mail ids, 0 to 7, become the scene's sampleEmailIds.
constexpr int kSamples = 8;

// One signed-in space shared by every iteration: the constructor seeds it once, and reset()
// empties only the enable rows and the jobs, so the mails and the scene stay as seeded.
struct World {
    testsupport::SignedInWorld signed_in;

    World() {
        auto& gw = signed_in.gw;
        testsupport::sign_in_to(signed_in, {.organization_id = kOrg, .team_id = kTeam, .role = "member",
                                            .profile_id = "9e000000-0000-4000-8000-0000000000e1"});
        gw.seed("teams", {{{"id", kTeam}, {"organization_id", kOrg}, {"name", "S"}, {"space_kind", "team"}}});
        std::vector<json> rows;
        json samples = json::array();
        // Mails are spaced 400 s apart going back from one minute ago. The oldest, i = 4999, is 60
        // + 1,999,600 s old, about 23 days, so all fall within 30 days; a larger kMails or step
        // could push some out.
        const auto now = std::chrono::system_clock::now();
        for (int i = 0; i < kMails; ++i) {
            const auto id = fmt::format("e1000000-0000-4000-8000-{:012}", i);
            if (i < kSamples) samples.push_back(id);
            // Every third mail, 1,667 of 5,000, comes from acme.example, the one domain the
            // scene's definition lists.
            rows.push_back({{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"mailbox_id", "mb-1"},
                            {"sender_address", i % 3 ? "a@other.example" : "billing@acme.example"},
                            {"received_at", core::util::iso_millis(now - std::chrono::seconds(60 + i * 400))},
                            {"ai_processed_at", "2026-01-01T00:00:00Z"}, {"handling_state", i % 5 ? "open" : "done"}});
        }
        gw.seed("email_messages", rows);
        gw.seed("user_scenes", {{{"id", kScene}, {"organization_id", kOrg}, {"team_id", kTeam}, {"created_by", "x"},
                                 {"name", "订单"}, {"status", "draft"}, {"prompt", "读订单"},
                                 {"definition_json", {{"domains", {"acme.example"}},
                                                      {"fields", {{{"name", "title"}, {"type", "text"}, {"hint", "h"}}}},
                                                      {"matterKey", {"title"}}, {"titleTemplate", "{title}"},
                                                      {"sampleEmailIds", samples}}}}});
        // Injected last, so the sign-in and seeding above are done before the delay applies.
        testsupport::Fault slow = testsupport::Fault::delayed("*", std::chrono::milliseconds(20));
        slow.times = 0;
        gw.inject(slow);
    }

    // Without this, the second iteration would start with the enable row and jobs left by the
    // first.
    void reset() {
        signed_in.gw.update("team_user_scene_enables", [](std::vector<json>& rows) { rows.clear(); });
        signed_in.gw.update("worker_jobs", [](std::vector<json>& rows) { rows.clear(); });
    }
};

World& world() {
    // Built on the first call, which comes before the timed loop, and never destroyed.
    static auto* w = new World();
    return *w;
}

void BM_SwitchOn5000Mails(benchmark::State& state) {
    auto& w = world();
    double requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.reset();
        auto req = testsupport::SignedInWorld::request("PATCH", "user-scenes/" + kScene + "/enable", {{"enabled", true}});
        // Read after the reset, so the difference taken below leaves out anything the setup sent.
        const auto before = w.signed_in.gw.request_count();
        state.ResumeTiming();
        auto r = scenes::switching::enable(w.signed_in.state, kScene, req);
        // A reply without a backfill object counts as a failure too, since its time would not
        // cover the summary.
        if (!r || !r->as_json()->value["backfill"].is_object()) state.SkipWithError("the switch-on did not go through");
        requests += static_cast<double>(w.signed_in.gw.request_count() - before);
    }
    // The sum is divided by the iterations: 100 requests over 5 runs show as 20.
    state.counters["requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
}
// Wall time, because waiting on delayed answers uses hardly any CPU time.
BENCHMARK(BM_SwitchOn5000Mails)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
