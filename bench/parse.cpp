// Message parsing throughput (messages/s and MB/s) on a generated corpus of
// realistic mail: plain text, HTML with a text alternative, multipart with
// attachments, and GBK-encoded Chinese mail, each alone and in an inbox mix;
// a 2,000-message inbox parsed whole; the display clean-up of HTML bodies;
// and HTML whose one tag holds hundreds of thousands of attributes.
#include "mail/wire/html.hpp"
#include "mail/wire/parse.hpp"
#include "support/mail_corpus.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

namespace corpus = tidepost::testsupport::corpus;

std::vector<std::string> sixteen(std::string (*make)(int)) {
    std::vector<std::string> out;
    for (int i = 0; i < 16; ++i) out.push_back(make(i));
    return out;
}

void run(benchmark::State& state, const std::vector<std::string>& messages) {
    std::size_t i = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const auto& raw = messages[i++ % messages.size()];
        auto parsed = tidepost::mail::wire::parse::parse(raw);
        benchmark::DoNotOptimize(parsed);
        bytes += static_cast<std::int64_t>(raw.size());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}

void BM_ParsePlain(benchmark::State& s) { static auto c = sixteen(corpus::plain_message); run(s, c); }
void BM_ParseHtml(benchmark::State& s) { static auto c = sixteen(corpus::html_message); run(s, c); }
void BM_ParseAttachments(benchmark::State& s) {
    static auto c = sixteen([](int n) { return corpus::attachments_message(n); });
    run(s, c);
}
void BM_ParseGbk(benchmark::State& s) { static auto c = sixteen(corpus::gbk_message); run(s, c); }
void BM_ParseInboxMix(benchmark::State& s) { static auto c = corpus::inbox(40); run(s, c); }

// The whole 2,000-message inbox per iteration.
void BM_ParseCorpus2000(benchmark::State& s) {
    static auto c = corpus::inbox(2000, 40, 20);  // the corpus of bench/fetch_store
    std::int64_t bytes = 0;
    for (auto _ : s) {
        for (const auto& raw : c) {
            auto parsed = tidepost::mail::wire::parse::parse(raw);
            benchmark::DoNotOptimize(parsed);
            bytes += static_cast<std::int64_t>(raw.size());
        }
    }
    s.SetItemsProcessed(s.iterations() * static_cast<std::int64_t>(c.size()));
    s.SetBytesProcessed(bytes);
}

// The display clean-up of the HTML bodies of the inbox mix.
void BM_SanitizeHtml(benchmark::State& s) {
    static auto bodies = [] {
        std::vector<std::string> out;
        for (const auto& raw : corpus::inbox(200))
            if (auto p = tidepost::mail::wire::parse::parse(raw); p && p->body_html) out.push_back(*p->body_html);
        return out;
    }();
    std::size_t i = 0;
    for (auto _ : s) {
        auto clean = tidepost::mail::wire::html::sanitize_email_html(bodies[i++ % bodies.size()], {});
        benchmark::DoNotOptimize(clean);
    }
    s.SetItemsProcessed(s.iterations());
}

// HTML-only mail whose one tag holds N attributes (600,000 is 8.4 MB):
// storing it (parse, text) and showing it (clean-up). The parser's own cost
// grows with the square of one tag's attributes; the bound keeps it linear.
std::string attribute_bomb(std::int64_t n) {
    std::string html = "<p>words before</p><div";
    for (std::int64_t i = 0; i < n; ++i) html += " a" + std::to_string(i) + "=\"" + std::to_string(i % 10) + "\"";
    return html + ">words after</div>";
}

void BM_ParseManyAttributes(benchmark::State& s) {
    const std::string raw = "From: a@x.test\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n" +
                            attribute_bomb(s.range(0)) + "\r\n";
    for (auto _ : s) {
        auto parsed = tidepost::mail::wire::parse::parse(raw);
        benchmark::DoNotOptimize(parsed);
    }
    s.SetBytesProcessed(s.iterations() * static_cast<std::int64_t>(raw.size()));
}

void BM_SanitizeManyAttributes(benchmark::State& s) {
    const std::string html = attribute_bomb(s.range(0));
    for (auto _ : s) {
        auto clean = tidepost::mail::wire::html::sanitize_email_html(html, {});
        benchmark::DoNotOptimize(clean);
    }
    s.SetBytesProcessed(s.iterations() * static_cast<std::int64_t>(html.size()));
}

BENCHMARK(BM_ParsePlain);
BENCHMARK(BM_ParseHtml);
BENCHMARK(BM_ParseAttachments);
BENCHMARK(BM_ParseGbk);
BENCHMARK(BM_ParseInboxMix);
BENCHMARK(BM_ParseCorpus2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeHtml);
BENCHMARK(BM_ParseManyAttributes)->Arg(20'000)->Arg(100'000)->Arg(600'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeManyAttributes)->Arg(20'000)->Arg(100'000)->Arg(600'000)->Unit(benchmark::kMillisecond);

}  // namespace
