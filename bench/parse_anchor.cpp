// The message parser over a folder of .eml files held in memory, for the
// side-by-side runs of bench/pull_anchor.py against a bare GMime program:
// the files are read and parsed once untimed, then parsed once timed.
// Skipped unless TIDEPOST_PARSE_CORPUS names the folder. Counters: messages,
// bytes, attachments found.
#include "mail/wire/parse.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::string> load(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".eml") names.push_back(e.path());
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const auto& p : names) {
        std::ifstream in(p, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// One pass: the number of attachments found.
std::size_t pass(const std::vector<std::string>& corpus) {
    std::size_t attachments = 0;
    for (const auto& raw : corpus) {
        auto parsed = tidepost::mail::wire::parse::parse(raw);
        if (parsed) attachments += parsed->attachments.size();
        benchmark::DoNotOptimize(parsed);
    }
    return attachments;
}

void BM_ParseAnchorCorpus(benchmark::State& state) {
    const char* dir = std::getenv("TIDEPOST_PARSE_CORPUS");
    if (!dir || !*dir) {
        state.SkipWithError("no corpus given (bench/pull_anchor.py sets TIDEPOST_PARSE_CORPUS)");
        return;
    }
    auto corpus = load(dir);
    if (corpus.empty()) {
        state.SkipWithError("no .eml files in the corpus folder");
        return;
    }
    std::size_t bytes = 0;
    for (const auto& m : corpus) bytes += m.size();
    (void)pass(corpus);  // warm-up
    std::size_t attachments = 0;
    for (auto _ : state) attachments = pass(corpus);
    state.counters["messages"] = static_cast<double>(corpus.size());
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["attachments"] = static_cast<double>(attachments);
}

BENCHMARK(BM_ParseAnchorCorpus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
