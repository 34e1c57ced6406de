// The plug-in definition reader at its bounds: validating the largest
// valid definition (every list at its limit, every text at its length), a
// 1 MiB hostile one (long lists of repeats, webmail addresses, reminder
// texts and bad ids, all work the validator must walk through), and the
// lenient reading of 225 stored rows (25 own plug-ins and 200 more).
#include "scenes/definition/validate.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
namespace def = tidepost::scenes::definition;

json largest_valid() {
    json d;
    for (int i = 0; i < 200; ++i) {
        d["domains"].push_back(fmt::format("d{:03}.{}.example", i, std::string(50, 'a')));
        d["senderAddresses"].push_back(fmt::format("s{:03}@d{:03}.example", i, i));
    }
    for (int i = 0; i < 10; ++i) {
        d["senders"].push_back({{"address", fmt::format("s{}@acme.example", i)}, {"name", std::string(80, 'n')}});
        d["sampleEmailIds"].push_back(fmt::format("00000000-0000-4000-8000-{:012}", i));
    }
    for (int i = 0; i < 30; ++i) d["keywords"].push_back(fmt::format("{:02}{}", i, std::string(38, 'k')));
    std::string title;
    for (int i = 0; i < 12; ++i) {
        const std::string name = fmt::format("f{:02}{}", i, std::string(37, 'x'));
        d["fields"].push_back({{"name", name}, {"type", i == 0 ? "date" : "text"},
                               {"hint", std::string(80, 'h')}, {"label", std::string(40, 'l')}});
        d["matterKey"].push_back(name);
        d["highlight"].push_back(name);
    }
    d["titleTemplate"] = "{" + d["fields"][1]["name"].get<std::string>() + "} " + std::string(150, 't');
    d["nextStepTemplate"] = std::string(200, 'n');
    d["dueDateField"] = d["fields"][0]["name"];
    d["doneLabel"] = std::string(20, 'd');
    d["suggestClose"] = {{"field", d["fields"][1]["name"]}, {"equals", std::string(80, 'e')}};
    d["reminders"] = {{"daysBefore", {0, 1, 3, 7, 30}}, {"textTemplate", std::string(120, 'r')}};
    return d;
}

// About 1 MiB of input that passes every step: the junk comes first, so the
// validator walks all of it before it reaches what it keeps.
json hostile() {
    const json valid = largest_valid();
    json d = valid;
    for (const char* list : {"domains", "senderAddresses", "sampleEmailIds", "keywords", "senders"})
        d[list] = json::array();
    for (int i = 0; i < 5000; ++i) {
        d["domains"].push_back(" D000." + std::string(50, 'A') + ".Example. ");  // repeats of one kept domain
        d["senderAddresses"].push_back(fmt::format("u{}@gmail.com", i));  // never kept
        d["sampleEmailIds"].push_back("not an id");
        d["keywords"].push_back("x");  // too short, dropped
        d["senders"].push_back({{"address", fmt::format("u{}@qq.com", i)}, {"name", "N"}});  // never kept
    }
    for (const char* list : {"domains", "senderAddresses", "sampleEmailIds", "keywords", "senders"})
        for (const auto& v : valid[list]) d[list].push_back(v);
    for (int i = 0; i < 20000; ++i) d["reminders"]["daysBefore"].push_back("3");
    d["titleTemplate"] = std::string(200000, ' ') + "{name}";
    return d;
}

void BM_ValidateLargestValid(benchmark::State& state) {
    const json d = largest_valid();
    if (!def::validate_definition(d, true)) state.SkipWithError("the largest definition does not validate");
    for (auto _ : state) benchmark::DoNotOptimize(def::validate_definition(d, true));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.dump().size()));
}
BENCHMARK(BM_ValidateLargestValid)->Unit(benchmark::kMicrosecond);

void BM_ValidateHostile1MiB(benchmark::State& state) {
    const json d = hostile();
    state.counters["input_bytes"] = static_cast<double>(d.dump().size());
    if (!def::validate_definition(d, true)) state.SkipWithError("the hostile definition does not validate");
    for (auto _ : state) benchmark::DoNotOptimize(def::validate_definition(d, true));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.dump().size()));
}
BENCHMARK(BM_ValidateHostile1MiB)->Unit(benchmark::kMillisecond);

void BM_WithDefinition225Rows(benchmark::State& state) {
    std::vector<json> rows;
    const json d = largest_valid();
    for (int i = 0; i < 225; ++i)
        rows.push_back({{"id", fmt::format("r{}", i)}, {"definition_json", i % 2 ? json(d.dump()) : d}});
    for (auto _ : state) benchmark::DoNotOptimize(def::with_definition(rows));
    state.SetItemsProcessed(state.iterations() * 225);
}
BENCHMARK(BM_WithDefinition225Rows)->Unit(benchmark::kMillisecond);

}  // namespace
