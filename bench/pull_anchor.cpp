// One pull of a whole INBOX from an outside IMAP server into a fresh local
// database, the way the mailbox pull fetches, parses and stores (batches of
// 20, each committed with its cursor, the log synced in groups and the whole
// pull on the disk when it ends), for the side-by-side runs of
// bench/pull_anchor.py. Skipped unless the server is given:
//   TIDEPOST_PULL_HOST, TIDEPOST_PULL_PORT   imaps server (name checked against its certificate)
//   TIDEPOST_PULL_USER                       login
//   TIDEPOST_PULL_PASSWORD_FILE              file holding the password
//   TIDEPOST_PULL_MESSAGES                   messages the INBOX holds (checked)
//   SSL_CERT_FILE                            the server's certificate or its CA
//   TIDEPOST_PULL_ROUNDS                     pulls in a row, each into a fresh
//                                            database (default 1), so the idle
//                                            memory after many messages shows
// Counters: messages stored, bytes of raw mail stored, and the process's
// resident memory at its peak and once the pull has ended and the sync
// loop would go idle (the heap's free pages given back as the loop does),
// with what that idle figure is made of (idle_*: bench/process_memory.hpp)
// and the same before the heap gave back (held_*).
#include "core/db.hpp"
#include "core/util.hpp"
#include "anchor_mailbox.hpp"
#include "mail/mailbox.hpp"
#include "mail/sync.hpp"
#include "mail/wire/imap_mailbox.hpp"

#if __has_include("mail/sync_pipeline.hpp")
#include "mail/sync_pipeline.hpp"
#define TIDEPOST_PULL_PIPELINE 1
#endif

#if __has_include("core/memory.hpp")
#include "core/memory.hpp"
#define TIDEPOST_PULL_MEMORY 1
#endif

#include "process_memory.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace tidepost;

using bench::anchor_mailbox;
using bench::env;

// Pulls every UID of the INBOX; the number of messages stored.
std::expected<std::size_t, std::string> pull_all(const core::db::Db& db, const mail::MailboxAccess& m) {
#ifdef TIDEPOST_PULL_PIPELINE
    auto conn = mail::sync::pull_connection(db);
#else
    auto conn = db.conn();
#endif
    if (!conn) return std::unexpected(conn.error().text());
    auto inbox = mail::open_inbox(m);
    if (!inbox) return std::unexpected(inbox.error().full());
    auto uids = mail::wire::imap::all_uids(inbox->session);
    if (!uids) return std::unexpected(uids.error().full());
    mail::sync::Cursors cursors;
#ifdef TIDEPOST_PULL_PIPELINE
    auto pulled = mail::sync::pull_uids(*conn, inbox->session, m.id, inbox->uid_validity, *uids, cursors, 0);
    if (!pulled) return std::unexpected(pulled.error());
    (void)inbox->session.logout();
    return static_cast<std::size_t>(pulled->created);
#else
    // The pull as it was: fetch, parse and store one after another, a
    // fresh connection for every batch.
    std::size_t created = 0;
    for (std::size_t at = 0; at < uids->size(); at += mail::sync::kFetchBatch) {
        std::vector<std::uint32_t> batch(uids->begin() + static_cast<std::ptrdiff_t>(at),
                                         uids->begin() + static_cast<std::ptrdiff_t>(std::min(uids->size(), at + mail::sync::kFetchBatch)));
        auto fetched = mail::wire::imap::fetch_messages(inbox->session, batch);
        if (!fetched) return std::unexpected(fetched.error().full());
        std::vector<mail::sync::Prepared> prepared;
        for (const auto& msg : *fetched) prepared.push_back(mail::sync::prepare(msg));
        auto c = db.conn();
        if (!c) return std::unexpected(c.error().text());
        auto tx = core::db::Tx::begin(*c, core::db::Tx::Mode::Immediate);
        if (!tx) return std::unexpected(tx.error().text());
        mail::sync::Store store(*c);
        for (const auto& p : prepared) {
            auto r = store.message(m.id, inbox->uid_validity, p);
            if (!r) return std::unexpected(r.error().text());
            created += *r ? 1 : 0;
        }
        if (auto w = mail::sync::write_cursor(*c, m.id, cursors, {inbox->uid_validity, batch.back()}); !w)
            return std::unexpected(w.error().text());
        if (auto r = tx->commit(); !r) return std::unexpected(r.error().text());
    }
    (void)inbox->session.logout();
    return created;
#endif
}

void BM_PullAnchorInbox(benchmark::State& state) {
    auto mailbox = anchor_mailbox("mb-bench");
    if (!mailbox) {
        state.SkipWithError("no server given (bench/pull_anchor.py sets TIDEPOST_PULL_*)");
        return;
    }
#ifdef TIDEPOST_PULL_MEMORY
    core::memory::configure();
#endif
    const auto want = static_cast<std::size_t>(std::atol(env("TIDEPOST_PULL_MESSAGES").c_str()));
    const long rounds = std::max(1L, std::atol(env("TIDEPOST_PULL_ROUNDS").c_str()));
    std::size_t stored = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) for (long round = 0; round < rounds; ++round) {
        state.PauseTiming();
        auto dir = std::filesystem::temp_directory_path() / ("tidepost-pull-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        auto db = core::db::Db::open(dir / "quillhub.db");
        auto conn = db ? db->conn() : std::unexpected(db.error());
        if (!conn || !conn->execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
                                    mailbox->id, mailbox->email, core::util::now_iso())) {
            state.SkipWithError("could not set up the local database");
            return;
        }
        conn = core::db::Conn();  // closed, as at the start of a pull
        ::sync();
        state.ResumeTiming();

        auto pulled = pull_all(*db, *mailbox);

        state.PauseTiming();
        if (!pulled) {
            state.SkipWithError(pulled.error().c_str());
            return;
        }
        stored = *pulled;
        auto c = db->conn();
        if (auto n = c ? c->scalar("SELECT COALESCE(SUM(size_bytes), 0) FROM email_messages") : std::unexpected(c.error()); n && *n)
            bytes = **n;
        std::filesystem::remove_all(dir);
        if (want != 0 && stored != want) {
            state.SkipWithError(("stored " + std::to_string(stored) + " of " + std::to_string(want) + " messages").c_str());
            return;
        }
        state.ResumeTiming();
    }
    bench::count_memory(state, "held_");
#ifdef TIDEPOST_PULL_MEMORY
    core::memory::give_back();
#endif
    bench::count_memory(state, "idle_");
    state.counters["rss_peak_mib"] = bench::proc_mib("/proc/self/status", "VmHWM:");
    state.counters["rss_idle_mib"] = bench::proc_mib("/proc/self/status", "VmRSS:");
    state.counters["messages"] = static_cast<double>(stored * static_cast<std::size_t>(rounds));
    state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_PullAnchorInbox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
