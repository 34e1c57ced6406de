// Sending one reply-sized message over SMTP to the real sink: one to ten
// uploads of 2.5 MiB, as a reply with the most attachments sends them.
// Time per message, the bytes on the wire, the process's peak resident
// size after the run and how much the sending raised it (the peak only
// grows, so the arguments run smallest first), and the same message sent
// by curl --upload-file from a file, in alternating rounds.
#include "mail/wire/smtp.hpp"
#include "mail/wire/smtp_message.hpp"
#include "support/smtp_sink.hpp"

#include "side_by_side.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>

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

double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The message written to `file` a block at a time (no whole copy held).
void write_message(const mail::wire::smtp::StreamedMessage& m, const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < m.text.size(); ++i) {
        out << m.text[i];
        if (i >= m.files.size()) continue;
        for (std::size_t at = 0; at < m.files[i].size(); at += 1024 * mail::wire::smtp::kBase64LineBytes) {
            std::string lines;
            mail::wire::smtp::append_base64_lines(lines, m.files[i].substr(at, 1024 * mail::wire::smtp::kBase64LineBytes));
            out << lines;
        }
    }
}

bool curl_upload(const testsupport::SmtpSink& s, const std::filesystem::path& file) {
    // the sink's certificate is of the test CA, which this process trusts through SSL_CERT_FILE
    const char* ca = std::getenv("SSL_CERT_FILE");
    return bench::run_quietly({"curl", "-sS", "--fail", "--cacert", ca ? ca : "", "--resolve",
                               fmt::format("{}:{}:127.0.0.1", s.host(), s.port()),
                               fmt::format("smtps://{}:{}", s.host(), s.port()), "--user", "alice@tidepost.test:alice-pass",
                               "--mail-from", "alice@tidepost.test", "--mail-rcpt", "bob@example.com", "--upload-file",
                               file.string()});
}

void BM_SendReply(benchmark::State& state) {
    auto& s = sink();
    const auto message = reply_with(static_cast<std::size_t>(state.range(0)));
    const mail::wire::smtp::SmtpConfig config{s.host(), "alice@tidepost.test", "alice-pass", s.port(), mail::wire::smtp::SmtpSecurity::Tls};
    const auto size = mail::wire::smtp::stream_message(message, "<bench@tidepost.test>")->size();
    const double before = peak_mib();
    std::vector<double> ours, curl;
    const auto file = std::filesystem::temp_directory_path() / "tidepost-bench-reply.eml";
    bool filed = false;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        auto sent = mail::wire::smtp::send(config, message, "<bench@tidepost.test>");
        ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        if (!sent) state.SkipWithError(sent.error().c_str());
        if (!filed) {
            // after the first send, so the file's writing does not count in the peak
            state.counters["peak_growth_mib"] = peak_mib() - before;
            write_message(*mail::wire::smtp::stream_message(message, "<bench@tidepost.test>"), file);
            filed = true;
        }
        started = std::chrono::steady_clock::now();
        if (!curl_upload(s, file)) state.SkipWithError("curl --upload-file failed");
        curl.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    std::filesystem::remove(file);
    state.counters["message_mib"] = static_cast<double>(size) / 1048576.0;
    state.counters["peak_rss_mib"] = peak_mib();
    bench::min_med_max(state, "ours_ms", ours);
    bench::min_med_max(state, "curl_ms", curl);
    state.counters["ours_over_curl"] = bench::median(ours) / bench::median(curl);
    bench::load_counter(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_SendReply)->Arg(1)->Arg(4)->Arg(10)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
