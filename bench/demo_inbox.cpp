// The inbox page of the demo world at scale: GET /api/inbox (the to-do tab,
// 50 rows, as the page first asks) through api::serve against the whole
// gateway stand-in, whose feed views are derived from 5,000 screened
// e-mails of the space (a fifth labelled with the demo's labels, some read).
// One page with the views as the last read left them, and one after an
// e-mail changed (as screening changes them all the time), so the views are
// derived again. Ten runs of one page each; the median is the figure.
#include "inbox_world.hpp"

#include <fmt/core.h>

using namespace tidepost;
using bench::kTeam;
using nlohmann::json;

namespace {

constexpr const char* kUrl = "quillhub://localhost/api/inbox?tab=todo&limit=50&offset=0";

struct World : bench::InboxWorld {
    World() {
        auto& gw = signed_in.gw;
        const char* labels[][2] = {{"orders", "订单"}, {"invoices", "发票"}, {"quotes", "报价"},
                                   {"contracts", "合同"}, {"invoices-en", "Invoice"}, {"agreements", "Agreement"}};
        std::vector<json> catalogue;
        for (int i = 0; i < 6; ++i)
            catalogue.push_back({{"id", fmt::format("l{}", i)}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"key", labels[i][0]},
                                 {"name", labels[i][1]}, {"color", "violet"}, {"enabled", true}, {"visibility", "all"}, {"sort_order", i}});
        gw.seed("email_labels", catalogue);
        const char* subjects[] = {"关于第三季度采购订单的确认", "Invoice INV-{} overdue", "会议纪要：新品发布准备", "Re-scheduling our call",
                                  "行业周报 | 第 {} 期"};
        const char* states[] = {"open", "triaging", "no_action", "open", "done"};
        std::vector<json> emails, reads;
        for (int i = 0; i < 5000; ++i) {
            auto row = bench::feed_row(i);
            json email = {{"id", row["email_id"]},
                          {"organization_id", "org-1"},
                          {"team_id", kTeam},
                          {"mailbox_id", "m-demo"},
                          {"subject", fmt::format(fmt::runtime(subjects[i % 5]), i)},
                          {"sender_name", "王芳"},
                          {"sender_address", "wang.fang@huaxin-trade.cn"},
                          {"body_preview", "请确认附件中的采购订单明细，数量和交期如有调整请在周五前回复。"},
                          {"received_at", row["received_at"]},
                          {"processing_status", "completed"},
                          {"importance", i % 7 == 0 ? "high" : "medium"},
                          {"action_type", "fyi"},
                          {"ai_summary", "一封普通的信"},
                          {"ai_labels", i % 5 == 0 ? json::array({labels[i / 5 % 6][0]}) : json::array()},
                          {"handling_state", states[i % 5]},
                          {"has_attachments", i % 3 == 0},
                          {"created_at", row["received_at"]}};
            emails.push_back(std::move(email));
            if (i % 2 == 0)
                reads.push_back({{"id", fmt::format("r{}", i)}, {"email_message_id", row["email_id"]}, {"profile_id", "profile-ann"},
                                 {"is_read", true}});
        }
        gw.seed("email_messages", std::move(emails));
        gw.seed("email_read_states", std::move(reads));
        ready();
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

void BM_DemoInboxPage(benchmark::State& state) {
    auto& w = world();
    double requests = 0;
    w.get(state, kUrl, requests);  // the views as a read leaves them
    requests = 0;
    for (auto _ : state) w.get(state, kUrl, requests);
    state.counters["server_requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DemoInboxPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_DemoInboxPageAfterAChange(benchmark::State& state) {
    auto& w = world();
    double requests = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.signed_in.gw.update("email_messages", [&](std::vector<json>& rows) { rows[n++ % rows.size()]["importance"] = "low"; });
        state.ResumeTiming();
        w.get(state, kUrl, requests);
    }
    state.counters["server_requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DemoInboxPageAfterAChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
