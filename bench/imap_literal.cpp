// Commands that carry a literal (a Message-ID search with a non-ASCII id,
// as a LOGIN with a non-ASCII password would): the time of one such
// command against a loopback Dovecot that announces LITERAL+ and one that
// does not, so literals must wait for the server's go-ahead.
#include "mail/wire/imap_mailbox.hpp"

#include "support/dovecot.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

namespace {

using namespace tidepost;

const std::string kUser = "alice@tidepost.test";

testsupport::Dovecot& server(bool literal_plus) {
    static std::unique_ptr<testsupport::Dovecot> with, without;
    auto& slot = literal_plus ? with : without;
    if (!slot) {
        testsupport::DovecotOptions options;
        options.literal_plus = literal_plus;
        slot = testsupport::Dovecot::start(options);
        slot->deliver(kUser, "INBOX", testsupport::sample_message("<b\xC3\xBC@test>", "literal"));
    }
    return *slot;
}

void BM_SearchWithLiteral(benchmark::State& state) {
    auto session = mail::wire::imap::connect(server(state.range(0) != 0).config(kUser));
    if (!session) throw std::runtime_error(session.error().full());
    if (auto v = mail::wire::imap::open_folder(*session, "INBOX"); !v) throw std::runtime_error(v.error().full());
    for (auto _ : state) {
        auto uids = mail::wire::imap::uids_by_message_ids(*session, {"<b\xC3\xBC@test>"});
        if (!uids) throw std::runtime_error(uids.error().full());
        benchmark::DoNotOptimize(uids);
    }
    state.SetLabel(state.range(0) != 0 ? "LITERAL+ announced" : "synchronising literals");
}
BENCHMARK(BM_SearchWithLiteral)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
