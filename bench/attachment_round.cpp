// One attachment round of 30 attachments (one e-mail with ten each of PDF,
// docx and text files) against the gateway stand-in whose analysis
// workflow answers after 300 ms: the wall time, the share of it spent in
// the readers (the same 30 files read alone, one after another, against
// the round), and the requests the round sends.
#include "attachments/mail_with_files.hpp"
#include "attachments/read/extract.hpp"
#include "attachments/read/reader.hpp"
#include "attachments/round.hpp"
#include "mail/sync_fence.hpp"
#include "support/gateway_attachments.hpp"
#include "support/process.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace tidepost;

// Each pass adds one file of each kind with its number in the text, so files of a kind differ: i =
// 3 gives invoice-3.pdf, whose pages read "Invoice 3 total 300" and "Terms".
std::vector<testsupport::MailPart> files() {
    std::vector<testsupport::MailPart> out;
    for (int i = 0; i < 10; ++i) {
        out.push_back({fmt::format("invoice-{}.pdf", i), "application/pdf",
                       testsupport::pdf_file({.pages = {fmt::format("Invoice {} total {}", i, i * 100), "Terms"}})});
        out.push_back({fmt::format("contract-{}.docx", i),
                       "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                       testsupport::docx_file(testsupport::document_xml({fmt::format("合同 {}", i), "付款三十天"}))});
        out.push_back({fmt::format("note-{}.txt", i), "text/plain", fmt::format("备注 {}", i)});
    }
    return out;
}

void BM_AttachmentRoundOfThirty(benchmark::State& st) {
    attachments::read::set_reader_program({.path = testsupport::program_path()});
    const auto parts = files();
    double wall = 0, reading = 0;
    std::size_t requests = 0, rounds = 0;
    for (auto _ : st) {
        st.PauseTiming();
        // Every round gets a new world, because attachments handled in an earlier round would
        // leave nothing to do. It is built while the timer is paused.
        screening::testing::World world;
        attachments::testing::mail_with_files(world, "bench", parts, 0);
        world.w.standin.attachment_analysis.apply({.delay = std::chrono::milliseconds(300)});
        auto bound = mail::sync::bind(world.state);
        // Clearing the log after the setup and the bind leaves only the round's own requests to be
        // counted.
        world.gw.clear_log();
        const auto t0 = std::chrono::steady_clock::now();
        st.ResumeTiming();
        auto handled = attachments::run_round(world.state, *bound, {screening::testing::kMailbox});
        st.PauseTiming();
        // The ratio below needs the elapsed time inside this function, so the round is also timed
        // with a separate steady clock.
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A round that handled fewer than all the parts would look faster than it is, so it is
        // reported as an error.
        if (!handled || *handled != parts.size()) st.SkipWithError("the round did not handle all 30");
        requests += world.gw.request_count();
        const auto r0 = std::chrono::steady_clock::now();
        // The same parts are read one by one with the timer paused, after the requests have been
        // counted, so this pass adds to neither figure.
        for (const auto& p : parts) benchmark::DoNotOptimize(attachments::read::extract(p.name, p.type, p.bytes));
        reading += std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
        ++rounds;
        st.ResumeTiming();
    }
    // This divides sums over all rounds: 3 s of reading against 6 s of rounds gives 0.5. The
    // reading is serial, so the share could pass 1 if a round reads files in parallel.
    st.counters["reader_share"] = reading / wall;
    st.counters["requests_per_round"] = static_cast<double>(requests) / static_cast<double>(rounds);
    st.counters["requests_per_attachment"] = static_cast<double>(requests) / static_cast<double>(rounds * parts.size());
}
// Real time is used because waiting for the delayed answers takes almost no processor time here.
// The count is fixed at three because each iteration also pays for an untimed setup.
BENCHMARK(BM_AttachmentRoundOfThirty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
