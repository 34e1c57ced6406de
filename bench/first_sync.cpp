// The first sync of a mailbox on an outside IMAP server, the way the sync
// round runs it for a mailbox it has never pulled: connect, log in, choose
// the newest 200 by arrival, fetch, parse and store them in batches, report
// to the gateway, register the stored messages there, and the presence check
// a first round makes. The gateway is the real HTTP stand-in of the tests,
// signed in; the local database is fresh each time. For the side-by-side runs
// of `bench/pull_anchor.py --only first`. Skipped unless the server is given:
//   TIDEPOST_PULL_HOST, TIDEPOST_PULL_PORT   imaps server (name checked against its certificate)
//   TIDEPOST_PULL_USER                       login
//   TIDEPOST_PULL_PASSWORD_FILE              file holding the password
//   SSL_CERT_FILE                            the server's certificate or its CA
//   TIDEPOST_GATEWAY_DELAY_MS                optional: the stand-in waits this long before each
//                                            answer, as a gateway across a network does
// Counters: messages stored and messages registered (both checked to be the
// first-sync window, or the whole INBOX when it holds fewer).
#include "core/memory.hpp"
#include "core/util.hpp"
#include "anchor_mailbox.hpp"
#include "mail/mailbox.hpp"
#include "mail/sync.hpp"
#include "mail/sync_fence.hpp"
#include "mail/wire/imap_mailbox.hpp"
#include "support/signed_in.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace tidepost;

using bench::anchor_mailbox;
using bench::env;

constexpr const char* kTeam = "0a1b2c3d-0000-4000-8000-00000000bbbb";

// A signed-in team administrator on the stand-in, with the mailbox's local
// row and cache entry and nothing pulled yet.
std::unique_ptr<testsupport::SignedInWorld> fresh_world(const mail::MailboxAccess& m) {
    auto w = std::make_unique<testsupport::SignedInWorld>();
    w->accounts.add(nlohmann::json{{"email", "admin@x.com"},
                                   {"profileId", "profile-admin"},
                                   {"name", "管理员"},
                                   {"teams", {{{"id", kTeam}, {"organizationId", "org-1"}, {"name", "Team"}, {"chainRole", "team_admin"}}}}});
    if (auto r = w->sign_in("admin@x.com"); !r) return nullptr;
    if (const char* ms = std::getenv("TIDEPOST_GATEWAY_DELAY_MS"); ms && std::atoi(ms) > 0) {
        testsupport::Fault every;
        every.path = "*";
        every.times = 0;
        every.delay = std::chrono::milliseconds(std::atoi(ms));
        w->gw.inject(every);
    }
    auto conn = w->state.db.conn();
    if (!conn || !conn->execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at, team_id) VALUES (?1, ?2, ?3, ?3, ?4)",
                                m.id, m.email, core::util::now_iso(), kTeam))
        return nullptr;
    w->state.mailboxes->store("seal-key", {mail::ServerMailbox{m.id, m.email, "connected", m.password, m.settings.to_value()}});
    return w;
}

std::int64_t count(const core::state::AppState& state, const char* sql) {
    auto conn = state.db.conn();
    auto n = conn ? conn->scalar(sql) : std::unexpected(conn.error());
    return n && *n ? **n : -1;
}

void BM_FirstSync(benchmark::State& state) {
    auto mailbox = anchor_mailbox("mb-first-sync");
    if (!mailbox) {
        state.SkipWithError("no server given (bench/pull_anchor.py sets TIDEPOST_PULL_*)");
        return;
    }
    core::memory::configure();  // the heap as the program sets it up (one arena)
    std::int64_t stored = 0, registered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto world = fresh_world(*mailbox);
        std::optional<mail::sync::Bound> bound;
        if (world)
            if (auto b = mail::sync::bind(world->state)) bound = std::move(*b);
        if (!bound) {
            state.SkipWithError("could not sign in on the stand-in or set up the local database");
            return;
        }
        state.ResumeTiming();

        mail::sync::sync_mailbox(world->state, *bound, *mailbox);

        state.PauseTiming();
        stored = count(world->state, "SELECT count(*) FROM email_messages");
        registered = count(world->state, "SELECT count(*) FROM email_messages WHERE registered = 1");
        const auto status = count(world->state, "SELECT count(*) FROM mailbox_connections WHERE status = 'connected'");
        world.reset();
        if (stored != static_cast<std::int64_t>(mail::sync::kFirstSyncWindow) || registered != stored || status != 1) {
            state.SkipWithError(("stored " + std::to_string(stored) + ", registered " + std::to_string(registered) +
                                 " (want the newest " + std::to_string(mail::sync::kFirstSyncWindow) + " of a larger INBOX)")
                                    .c_str());
            return;
        }
        state.ResumeTiming();
    }
    state.counters["messages"] = static_cast<double>(stored);
    state.counters["registered"] = static_cast<double>(registered);
}

BENCHMARK(BM_FirstSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
