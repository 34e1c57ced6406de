// The cost of the mail HTML profiles: the display and the outgoing profile
// over the HTML bodies of the benchmark corpus's inbox mix, beside the HTML
// parser's bare parse of the same bodies (the floor every profile pays
// twice over: once to clean, once to check the result reads back as itself).
#include "mail/wire/html_profile.hpp"
#include "mail/wire/parse.hpp"
#include "support/mail_corpus.hpp"

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <string>
#include <vector>

namespace {

namespace corpus = tidepost::testsupport::corpus;
namespace html = tidepost::mail::wire::html;

const std::vector<std::string>& bodies() {
    static const auto out = [] {
        std::vector<std::string> b;
        for (const auto& raw : corpus::inbox(200))
            if (auto p = tidepost::mail::wire::parse::parse(raw); p && p->body_html) b.push_back(*p->body_html);
        return b;
    }();
    return out;
}

template <class Step>
void over_bodies(benchmark::State& s, Step step) {
    const auto& b = bodies();
    std::size_t i = 0;
    std::int64_t bytes = 0;
    for (auto _ : s) {
        const auto& body = b[i++ % b.size()];
        step(body);
        bytes += static_cast<std::int64_t>(body.size());
    }
    s.SetItemsProcessed(s.iterations());
    s.SetBytesProcessed(bytes);
}

void BM_GumboParse(benchmark::State& s) {
    over_bodies(s, [](const std::string& body) {
        GumboOptions options = kGumboDefaultOptions;
        options.fragment_context = GUMBO_TAG_BODY;
        GumboOutput* out = gumbo_parse_with_options(&options, body.data(), body.size());
        benchmark::DoNotOptimize(out);
        gumbo_destroy_output(&options, out);
    });
}

void BM_DisplayProfile(benchmark::State& s) {
    over_bodies(s, [](const std::string& body) {
        auto cleaned = html::clean(html::email_builder(false, true, {}), body);
        benchmark::DoNotOptimize(cleaned);
    });
}

void BM_OutgoingProfile(benchmark::State& s) {
    over_bodies(s, [](const std::string& body) {
        auto cleaned = html::clean(html::email_builder(true, false, {}), body);
        benchmark::DoNotOptimize(cleaned);
    });
}

BENCHMARK(BM_GumboParse);
BENCHMARK(BM_DisplayProfile);
BENCHMARK(BM_OutgoingProfile);

}  // namespace
