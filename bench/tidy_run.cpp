// One whole mail tidy-up job over older mail, the way the processing loop
// runs it: `tidy::runner::run_with` called again and again (four pages a
// call) until the job is done, with all three steps, over an outside IMAP
// server's INBOX that nothing has pulled yet. Phases: fetch (every message
// stored locally, remembered in the job's ledger and registered with the
// gateway "pending"), wait, relabel (the label classifier answering each
// e-mail after TIDEPOST_TIDY_ZUL_MS, default 20 ms, then the guarded label
// write), analyze (handed to AI analysis) and group (one claim queued per
// e-mail), then the finish. For the side-by-side runs of bench/tidy_run.py,
// which also runs mbsync over the same server in turns:
//
//   bench/tidy_run.py [--build-dir build] [--rounds 3] [--sizes 2000,20000]
//                     [--full 2000,20000] [--full-rounds 1] [--zul-ms 20]
//                     [--phase-limit 20000:240] [--no-build]
//                     [--anchors /work/shared/anchors] [--scratch DIR]
//
// makes the corpora (the anchors' make_corpus.py; 20,000 messages take
// about 3.2 GB and a few minutes), starts a private Dovecot per size (the
// anchors' dovecot.sh) and prints what this program counts: the fetch in
// turns with mbsync (ratio of the medians), then whole jobs. The machine is
// shared: compare only figures of one run, with its load average.
// By hand, with the server given as bench/pull_anchor.cpp takes it
// (TIDEPOST_PULL_HOST, _PORT, _USER, _PASSWORD_FILE, _MESSAGES and
// SSL_CERT_FILE): build/bench_tidy_run --benchmark_format=json; with
// TIDEPOST_TIDY_PHASES=fetch it stops once the fetch phase has ended; with
// TIDEPOST_TIDY_PHASE_LIMIT_S=N it moves the job on to the next step once
// relabel, analyze or group has run N seconds (and stops after group), so a
// large job's later phases are sampled in bounded time: every figure is per
// e-mail handled, and the job's ledger and the server hold the whole job.
//
// The gateway stand-in runs in a process of its own (forked first, before
// any thread exists, and told what to do over a pipe), so the resident
// memory counted is the runner's and the local database's alone, not the
// stand-in's tables and request log, which grow with the job.
//
// Counters, per phase P (fetch, wait, relabel, analyze, group, done: the
// finish); a call of four pages that runs into the next phase counts with
// the phase it began in:
//   P_s          wall seconds of the phase
//   P_emails     e-mails the phase handled (fetch: messages stored)
//   P_per_s      P_emails / P_s
//   P_requests_per_email      gateway requests (tables, functions,
//                             workflows) over P_emails
//   P_db_bytes_per_email      growth of the local database (checkpointed)
//   P_written_bytes_per_email bytes the process wrote to the disk
//   P_peak_mib   the process's peak resident memory during the phase
//   P_heap_mib   the heap in use when the phase ended (what a call keeps
//                between pages; the free heap is given back, as the
//                processing loop does when idle, before the next phase)
// and rss_start_mib (before the job), rss_peak_mib (the whole run),
// messages (stored) and the job's final counters checked.
#include "anchor_mailbox.hpp"
#include "core/db.hpp"
#include "core/memory.hpp"
#include "core/util.hpp"
#include "mail/mailbox.hpp"
#include "process_memory.hpp"
#include "side_by_side.hpp"
#include "server/serverdb.hpp"
#include "server/session.hpp"
#include "server/zentrel.hpp"
#include "account/shell.hpp"
#include "account/auth.hpp"
#include "tidy/runner.hpp"
#include "tidy/store.hpp"
#include "support/api_state.hpp"
#include "support/gateway_labelling.hpp"
#include "support/gateway_screening.hpp"
#include "support/signed_in.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tidepost;
using nlohmann::json;
using bench::env;
using Clock = std::chrono::steady_clock;

constexpr const char* kOrg = "org-bench";
constexpr const char* kTeam = "0a1b2c3d-0000-4000-8000-00000000cccc";
constexpr const char* kUser = "tidy@bench.invalid";

