// The label lists of the two feedback chats' AI answers read against a
// catalogue of 107 labels, when the answer holds 1.5 million entries that
// name no label (7.5 MB, under the gateway's answer cap) and one that does,
// at the end: the personal proposal, the team proposal, and the page's copy
// of a personal proposal checked against the current label rules.
#include "feedback/proposal.hpp"
#include "feedback/team_proposal.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using namespace tidepost;
using nlohmann::json;

// The keys run from k000 to k106. The answers below name number 106, the last in the catalogue, so
// a search from the front has to pass every other label.
constexpr int kLabels = 107;
constexpr std::size_t kEntries = 1'500'000;

// The fillers repeat 1,000 distinct strings, so i = 1234 gives "x234", and none equals a key or
// name in the catalogue. Only `last` can match, and it is found only by reading to the end.
json unmatched_list(const std::string& last) {
    json list = json::array();
    // Reserving through the underlying array avoids moving the entries again and again as the list
    // grows.
    list.get_ref<json::array_t&>().reserve(kEntries + 1);
    for (std::size_t i = 0; i < kEntries; ++i) list.push_back(fmt::format("x{:03}", i % 1000));
    list.push_back(last);
    return list;
}

feedback::Context personal_context() {
    feedback::Context c;
    c.id = "0d0d0d0d-0000-4000-8000-000000000000";
    for (int i = 0; i < kLabels; ++i)
        c.labels.push_back({fmt::format("k{:03}", i), fmt::format("Label 分类 {}", i), "old rule"});
    c.ai_labels = {"k000"};
    return c;
}

// The answer spells the name "LABEL 分类 106" while the catalogue has "Label 分类 106", so getting
// exactly k106 back shows that names match whatever their case and that the fillers were dropped.
void BM_PersonalLabelsAnswer(benchmark::State& st) {
    const auto context = personal_context();
    const json answer = {{"issue", "label"},
                         {"labels", unmatched_list("LABEL 分类 106")},
                         {"rewrites", json::array({{{"labelKey", "k106"}, {"description", "new rule"}}})}};
    for (auto _ : st) {
        auto p = feedback::read_proposal(answer, context);
        if (!p || !p->labels() || p->labels()->labels != std::vector<std::string>{"k106"}) {
            st.SkipWithError("the proposal was not read");
            return;
        }
    }
}
BENCHMARK(BM_PersonalLabelsAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Here the long list is in the page's copy and the rewrites to check are a single entry. The
// page's last item carries the original "old rule", which equals k106's current description, so
// the check must succeed.
void BM_PersonalRewritesEcho(benchmark::State& st) {
    const auto context = personal_context();
    json sent = json::array();
    sent.get_ref<json::array_t&>().reserve(kEntries + 1);
    for (std::size_t i = 0; i < kEntries; ++i) sent.push_back({{"labelKey", fmt::format("x{:03}", i % 1000)}});
    sent.push_back({{"labelKey", "k106"}, {"original", "old rule"}});
    const json page = {{"rewrites", std::move(sent)}};
    const std::vector<feedback::Rewrite> rewrites{{"k106", "new rule", "old rule"}};
    for (auto _ : st)
        if (!feedback::same_label_rules(page, rewrites, context.labels)) {
            st.SkipWithError("the rules were not matched");
            return;
        }
}
BENCHMARK(BM_PersonalRewritesEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// This is the personal case for a team chat, whose labels need only a key and a name here. The
// issue type passed to the reader is the one the answer states.
void BM_TeamLabelsAnswer(benchmark::State& st) {
    feedback::team_feedback::Chat chat;
    for (int i = 0; i < kLabels; ++i) {
        labels::catalog::Label l;
        l.key = fmt::format("k{:03}", i);
        l.name = fmt::format("Label 分类 {}", i);
        chat.labels.push_back(std::move(l));
    }
    const json answer = {{"issueType", "classification"},
                         {"rule", "发票都归到财务"},
                         {"labels", unmatched_list("LABEL 分类 106")}};
    for (auto _ : st) {
        auto p = feedback::team_feedback::read_proposal(answer, chat, "classification");
        // The whole array is compared, so a filler let through or a duplicate of k106 would fail
        // the run as surely as a missing label.
        if (!p || (*p)["labels"] != json::array({"k106"})) {
            st.SkipWithError("the proposal was not read");
            return;
        }
    }
}
BENCHMARK(BM_TeamLabelsAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
