// Putting 500 label rows into catalogue order, and checking 1,000 e-mails'
// labels against that catalogue for one member (the feed and trash filters).
#include "labels/catalog/catalog.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <random>

namespace {

using namespace tidepost;
using nlohmann::json;

// 100 top-level labels with 4 children each; every tenth members-only.
std::vector<json> label_rows() {
    std::vector<json> rows;
    // The fixed seed repeats the same names and sort orders in each run, so timings stay
    // comparable.
    std::mt19937 rng(7);
    for (int p = 0; p < 100; ++p) {
        const std::string pid = "p" + std::to_string(p);
        // 100 parents share 50 possible sort orders, so ties are certain; two parents may also
        // draw the same name.
        rows.push_back({{"id", pid}, {"key", "c_p" + std::to_string(p)}, {"name", "Parent " + std::to_string(rng() % 1000)},
                        {"sort_order", static_cast<int>(rng() % 50)}, {"color", "rose"}, {"enabled", true}});
        for (int c = 0; c < 4; ++c) {
            // Numbers the children 0 to 399 across all parents: p = 2, c = 2 gives 10, which the
            // test below makes members-only, as it does 40 children in all.
            const int n = p * 4 + c;
            json row = {{"id", "c" + std::to_string(n)}, {"key", "c_c" + std::to_string(n)}, {"name", "Child " + std::to_string(n)},
                        {"sort_order", static_cast<int>(rng() % 50)}, {"parent_id", pid}};
            if (n % 10 == 0) {
                row["visibility"] = "members";
                row["visible_profile_ids"] = {"someone", "me"};
            }
            rows.push_back(std::move(row));
        }
    }
    // Children can now come before their parents, so the input order gives no help in building the
    // catalogue.
    std::shuffle(rows.begin(), rows.end(), rng);
    return rows;
}

void BM_CatalogFromRows(benchmark::State& state) {
    const auto rows = label_rows();
    for (auto _ : state) {
        auto c = labels::catalog::catalog_from_rows(rows);
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}
BENCHMARK(BM_CatalogFromRows);

void BM_EmailVisibleTo(benchmark::State& state) {
    const auto catalog = labels::catalog::catalog_from_rows(label_rows());
    std::vector<json> emails;
    std::mt19937 rng(11);
    for (int i = 0; i < 1000; ++i) {
        json keys = json::array();
        // Draws from the same 0 to 399 as the child numbers, so each key exists in the catalogue;
        // about 27 in 100 e-mails carry a members-only label (1 - 0.9 cubed).
        for (int k = 0; k < 3; ++k) keys.push_back("c_c" + std::to_string(rng() % 400));
        emails.push_back(std::move(keys));
    }
    for (auto _ : state) {
        int visible = 0;
        // "other" is absent from the visible_profile_ids of the members-only rows.
        for (const auto& e : emails) visible += labels::catalog::email_visible_to(catalog, e, "other");
        benchmark::DoNotOptimize(visible);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_EmailVisibleTo);

}  // namespace
