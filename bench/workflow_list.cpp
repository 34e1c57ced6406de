// The full mail workflow list (GET /api/mail-workflows) of a team with 200
// workflows, 50 generic webhook channels, 20 members and 2,000 e-mails in
// the sampling window, against the gateway stand-in answering every table
// request 20 ms late (a server some distance away). Reported: wall time per
// call and the requests one call makes.
#include "core/util.hpp"
#include "support/api_state.hpp"
#include "support/gateway.hpp"
#include "support/gateway_labels.hpp"
#include "support/gateway_screening.hpp"
#include "support/gateway_workflows.hpp"
#include "support/remote_access.hpp"
#include "support/temp_dir.hpp"
#include "workflows/listing.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

namespace {

using namespace tidepost;
using nlohmann::json;

const std::string kOrg = "org-1";
const std::string kTeam = "33333333-3333-4333-8333-333333333333";

// Puts kind in the first group as eight hex digits and n in the last as twelve decimal digits, so
// uuid(5, 12) is 00000005-0000-4000-8000-000000000012. A kind of its own for each table keeps ids
// apart, and rows can point at one another by recomputing the id.
std::string uuid(int kind, int n) { return fmt::format("{:08x}-0000-4000-8000-{:012}", kind, n); }

void BM_WorkflowList(benchmark::State& state) {
    testsupport::Gateway gw;
    testsupport::serve_labels(gw);
    testsupport::serve_screening(gw);
    testsupport::serve_workflows(gw);
    testsupport::TempDir dir{"bench-workflows"};
    auto app = testsupport::make_state(dir.path());
    auto remote = testsupport::remote_on(gw, {.profile_id = uuid(1, 0), .organization_id = kOrg, .team_id = kTeam,
                                              .team_role = "team_admin", .space_name = "销售组"});
    gw.seed("organization_app_purchases", {{{"id", "p"}, {"organization_id", kOrg}, {"app_id", "workflow"}, {"enabled", true}}});
    std::vector<json> labels, members, profiles, channels, workflows, emails;
    for (int i = 0; i < 30; ++i)
        labels.push_back({{"id", uuid(2, i)}, {"organization_id", kOrg}, {"team_id", kTeam}, {"key", fmt::format("k{}", i)},
                          {"name", fmt::format("分类 {}", i)}, {"enabled", true}, {"sort_order", i}});
    // Both rows are built from the same uuid(1, i), which joins a membership to its display name;
    // the workflows' assignees below use these ids too.
    for (int i = 0; i < 20; ++i) {
        members.push_back({{"id", uuid(3, i)}, {"team_id", kTeam}, {"profile_id", uuid(1, i)}, {"role", "member"}, {"status", "active"}});
        profiles.push_back({{"id", uuid(1, i)}, {"display_name", fmt::format("成员 {}", i)}, {"email", fmt::format("m{}@x.test", i)}});
    }
    for (int i = 0; i < 50; ++i)
        channels.push_back({{"id", uuid(4, i)}, {"organization_id", kOrg}, {"team_id", kTeam}, {"provider", "generic"},
                            {"name", fmt::format("hook {}", i)}, {"enabled", true}, {"webhook_hint", "…/hook"}});
    // The remainders spread the references evenly and keep them within the rows seeded above:
    // workflow 37 is enabled (37 % 4 is 1), has priority 370, label k7 and assignee 17. Every
    // fourth one, from 0 on, is disabled, 50 of the 200.
    for (int i = 0; i < 200; ++i)
        workflows.push_back({{"id", uuid(5, i)}, {"organization_id", kOrg}, {"team_id", kTeam}, {"name", fmt::format("工作流 {}", i)},
                             {"enabled", i % 4 != 0}, {"priority", i * 10}, {"label_keys", {fmt::format("k{}", i % 30)}},
                             {"assignee_profile_id", uuid(1, i % 20)}, {"notify_via", "auto"}});
    // Read once, so the e-mails lie exactly one minute apart, the oldest 1,999 minutes (33 h 19
    // min) back. Fixed dates would drift out of a window that is counted from the present.
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < 2000; ++i)
        emails.push_back({{"id", uuid(6, i)}, {"organization_id", kOrg}, {"team_id", kTeam},
                          {"received_at", core::util::iso_millis(now - std::chrono::minutes(i))},
                          {"ai_labels", {fmt::format("k{}", i % 30)}}, {"action_type", "reply_required"},
                          {"importance", "medium"}, {"processing_status", "completed"}});
    gw.seed("email_labels", labels);
    gw.seed("team_members", members);
    gw.seed("profiles", profiles);
    gw.seed("mail_alert_group_channels", channels);
    gw.seed("mail_workflows", workflows);
    gw.seed("email_messages", emails);
    // With times at 0 the delay doesn't wear off after some number of requests. It applies to each
    // request, so five reads one after another cost at least 100 ms, while reads sent together
    // overlap.
    gw.inject({.path = "/api/v1/" + gw.project() + "/*", .times = 0, .delay = std::chrono::milliseconds(20)});

    api::http::Req req;
    req.method = "GET";
    std::size_t requests = 0, calls = 0;
    for (auto _ : state) {
        // The gateway's count keeps running over the iterations, so the difference gives one
        // call's share.
        const auto before = gw.request_count();
        auto r = workflows::list(app, req, &remote);
        if (!r) state.SkipWithError(r.error().message.c_str());
        requests += gw.request_count() - before;
        ++calls;
    }
    // The check avoids dividing zero by zero when no iteration ran.
    state.counters["requests_per_call"] = calls ? static_cast<double>(requests) / calls : 0;
}
// Wall time, because a call spends much of its time waiting on delayed answers, which CPU time
// would leave out.
BENCHMARK(BM_WorkflowList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
