// Fetching messages from a loopback Dovecot: messages per second for the
// sync's batches of 20 and for one command over the whole folder.
#include "mail/wire/imap_mailbox.hpp"

#include "support/dovecot.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <memory>
#include <stdexcept>

namespace {

using namespace tidepost;

constexpr int kMessages = 2000;
const std::string kUser = "alice@tidepost.test";

// One server with 2,000 messages of about 4 KB, made on first use.
testsupport::Dovecot& server() {
    // The static is filled once, so both batch sizes fetch from the same folder, and the server
    // lives until the program exits.
    static std::unique_ptr<testsupport::Dovecot> d = [] {
        auto s = testsupport::Dovecot::start();
        std::string body;
        for (int line = 0; line < 50; ++line) body += fmt::format("Line {} of a message body that is long enough to matter.\r\n", line);
        for (int i = 0; i < kMessages; ++i) {
            s->deliver(kUser, "INBOX", testsupport::sample_message(fmt::format("<bench{}@test>", i), fmt::format("bench {}", i), body));
        }
        return s;
    }();
    return *d;
}

// Connecting, opening the folder and listing the UIDs happen before the loop and so stay out of
// the measured time; every fetch reuses the one session.
void BM_FetchInbox(benchmark::State& state) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    auto session = mail::wire::imap::connect(server().config(kUser));
    if (!session) throw std::runtime_error(session.error().full());
    if (auto v = mail::wire::imap::open_folder(*session, "INBOX"); !v) throw std::runtime_error(v.error().full());
    auto uids = mail::wire::imap::all_uids(*session);
    // The item count below assumes exactly kMessages per iteration, so a folder of another size
    // would give a false rate.
    if (!uids || uids->size() != kMessages) throw std::runtime_error("the folder is not filled");
    std::size_t bytes = 0;
    for (auto _ : state) {
        // With a batch of 20, `at` runs 0, 20, up to 1980, which makes 100 fetches; with 2000
        // there is one. The min keeps the last chunk inside the list when the batch does not
        // divide it evenly. A batch of 0 would never advance.
        for (std::size_t at = 0; at < uids->size(); at += batch) {
            std::vector<std::uint32_t> chunk(uids->begin() + static_cast<std::ptrdiff_t>(at),
                                             uids->begin() + static_cast<std::ptrdiff_t>(std::min(at + batch, uids->size())));
            auto msgs = mail::wire::imap::fetch_messages(*session, chunk);
            if (!msgs) throw std::runtime_error(msgs.error().full());
            for (const auto& m : *msgs) bytes += m.raw.size();
            benchmark::DoNotOptimize(msgs);
        }
    }
    // Items are worked out from the iteration count, while `bytes` has already been summed over
    // all iterations and is passed as it stands.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// Real time, since waiting for the server does not show in this thread's CPU time.
BENCHMARK(BM_FetchInbox)->Arg(20)->Arg(kMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
