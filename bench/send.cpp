// Sending one reply-sized message over SMTP to the real sink: one to ten
// uploads of 2.5 MiB, as a reply with the most attachments sends them.
// Time per message, the bytes on the wire and the process's peak resident
// size after the run (it only grows, so the arguments run smallest first).
#include "mail/wire/smtp.hpp"
#include "mail/wire/smtp_message.hpp"
#include "support/smtp_sink.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

using namespace tidepost;

namespace {

testsupport::SmtpSink& sink() {
    // room for the largest reply: 25 MiB of uploads come to about 34 MiB in Base64
    static auto* s = testsupport::SmtpSink::start({.size_limit = 64u << 20}).release();
    return *s;
}

mail::wire::smtp::Outgoing reply_with(std::size_t uploads) {
    mail::wire::smtp::Outgoing m;
    m.from = "alice@tidepost.test";
    m.to = {{"Bob", "bob@example.com"}};
    m.subject = "Re: 报价";
    m.text = "See the files.\n\nSent by tidepost.app";
    m.html = "<p>See the files.</p>";
    std::string bytes(2'621'440, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::size_t i = 0; i < uploads; ++i) m.attachments.push_back({"file" + std::to_string(i) + ".bin", "application/octet-stream", std::nullopt, bytes});
    return m;
}

void BM_SendReply(benchmark::State& state) {
    auto& s = sink();
    const auto message = reply_with(static_cast<std::size_t>(state.range(0)));
    const mail::wire::smtp::SmtpConfig config{s.host(), "alice@tidepost.test", "alice-pass", s.port(), mail::wire::smtp::SmtpSecurity::Tls};
    const auto size = mail::wire::smtp::build_message(message, "<bench@tidepost.test>")->bytes.size();
    for (auto _ : state) {
        auto sent = mail::wire::smtp::send(config, message, "<bench@tidepost.test>");
        if (!sent) state.SkipWithError(sent.error().c_str());
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["message_mib"] = static_cast<double>(size) / 1048576.0;
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_SendReply)->Arg(1)->Arg(4)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