// ---- the stand-in's process ----

// One line each way: a command to the stand-in, its JSON answer back.
struct Pipe {
    FILE* in = nullptr;
    FILE* out = nullptr;

    void send(const std::string& line) {
        std::fputs((line + "\n").c_str(), out);
        std::fflush(out);
    }
    std::optional<std::string> receive() {
        std::string line;
        for (int c; (c = std::fgetc(in)) != EOF;) {
            if (c == '\n') return line;
            line.push_back(static_cast<char>(c));
        }
        return std::nullopt;
    }
};

// Requests the stand-in has served, by kind.
json request_kinds(const testsupport::Gateway& gw) {
    json kinds = json::object();
    const auto tables = gw.table_path("");
    for (const auto& l : gw.log()) {
        std::string kind = l.path.starts_with(tables + "rpc/") ? "function" : l.path.starts_with(tables) ? "table" : "workflow";
        kinds[l.method + " " + kind] = kinds.value(l.method + " " + kind, 0) + 1;
    }
    return kinds;
}

// Serves the gateway stand-in until told to stop: the signed-in team with
// its labels and credit, the classifier answering after `zul_delay`.
[[noreturn]] void serve_standin(Pipe pipe, std::chrono::milliseconds zul_delay) {
    testsupport::Gateway gw;
    testsupport::StandIn standin{gw};
    testsupport::ZulService zul{gw};
    testsupport::WorkflowScript script;
    script.delay = zul_delay;
    zul.apply(script);
    standin.accounts.add(json{{"email", kUser},
                              {"profileId", "profile-tidy"},
                              {"name", "整理"},
                              {"teams", {{{"id", kTeam}, {"organizationId", kOrg}, {"name", "Team"}, {"chainRole", "team_admin"}}}}});
    testsupport::pay_for(gw, kTeam, kOrg);
    testsupport::set_sorting(gw, kOrg, true);
    // the classifier picks the first of these its subject names (the
    // corpus's subjects hold them often), else has no match
    std::vector<json> labels;
    int order = 0;
    for (const char* name : {"Invoice", "Meeting", "Report", "Update", "Re"})
        labels.push_back({{"id", fmt::format("label-{}", order)}, {"key", fmt::format("c_{}", order)}, {"name", name},
                          {"organization_id", kOrg}, {"team_id", kTeam}, {"enabled", true}, {"sort_order", ++order}});
    gw.seed("email_labels", std::move(labels));
    pipe.send(json{{"origin", gw.origin()}, {"project", gw.project()}, {"tables", gw.table_base()}}.dump());

    std::size_t served = 0;  // requests before the log was last cleared
    json kinds = json::object();
    while (auto line = pipe.receive()) {
        if (*line == "quit") break;
        if (line->starts_with("code ")) {
            pipe.send(json{{"code", standin.accounts.code_for(line->substr(5)).value_or("")}}.dump());
        } else if (*line == "requests") {
            // the log is read and dropped, so the stand-in stays quick
            const auto now = request_kinds(gw);
            for (const auto& [k, v] : now.items()) kinds[k] = kinds.value(k, 0) + v.get<std::int64_t>();
            served += gw.request_count();
            gw.clear_log();
            pipe.send(json{{"requests", served}, {"kinds", kinds}}.dump());
        } else if (*line == "screened") {
            // AI screening passed the fetched mail by (its switch off):
            // not analysed, open, untagged
            std::int64_t n = 0;
            gw.update("email_messages", [&](std::vector<json>& rows) {
                for (auto& r : rows)
                    if (r.value("processing_status", "") == "pending") {
                        r["processing_status"] = "ignored";
                        r["handling_state"] = "open";
                        r["state_actor_type"] = "ai";
                        r["ai_labels"] = json::array();
                        ++n;
                    }
            });
            pipe.send(json{{"rows", n}}.dump());
        } else if (*line == "claims") {
            std::int64_t n = 0;
            for (const auto& r : gw.rows("worker_jobs"))
                if (r.value("job_type", "") == "work_claim") ++n;
            pipe.send(json{{"claims", n}}.dump());
        } else {
            pipe.send(json{{"error", "unknown command"}}.dump());
        }
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

// ---- the runner's side ----

struct Standin {
    pid_t pid = -1;
    Pipe pipe;
    json hello;

    json ask(const std::string& command) {
        pipe.send(command);
        auto line = pipe.receive();
        return line ? json::parse(*line, nullptr, false) : json();
    }
    ~Standin() {
        if (pid <= 0) return;
        pipe.send("quit");
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::fclose(pipe.in);
        std::fclose(pipe.out);
    }
};

// Starts the stand-in's process; none when the pipes or the fork fail.
std::unique_ptr<Standin> fork_standin(std::chrono::milliseconds zul_delay) {
    int to_child[2], to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return nullptr;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
        ::close(to_child[1]);
        ::close(to_parent[0]);
        serve_standin(Pipe{::fdopen(to_child[0], "r"), ::fdopen(to_parent[1], "w")}, zul_delay);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    auto s = std::make_unique<Standin>();
    s->pid = pid;
    s->pipe = Pipe{::fdopen(to_parent[0], "r"), ::fdopen(to_child[1], "w")};
    auto hello = s->pipe.receive();
    if (!hello) return nullptr;
    s->hello = json::parse(*hello, nullptr, false);
    return s;
}

std::int64_t scalar(const core::state::AppState& state, const std::string& sql) {
    auto conn = state.db.conn();
    auto n = conn ? conn->scalar(sql) : std::unexpected(conn.error());
    return n && *n ? **n : -1;
}

// The local database's size once its log is checkpointed into it.
std::int64_t db_bytes(const core::state::AppState& state) {
    if (auto conn = state.db.conn()) (void)conn->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    return scalar(state, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
}

// Bytes this process has had written to the disk so far.
double written_bytes() {
    std::ifstream in("/proc/self/io");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("write_bytes:")) return std::stod(line.substr(12));
    return 0;
}

// Starts the peak resident figure (VmHWM) over from the current one.
void reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

struct Phase {
    std::string name;
    double seconds = 0;
    double emails = 0;
    double requests = 0;
    double db_bytes = 0;
    double written = 0;
    double peak_mib = 0;
    double heap_mib = 0;
};

// What one phase handled, from the job's counters.
double handled(const std::string& phase, const json& before, const json& after) {
    const auto delta = [&](const char* key) {
        return static_cast<double>(tidy::store::counter(after, key) - tidy::store::counter(before, key));
    };
    if (phase == "fetch") return delta("fetched");
    if (phase == "relabel") return delta("checked");
    if (phase == "analyze") return delta("queuedAnalysis");
    if (phase == "group") return delta("queuedGroup");
    return 0;
}

struct JobRow {
    std::string phase;
    std::string state;
    json counters;
};

std::optional<JobRow> job_row(const core::state::AppState& state, const std::string& id) {
    auto conn = state.db.conn();
    if (!conn) return std::nullopt;
    auto st = conn->query("SELECT phase, state, counters FROM mail_tidy_jobs WHERE id = ?1", id);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return JobRow{st->text(0), st->text(1), core::util::json_column(st->text_opt(2), json::object())};
}

void BM_TidyRun(benchmark::State& bm) {
    auto mailbox = bench::anchor_mailbox("9b9b9b9b-0000-4000-8000-0000000000aa");
    if (!mailbox) {
        bm.SkipWithError("no server given (bench/tidy_run.py sets TIDEPOST_PULL_*)");
        return;
    }
    const auto zul_ms = env("TIDEPOST_TIDY_ZUL_MS").empty() ? 20L : std::atol(env("TIDEPOST_TIDY_ZUL_MS").c_str());
    const bool fetch_only = env("TIDEPOST_TIDY_PHASES") == "fetch";
    const auto want = std::atol(env("TIDEPOST_PULL_MESSAGES").c_str());
    const auto limit = std::chrono::seconds(std::atol(env("TIDEPOST_TIDY_PHASE_LIMIT_S").c_str()));
    bool cut = false;  // a phase was cut short
    // before any thread exists: the stand-in's process
    auto standin = fork_standin(std::chrono::milliseconds(zul_ms));
    if (!standin || !standin->hello.is_object()) {
        bm.SkipWithError("the stand-in's process did not start");
        return;
    }
    core::memory::configure();  // the heap as the program sets it up

    testsupport::TempDir dir{"tidy-run"};
    core::state::AppState state = testsupport::make_state(dir.path());
    state.gateway = std::make_shared<server::zentrel::Zentrel>(standin->hello.value("origin", ""), standin->hello.value("project", ""));
    state.server_db = std::make_shared<server::serverdb::ServerDb>(standin->hello.value("tables", ""));
    state.session = std::make_shared<server::session::Session>(state.gateway->workflow_base(),
                                                               server::session::Persistence::in_file(dir / "session.json"));
    state.mailboxes = std::make_shared<mail::MailboxCache>();

    // signed in through the routes, the code read from the stand-in
    using testsupport::SignedInWorld;
    if (!account::auth::request_code(state, SignedInWorld::request("POST", "email-login/request-code", {{"email", kUser}}))) {
        bm.SkipWithError("could not ask for a sign-in code");
        return;
    }
    const auto code = standin->ask(std::string("code ") + kUser).value("code", "");
    if (!account::auth::verify(state, SignedInWorld::request("POST", "email-login/verify", {{"email", kUser}, {"code", code}}))) {
        bm.SkipWithError("could not sign in on the stand-in");
        return;
    }
    account::shell::save_active_space_id(state.db, kTeam);
    {
        auto conn = state.db.conn();
        if (!conn || !conn->execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at, team_id) VALUES (?1, ?2, ?3, ?3, ?4)",
                                    mailbox->id, mailbox->email, core::util::now_iso(), kTeam)) {
            bm.SkipWithError("could not set up the local database");
            return;
        }
    }
    state.mailboxes->store("seal-key", {mail::ServerMailbox{mailbox->id, mailbox->email, "connected", mailbox->password,
                                                            mailbox->settings.to_value()}});
    auto remote = account::remote::connect(state);
    if (!remote) {
        bm.SkipWithError(("no server access: " + remote.error().message).c_str());
        return;
    }
    // a job over all older mail with every step, as the screen starts one
    auto job = tidy::store::insert_job(state, *remote,
                                       tidy::store::NewJob{{"relabel", "analyze", "group"}, tidy::store::Range{}, 0, 0, 0, std::nullopt});
    if (!job) {
        bm.SkipWithError(("could not start the job: " + job.error().message).c_str());
        return;
    }

    std::vector<Phase> phases;
    const double rss_start = bench::proc_mib("/proc/self/status", "VmRSS:");
    std::optional<JobRow> end;
    for (auto _ : bm) {
        auto now = job_row(state, job->id);
        if (!now) {
            bm.SkipWithError("the job is gone");
            return;
        }
        auto phase_started = Clock::now();
        json counters_before = now->counters;
        double requests_before = standin->ask("requests").value("requests", 0.0);
        double db_before = static_cast<double>(db_bytes(state));
        double written_before = written_bytes();
        reset_peak();
        const auto close_phase = [&](const JobRow& after) {
            bm.PauseTiming();
            Phase p;
            p.name = now->phase;
            p.seconds = std::chrono::duration<double>(Clock::now() - phase_started).count();
            p.emails = handled(now->phase, counters_before, after.counters);
            p.requests = standin->ask("requests").value("requests", 0.0) - requests_before;
            p.peak_mib = bench::proc_mib("/proc/self/status", "VmHWM:");
            p.heap_mib = static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
            p.written = written_bytes() - written_before;
            p.db_bytes = static_cast<double>(db_bytes(state)) - db_before;
            phases.push_back(p);
            // as it goes, for a run cut short
            std::fprintf(stderr, "phase %s: %.1f s, %.0f e-mails, %.0f requests, %.0f db bytes, %.0f written, peak %.1f MiB, heap %.1f MiB\n",
                         p.name.c_str(), p.seconds, p.emails, p.requests, p.db_bytes, p.written, p.peak_mib, p.heap_mib);
            if (after.phase == "wait" && now->phase == "fetch") (void)standin->ask("screened");
            counters_before = after.counters;
            requests_before = standin->ask("requests").value("requests", 0.0);
            db_before = static_cast<double>(db_bytes(state));
            written_before = written_bytes();
            core::memory::give_back();
            reset_peak();
            now = after;
            bm.ResumeTiming();
            phase_started = Clock::now();
        };
        for (;;) {
            tidy::runner::run_with(
                state,
                [] { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); },
                [](std::chrono::milliseconds) {});
            auto after = job_row(state, job->id);
            if (!after) {
                bm.SkipWithError("the job is gone");
                return;
            }
            const bool done = tidy::store::finished(after->state);
            const bool sampled = limit.count() > 0 && Clock::now() - phase_started > limit &&
                                 (after->phase == "relabel" || after->phase == "analyze" || after->phase == "group");
            if (sampled && after->phase == now->phase) {
                // moved on as the phase's end would, the cursor cleared
                const std::string next = after->phase == "relabel" ? "analyze" : after->phase == "analyze" ? "group" : "";
                cut = true;
                if (next.empty()) {
                    close_phase(*after);
                    break;
                }
                if (auto conn = state.db.conn())
                    (void)conn->execute("UPDATE mail_tidy_jobs SET phase = ?1, cursor_id = NULL WHERE id = ?2", next, job->id);
                after->phase = next;
            }
            // a call that ran into the finish counts with the group phase
            if (after->phase != now->phase || done) close_phase(*after);
            if (done || after->state != tidy::store::kRunning) break;
            if (fetch_only && now->phase != "fetch") break;
        }
        end = job_row(state, job->id);
    }
    if (!end) return;
    std::int64_t stored = scalar(state, "SELECT count(*) FROM email_messages");
    for (const auto& p : phases) {
        const double n = p.emails > 0 ? p.emails : static_cast<double>(stored);
        bm.counters[p.name + "_s"] = p.seconds;
        bm.counters[p.name + "_emails"] = p.emails;
        if (p.emails > 0) bm.counters[p.name + "_per_s"] = p.emails / p.seconds;
        bm.counters[p.name + "_requests_per_email"] = p.requests / n;
        bm.counters[p.name + "_db_bytes_per_email"] = p.db_bytes / n;
        bm.counters[p.name + "_written_bytes_per_email"] = p.written / n;
        bm.counters[p.name + "_peak_mib"] = p.peak_mib;
        bm.counters[p.name + "_heap_mib"] = p.heap_mib;
    }
    bm.counters["messages"] = static_cast<double>(stored);
    bm.counters["rss_start_mib"] = rss_start;
    bm.counters["rss_end_mib"] = bench::proc_mib("/proc/self/status", "VmRSS:");
    double peak = 0;
    for (const auto& p : phases) peak = std::max(peak, p.peak_mib);
    bm.counters["rss_peak_mib"] = peak;
    bench::load_counter(bm);
    const auto kinds = standin->ask("requests").value("kinds", json::object());
    for (const auto& [k, v] : kinds.items()) bm.counters["requests " + k] = v.get<double>();
    if (want > 0 && stored != want) {
        bm.SkipWithError(fmt::format("stored {} of {} messages", stored, want).c_str());
        return;
    }
    bm.counters["sampled"] = cut ? 1 : 0;
    if (!fetch_only && !cut) {
        const auto& c = end->counters;
        const auto claims = standin->ask("claims").value("claims", std::int64_t{-1});
        if (end->state != "done" || tidy::store::counter(c, "checked") != stored ||
            tidy::store::counter(c, "queuedAnalysis") != stored || tidy::store::counter(c, "queuedGroup") != stored ||
            claims != stored)
            bm.SkipWithError(fmt::format("the job ended {} with {} and {} claims, not every one of {} e-mails once", end->state,
                                         c.dump(), claims, stored)
                                 .c_str());
    }
}

BENCHMARK(BM_TidyRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
