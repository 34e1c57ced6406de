/*
 * Moves the team's running job forward by a limited number of pages per call, sending each page to
 * the code of the job's phase and acting on its result. Before each page it checks again that the
 * job still runs and that the bound session is current, so a pause, a cancel or a switch takes
 * effect between pages. Progress is written under the same session check. The job object in memory
 * is carried from page to page, and a later call starts again from what was saved.
 */
#include "tidy/runner.hpp"

#include "core/logging.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"
#include "mail/email_registry.hpp"
#include "mail/mailbox.hpp"
#include "tidy/fetch.hpp"
#include "tidy/group_pages.hpp"
#include "tidy/relabel.hpp"

#include <thread>

namespace tidepost::tidy::runner {

namespace {

using nlohmann::json;

constexpr std::string_view kRoundFailed = "[TIDY] 这一轮没跑成：{}";

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whether the server already holds the finish audit of the job (a restart
// after the record was sent but before the job was marked done).
bool audited(const Ctx& ctx, const store::Job& job) {
    // Looks through the team's 50 newest finish records. A failed read answers false, so the
    // record may be sent twice but is not left out.
    server::serverdb::Query q;
    q.filter("action", "eq", "mail_tidy.finish")
        .filter("resource_type", "eq", "team")
        .filter("resource_id", "eq", std::string_view(ctx.remote().scope.team_id))
        .param("select", "changes")
        .param("limit", std::uint64_t{50})
        .order("created_at.desc");
    auto rows = ctx.remote().rows("audit_logs", q);
    if (!rows) return false;
    for (const auto& row : *rows)
        if (api::http::text_or_empty(api::http::member_or_null(row, "changes"), "job_id") == job.id) return true;
    return false;
}

}  // namespace

api::http::ApiError stale() { return api::http::ApiError(409, std::string(mail::sync::kStale)); }

// Chooses the next phase in the fixed order relabel, analyze, group, whatever the order in
// job.steps. Steps {group, relabel} with fetched mail go fetch, wait, relabel, group, done. Steps
// {relabel} go fetch, relabel, done. Returns false once the phase is done.
bool next_phase(store::Job& job) {
    // The cursor belongs to the phase being left; kept, it would make the next phase skip every
    // e-mail up to that id.
    job.cursor_id.reset();
    const auto has = [&](std::string_view step) { return store::contains(job.steps, step); };
    const auto first_of = [&](std::initializer_list<std::string_view> steps) -> std::optional<std::string_view> {
        for (auto s : steps)
            if (has(s)) return s;
        return std::nullopt;
    };
    std::optional<std::string_view> to;
    // Waiting matters only when mail was really fetched and a later step is grouping or analysis;
    // relabelling alone goes straight on.
    if (job.phase == store::kFetch && (has("group") || has("analyze")) && fetch::fetched_any(job)) {
        to = store::kWait;
    } else if (job.phase == store::kFetch || job.phase == store::kWait) {
        to = first_of({"relabel", "analyze", "group"});
    } else if (job.phase == store::kRelabel) {
        to = first_of({"analyze", "group"});
    } else if (job.phase == store::kAnalyze) {
        to = first_of({"group"});
    }
    job.phase = std::string(to.value_or(store::kPhaseDone));
    return to.has_value();
}

// Pages by id and not by offset: rows that leave or join the query's filter between two calls
// cannot shift the following page. Without `last` it starts at the smallest id.
std::expected<std::vector<json>, api::http::ApiError> next_page(const account::remote::Remote& remote,
                                                                server::serverdb::Query query,
                                                                std::optional<std::string_view> last) {
    query.param("select", kRowColumns).order("id.asc").param("limit", std::uint64_t{kPage});
    if (last) query.filter("id", "gt", *last);
    auto rows = remote.rows("email_messages", query);
    if (!rows) return std::unexpected(rows.error());
    return std::move(*rows);
}

// Writes the outcomes and the job's progress in one ledger commit. True means that the session was
// still current and the commit succeeded; a missing connection, a failed commit and a stale
// session all give false.
bool save(Ctx& ctx, store::Job& job, const std::vector<ledger::Entry>& entries) {
    bool ok = false;
    const bool ran = mail::sync::if_current(ctx.bound, [&] {
        auto conn = ctx.state.db.conn();
        if (!conn) return;
        auto r = ledger::commit(*conn, job.id, entries, &job);
        if (!r) {
            core::logging::write("[TIDY] 记整理进度失败：{}", r.error().text());
            return;
        }
        ok = true;
    });
    return ran && ok;
}

void save_progress(Ctx& ctx, store::Job& job) { (void)save(ctx, job); }

void record_failure(store::Job& job) { store::bump(job.counters, "failed", 1); }

// Every read error and a missing row count as not running, so the loop stops when it cannot tell.
bool still_running(core::db::Conn& conn, std::string_view job_id) {
    auto st = conn.query("SELECT state FROM mail_tidy_jobs WHERE id = ?1", job_id);
    if (!st) return false;
    auto row = st->step();
    if (!row || !*row) return false;
    return st->text(0) == store::kRunning;
}

// Works in three steps: save the mark and the final phase, send the audit, then store the done
// state. If the first save fails nothing is sent, and the job stays unfinished for a later call.
void finish(Ctx& ctx, store::Job& job) {
    job.cursor_id.reset();
    job.phase = std::string(store::kPhaseDone);
    // The audit is marked before it is sent: a restart that finds the mark
    // asks the server whether the record came through instead of sending a
    // second one.
    bool send = true;
    if (auto conn = ctx.state.db.conn()) {
        // Must be read before the save below, which writes this same mark and would make every
        // finish look like a restart.
        auto marks = ledger::marks(*conn, job.id, ledger::kFinishStep, {""});
        if (marks && marks->contains("")) send = !audited(ctx, job);
    }
    if (!save(ctx, job, {{std::string(ledger::kFinishStep), "", std::string(ledger::kIntended), std::nullopt}})) return;
    // Works on a copy: the audit gets the changed ids from the ledger in place of the fetched
    // ones, while the job's own counters stay as they are.
    json counters = job.counters;
    counters.erase("fetchedIds");
    if (auto conn = ctx.state.db.conn())
        if (auto changed = ledger::changed_ids(*conn, job.id)) counters["changedIds"] = *changed;
    if (send && ctx.bound.current())
        ctx.remote().audit("mail_tidy.finish", "team", ctx.remote().scope.team_id,
                           {{"job_id", job.id}, {"processed", job.processed}, {"counters", counters}});
    (void)mail::sync::if_current(ctx.bound, [&] {
        auto conn = ctx.state.db.conn();
        if (!conn) return;
        // The ledger outcome and the job's state change together or not at all; each early return
        // leaves the transaction uncommitted.
        auto tx = core::db::Tx::begin(*conn, core::db::Tx::Mode::Immediate);
        if (!tx) return;
        if (!ledger::write(*conn, job.id,
                           {{std::string(ledger::kFinishStep), "", std::string(ledger::kDoneOutcome), std::nullopt}},
                           nullptr))
            return;
        // A job paused during its last page is still closed, since no work is left, but one
        // cancelled meanwhile keeps its cancelled state.
        if (!conn->execute("UPDATE mail_tidy_jobs SET state = 'done', note = NULL, finished_at = ?1, updated_at = ?1 "
                           "WHERE id = ?2 AND state IN ('running', 'paused')",
                           core::util::now_iso(), job.id))
            return;
        (void)tx->commit();
    });
    core::logging::write("[TIDY] 整理完成：处理 {} 封，分类变了 {} 封", job.processed,
                         store::counter(job.counters, "changed"));
}

PageResult step_page(Ctx& ctx, store::Job& job) {
    if (job.phase == store::kFetch) return fetch::fetch_page(ctx, job);
    if (job.phase == store::kWait) return fetch::wait_page(ctx, job);
    if (job.phase == store::kRelabel) return relabel::relabel_phase_page(ctx, job);
    if (job.phase == store::kAnalyze) return relabel::analyze_phase_page(ctx, job);
    if (job.phase == store::kGroup) return group_pages::group_phase_page(ctx, job);
    if (job.phase == store::kRetry) return group_pages::retry_page(ctx, job);
    // The done phase ends up here. A job cut off after its finish mark was saved therefore comes
    // back to finish() and is closed there.
    return Finished{};
}

// Registers mail that the ledger lists as fetched but not yet registered. A failure for one
// mailbox is logged and the others go on, while a database error ends the round.
void register_fetched(const core::state::AppState& state, const mail::sync::Bound& bound) {
    std::vector<ledger::Unregistered> open;
    {
        // The list is moved out of this block so that no connection stays open during the
        // registration below.
        auto conn = state.db.conn();
        if (!conn) return;
        auto found = ledger::unregistered(*conn);
        if (!found) return;
        open = std::move(*found);
    }
    for (const auto& u : open) {
        std::string status;
        {
            auto conn = state.db.conn();
            if (!conn) return;
            auto st = conn->query("SELECT steps, team_id FROM mail_tidy_jobs WHERE id = ?1", u.job_id);
            if (!st) return;
            auto row = st->step();
            // Entries of another team, or without a job row, are left alone; the bound session can
            // only register mail for its own team.
            if (!row || !*row || st->text(1) != bound.remote.scope.team_id) continue;
            const auto steps = core::util::json_column(st->text_opt(0), json::array());
            // Steps {relabel} give "ignored" and {relabel, group} give "pending": one analyze or
            // group step is enough.
            status = "ignored";
            for (const auto& s : steps)
                if (s == "analyze" || s == "group") status = "pending";
        }
        auto done = mail::email_registry::register_with(state, bound, u.mailbox_id, status,
                                                        mail::email_registry::UidFilter{u.uid_validity, u.uids});
        if (!done) {
            core::logging::write("[TIDY] 邮箱 {} 补收的邮件登记失败，下一轮再试：{}", u.mailbox_id, done.error().message);
            continue;
        }
        (void)mail::sync::if_current(bound, [&] {
            if (auto conn = state.db.conn()) (void)ledger::settle_registered(*conn, u.job_id);
        });
    }
}

// Returns the number of e-mails handled by the pages that continued, or 0 when a page fails, even
// if earlier pages were saved. The clock and the sleep come in as parameters, so a caller can
// replace both.
std::int64_t run_with(const core::state::AppState& state, std::function<std::int64_t()> now,
                      std::function<void(std::chrono::milliseconds)> sleep) {
    auto bound = mail::sync::bind(state);
    if (!bound) {
        core::logging::write(kRoundFailed, bound.error().message);
        return 0;
    }
    // Fetched mail is registered whatever became of its job since.
    register_fetched(state, *bound);
    // Until the sync has read the mailbox list (after a start or a space
    // switch) every mailbox would look unusable and its mail be skipped.
    if (!state.mailboxes || !state.mailboxes->seal_key()) return 0;
    auto job = store::active_job(state, bound->remote.scope.team_id);
    // A job started under another profile is not run in this session.
    if (!job || job->state != store::kRunning || job->profile_id != bound->remote.scope.profile_id) return 0;
    auto catalog = labels::catalog::load_catalog(bound->remote);
    if (!catalog) {
        core::logging::write(kRoundFailed, catalog.error().message);
        return 0;
    }
    // The session moves into the context here, so code below must use ctx.bound and no longer
    // `bound`.
    Ctx ctx{state, std::move(*bound), std::move(*catalog), std::move(now), std::move(sleep)};
    std::int64_t sum = 0;
    bool completed = false;
    // The limit gives the processing loop its turn between calls; a job with more pages goes on in
    // the next one.
    for (int page = 0; page < kPagesPerCall; ++page) {
        {
            auto conn = state.db.conn();
            if (!conn || !still_running(*conn, job->id)) break;
        }
        if (!ctx.bound.current()) break;
        auto result = step_page(ctx, *job);
        // The job in memory is dropped without saving, so the next call repeats from the last
        // stored progress.
        if (auto* failure = std::get_if<api::http::ApiError>(&result)) {
            core::logging::write(kRoundFailed, failure->message);
            return 0;
        }
        if (auto* c = std::get_if<Continue>(&result)) {
            save_progress(ctx, *job);
            sum += c->handled;
            completed = true;
            continue;
        }
        if (std::holds_alternative<Finished>(result)) {
            finish(ctx, *job);
            break;
        }
        const auto& note = std::get<Paused>(result).note;
        core::logging::write("[TIDY] 任务暂停：{}", note);
        // Progress is saved before the state changes, so that a resumed job goes on from where
        // this page stopped.
        save_progress(ctx, *job);
        (void)mail::sync::if_current(ctx.bound, [&] { (void)store::set_state(state, job->id, store::kPaused, note); });
        break;
    }
    // Raised after at least one continued page, so that the remaining pages do not wait for some
    // other event. A call that pauses or fails on its first page does not wake the loop again.
    if (completed && state.process_wake) state.process_wake->raise();
    return sum;
}

std::int64_t run(const core::state::AppState& state) {
    return run_with(state, now_seconds, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace tidepost::tidy::runner
