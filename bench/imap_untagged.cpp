// What a hostile IMAP server's untagged flood costs the program: one
// command answered with N untagged lines (34 bytes each) before its tagged
// answer. The counters give the process's peak resident memory before and
// after (MiB); the client drops the connection once the data besides the
// mail passes its bound, so the peak stays flat however long the flood.
#include "mail/wire/imap_mailbox.hpp"

#include "support/imap_fault_server.hpp"
#include "support/test_ca.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

namespace {

using namespace tidepost;

double peak_mib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // KiB on Linux
}

void BM_UntaggedFlood(benchmark::State& state) {
    testsupport::TestCa::shared();
    const auto lines = static_cast<std::size_t>(state.range(0));
    const double before = peak_mib();
    bool dropped = false;
    for (auto _ : state) {
        testsupport::ImapFaultServer server(
            {testsupport::send("* OK [CAPABILITY IMAP4rev1 ID] ready\r\n"), testsupport::expect("LOGIN "),
             testsupport::send("$T OK [CAPABILITY IMAP4rev1 ID] logged in\r\n"), testsupport::expect("ID "),
             testsupport::send("* ID (\"name\" \"fault\")\r\n$T OK ID done\r\n"), testsupport::expect("UID SEARCH"),
             testsupport::repeat("* OK nothing new, one more line\r\n", lines), testsupport::send("$T OK\r\n")},
            true);
        auto session = mail::wire::imap::connect(server.config());
        if (!session) throw std::runtime_error(session.error().full());
        auto found = session->uid_search(mail::wire::imap::Command("ALL"));
        dropped = !found;
        benchmark::DoNotOptimize(found);
    }
    state.counters["peak_before_MiB"] = before;
    state.counters["peak_after_MiB"] = peak_mib();
    state.counters["dropped"] = dropped ? 1 : 0;
}
// 1,000,000 lines: 34 MB on the wire; 30,000,000: 1 GB.
BENCHMARK(BM_UntaggedFlood)->Arg(1'000'000)->Arg(30'000'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
