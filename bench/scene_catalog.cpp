// The plug-in page's catalogue (GET /api/user-scenes) of a team with 25 own
// plug-ins, 200 public ones of other organisations and 220 switch rows (100
// of them switched-on plug-ins of other spaces that are not public, pinned
// to versions), against the gateway stand-in answering every table request
// 20 ms late. Reported: wall time per call and the table requests one call
// makes (five at most: own, switch rows, public, switched-on by id, versions).
#include "scenes/listing.hpp"
#include "support/mail_space.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

namespace {

using namespace tidepost;
using nlohmann::json;

const std::string kOrg = "0a000000-0000-4000-8000-000000000001";
const std::string kOtherOrg = "0a000000-0000-4000-8000-000000000002";
const std::string kTeam = "33333333-3333-4333-8333-333333333333";
const std::string kOtherTeam = "33333333-3333-4333-8333-444444444444";

// kind becomes eight hex digits and n twelve decimal ones: uuid(7, 3) is
// 00000007-0000-4000-8000-000000000003. A separate kind for each group of rows keeps ids apart
// although n restarts at 0.
std::string uuid(int kind, int n) { return fmt::format("{:08x}-0000-4000-8000-{:012}", kind, n); }

// Only a public scene gets a public_version_id, uuid(7, n), so the caller has to seed a version
// under that id. updated_at stays within days 1 to 28: n = 30 gives 2026-01-03.
json scene(int kind, int n, const std::string& org, const std::string& team, const std::string& status) {
    return {{"id", uuid(kind, n)},
            {"organization_id", org},
            {"team_id", team},
            {"created_by", uuid(9, 0)},
            {"name", fmt::format("插件 {}-{}", kind, n)},
            {"description", "每月账单"},
            {"icon", "ReceiptText"},
            {"status", status},
            {"prompt", "账单提醒"},
            {"definition_json",
             {{"domains", {fmt::format("d{}.example", n)}},
              {"fields", {{{"name", "title"}, {"type", "text"}, {"hint", "事项"}}, {{"name", "amount"}, {"type", "money"}, {"hint", "金额"}}}},
              {"matterKey", {"title"}},
              {"titleTemplate", "{title}"},
              {"keywords", {"账单", "缴费"}}}},
            {"public_version_id", status == "public" ? json(uuid(7, n)) : json(nullptr)},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"updated_at", fmt::format("2026-01-{:02}T00:00:00Z", 1 + n % 28)}};
}

void BM_SceneCatalog(benchmark::State& state) {
    testsupport::SignedInWorld world;
    testsupport::SpaceSpec space{kOrg, kTeam, false, "member", "财务组", uuid(9, 0)};
    testsupport::sign_in_to(world, space);
    std::vector<json> scenes, versions, switches;
    for (int i = 0; i < 25; ++i) scenes.push_back(scene(1, i, kOrg, kTeam, "draft"));
    for (int i = 0; i < 200; ++i) {
        scenes.push_back(scene(2, i, kOtherOrg, kOtherTeam, "public"));
        versions.push_back({{"id", uuid(7, i)}, {"scene_id", uuid(2, i)}, {"version_no", 1}, {"name", fmt::format("版本 {}", i)},
                            {"definition_json", scenes.back()["definition_json"]}});
    }
    // These scenes have a null public_version_id, so the link to their version is the switch row's
    // version_id, uuid(8, i).
    for (int i = 0; i < 100; ++i) {
        scenes.push_back(scene(3, i, kOtherOrg, kOtherTeam, "taken_down"));
        versions.push_back({{"id", uuid(8, i)}, {"scene_id", uuid(3, i)}, {"version_no", 1}, {"name", fmt::format("旧版 {}", i)},
                            {"definition_json", scenes.back()["definition_json"]}});
        switches.push_back({{"id", uuid(5, i)}, {"team_id", kTeam}, {"scene_id", uuid(3, i)}, {"enabled", true},
                            {"version_id", uuid(8, i)}});
    }
    // Covers public scenes 0 to 119, even ones on and odd ones off, 60 each; the other 80 public
    // scenes have no switch row.
    for (int i = 0; i < 120; ++i)
        switches.push_back({{"id", uuid(6, i)}, {"team_id", kTeam}, {"scene_id", uuid(2, i)}, {"enabled", i % 2 == 0},
                            {"version_id", uuid(7, i)}});
    world.gw.seed("user_scenes", scenes);
    world.gw.seed("user_scene_versions", versions);
    world.gw.seed("team_user_scene_enables", switches);
    world.gw.inject({.path = "/api/v1/" + world.gw.project() + "/*", .times = 0, .delay = std::chrono::milliseconds(20)});

    std::size_t requests = 0, calls = 0, items = 0;
    for (auto _ : state) {
        const auto before = world.gw.request_count();
        auto r = scenes::listing::list(world.state);
        if (!r) {
            // Marking the error does not leave the loop by itself, hence the break; a failed call
            // adds to neither requests nor calls.
            state.SkipWithError(r.error().message.c_str());
            break;
        }
        items = r->as_json()->value["items"].size();
        requests += world.gw.request_count() - before;
        ++calls;
    }
    // calls is still 0 when the first call fails, so the division is guarded; 25 requests over 5
    // calls report 5.
    state.counters["requests_per_call"] = calls ? static_cast<double>(requests) / calls : 0;
    state.counters["items"] = static_cast<double>(items);
}
// The injected delay is spent waiting, which CPU time would hardly show.
BENCHMARK(BM_SceneCatalog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
