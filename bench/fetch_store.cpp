// Fetch + parse + store of 2,000 messages from a Dovecot on loopback
// (messages/s), the way a mailbox pull does it: UIDs of the INBOX, UID FETCH
// in batches of 20, every message of a batch parsed before its one IMMEDIATE
// write transaction, then stored with its attachment rows.
#include "core/db.hpp"
#include "core/util.hpp"
#include "mail/sync.hpp"
#include "mail/wire/imap_mailbox.hpp"
#include "support/dovecot.hpp"
#include "support/mail_corpus.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tidepost;

constexpr std::size_t kMessages = 2000;
constexpr std::size_t kBatch = 20;
const std::string kUser = "alice@tidepost.test";

testsupport::Dovecot& server() {
    static std::unique_ptr<testsupport::Dovecot> d = [] {
        auto s = testsupport::Dovecot::start();
        auto arrival = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
        // an inbox mix with attachments of a size mail commonly carries
        auto messages = testsupport::corpus::inbox(kMessages, 40, 20);
        for (std::size_t i = 0; i < messages.size(); ++i)
            s->deliver(kUser, "INBOX", messages[i], arrival + std::chrono::minutes(i), i % 3 == 0);
        return s;
    }();
    return *d;
}

// One pull of the whole INBOX into `conn`: the number of rows stored, or an error text.
std::expected<std::size_t, std::string> pull(core::db::Conn& conn, const mail::wire::imap::ImapConfig& config) {
    auto s = mail::wire::imap::connect(config);
    if (!s) return std::unexpected(s.error().full());
    auto validity = mail::wire::imap::open_folder(*s, "INBOX");
    if (!validity) return std::unexpected(validity.error().full());
    auto uids = mail::wire::imap::all_uids(*s);
    if (!uids) return std::unexpected(uids.error().full());
    std::size_t stored = 0;
    for (std::size_t at = 0; at < uids->size(); at += kBatch) {
        std::vector<std::uint32_t> batch(uids->begin() + static_cast<std::ptrdiff_t>(at),
                                         uids->begin() + static_cast<std::ptrdiff_t>(std::min(at + kBatch, uids->size())));
        auto fetched = mail::wire::imap::fetch_messages(*s, batch);
        if (!fetched) return std::unexpected(fetched.error().full());
        std::vector<mail::sync::Prepared> ready;
        ready.reserve(fetched->size());
        for (const auto& m : *fetched) ready.push_back(mail::sync::prepare(m));
        auto tx = core::db::Tx::begin(conn, core::db::Tx::Mode::Immediate);
        if (!tx) return std::unexpected(tx.error().text());
        mail::sync::Store store(conn);
        for (const auto& p : ready) {
            auto r = store.message("mb-bench", *validity, p);
            if (!r) return std::unexpected(r.error().text());
            stored += *r ? 1 : 0;
        }
        if (auto r = tx->commit(); !r) return std::unexpected(r.error().text());
    }
    (void)s->logout();
    return stored;
}

void BM_FetchParseStore(benchmark::State& state) {
    auto config = server().config(kUser);
    for (auto _ : state) {
        state.PauseTiming();
        testsupport::TempDir dir("tidepost-bench-store");
        auto db = core::db::Db::open(dir / "quillhub.db");
        auto conn = db ? db->conn() : std::unexpected(db.error());
        if (!conn || !conn->execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) "
                                    "VALUES ('mb-bench', ?1, ?2, ?2)",
                                    kUser, core::util::now_iso())) {
            state.SkipWithError("could not set up the local database");
            return;
        }
        state.ResumeTiming();

        auto stored = pull(*conn, config);

        state.PauseTiming();
        if (!stored || *stored != kMessages) {
            state.SkipWithError((stored ? "stored " + std::to_string(*stored) + " messages" : stored.error()).c_str());
            return;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}

BENCHMARK(BM_FetchParseStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
