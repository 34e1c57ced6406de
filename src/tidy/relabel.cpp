/*
 * Writes newly decided labels to a job's e-mails and hands its analyze targets to the screening
 * queue, one page per call. relabel_phase_page walks the completed mail of the range and then, if
 * the job fetched any, the fetched mail; relabel_page decides a page's keys in parallel but writes
 * them one e-mail at a time. Both kinds of work commit an "intended" mark, cause the remote
 * effect, and then save outcome and progress together. The phase pages first settle marks left
 * open by a restart whose e-mails are no longer in the page. relabel_page and analyze_page also
 * accept an empty advance and then leave the processed count alone.
 */
#include "tidy/relabel.hpp"

#include "account/ai.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "screening/queue.hpp"
#include "screening/reclassify/round/decide.hpp"
#include "screening/reclassify/round/pool.hpp"
#include "tidy/fetch.hpp"
#include "tidy/scope.hpp"

#include <algorithm>
#include <mutex>
#include <set>

namespace tidepost::tidy::relabel {

namespace {

using nlohmann::json;
namespace round = screening::reclassify::round;

// Marks a cursor as belonging to the pass over fetched mail; the rest is the last id handled. The
// bare prefix means the start of that pass, since every non-empty id sorts after the empty string.
// Keeping the pass in the cursor lets a restarted job continue in the right one.
constexpr std::string_view kFetchedPrefix = "fetched:";
constexpr std::size_t kWorkers = 4;
constexpr std::size_t kMaxRequeue = 200;

std::string id_of(const json& row) { return api::http::text_or_empty(row, "id"); }

std::string entry_step() { return std::string(store::kRelabel); }

// What the decision of one e-mail came to.
struct Decision {
    // None means the classifier was not asked, because the row was edited by hand, marked or
    // already done. NoResult and Unavailable are kept apart because only Unavailable is recorded
    // as a failure and lengthens the streak that pauses the job.
    enum class Kind { None, Keys, NoResult, Unavailable } kind = Kind::None;
    std::vector<std::string> keys;
};

// The guarded label write: written, not written (edited by hand or deleted
// meanwhile), or the failure.
std::expected<bool, api::http::ApiError> write_keys(const runner::Ctx& ctx, const std::string& id,
                                                    const std::vector<std::string>& keys) {
    // The conditions travel with the PATCH, so the check and the write are one request. A separate
    // check beforehand would let a hand edit made in between be overwritten.
    auto q = ctx.remote().in_team();
    q.param("select", "id")
        .filter("id", "eq", std::string_view(id))
        .filter("labels_edited_at", "is", "null")
        .filter("deleted_at", "is", "null");
    auto written = ctx.remote().db->write(ctx.remote().token, "PATCH", "email_messages", q, json{{"ai_labels", keys}});
    if (!written) return std::unexpected(account::remote::db_error(std::move(written.error())));
    // The response lists the rows that were changed, so an empty list means the conditions matched
    // nothing.
    return !written->empty();
}

// Marks the keys as about to be written (no counter moves with the mark).
bool mark_intended(runner::Ctx& ctx, const store::Job& job, const std::string& id, const std::vector<std::string>& keys) {
    // Turns true only if the callback ran and the commit succeeded. The caller stops on false, so
    // no label is written without a stored mark.
    bool ok = false;
    (void)mail::sync::if_current(ctx.bound, [&] {
        auto conn = ctx.state.db.conn();
        if (!conn) return;
        ok = ledger::commit(*conn, job.id, {{entry_step(), id, std::string(ledger::kIntended), core::util::json_text(keys)}},
                            nullptr)
                 .has_value();
    });
    return ok;
}

// Writes marked keys and gives the outcome to record.
std::expected<std::string, api::http::ApiError> write_marked(runner::Ctx& ctx, store::Job& job, const std::string& id,
                                                             const std::vector<std::string>& keys, std::int64_t& streak) {
    if (!ctx.bound.current()) return std::unexpected(runner::stale());
    auto written = write_keys(ctx, id, keys);
    // Reset even when the write fails: the streak counts e-mails in a row for which the classifier
    // was unavailable, and here the keys have already been decided.
    streak = 0;
    if (!written) {
        core::logging::write("[TIDY] 邮件 {} 改分类失败：{}", id, written.error().message);
        runner::record_failure(job);
        // A failed write is an outcome to record and not an error of the page, so the remaining
        // e-mails still get their turn. The unexpected result is kept for a binding that is no
        // longer current.
        return std::string(ledger::kFailedOutcome);
    }
    if (*written) {
        store::bump(job.counters, "changed", 1);
        return std::string("changed");
    }
    store::bump(job.counters, "skippedManual", 1);
    return std::string("skippedManual");
}

// Reads back the key list that was stored as JSON in the mark's detail. A missing detail gives an
// empty list, and elements that are not strings are dropped.
std::vector<std::string> keys_of(const std::optional<std::string>& detail) {
    std::vector<std::string> out;
    auto v = core::util::json_column(detail, json::array());
    for (const auto& k : v)
        if (k.is_string()) out.push_back(k.get<std::string>());
    return out;
}

// Marked keys of e-mails that are no longer in the page (the write went
// through and moved them out of an untagged-only range): written again
// with the same keys and counted, once. `below`: only ids before it.
std::expected<void, api::http::ApiError> settle_relabel(runner::Ctx& ctx, store::Job& job, const std::set<std::string>& page,
                                                        std::optional<std::string> below, const Advance& advance) {
    // The open marks are copied out in a block of their own, so the connection is released before
    // the remote writes begin.
    std::vector<ledger::Entry> open;
    {
        auto conn = ctx.state.db.conn();
        if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
        auto found = ledger::first_written(*conn, job.id, store::kRelabel, ledger::kIntended, runner::kPage);
        if (!found) return std::unexpected(api::http::ApiError::from_db(found.error()));
        open = std::move(*found);
    }
    for (const auto& e : open) {
        // An open e-mail in the page is left to relabel_page, and one at or past `below` may still
        // come in a later page. With a full page ending at "m40", an absent "m10" is settled now
        // while "m55" waits. When the page is not full there is no bound, and every listed mark
        // outside it is settled.
        if (page.contains(e.email_id) || (below && e.email_id >= *below)) continue;
        std::int64_t streak = store::counter(job.counters, "failedStreak");
        auto outcome = write_marked(ctx, job, e.email_id, keys_of(e.detail), streak);
        if (!outcome) return std::unexpected(outcome.error());
        store::bump(job.counters, "checked", 1);
        job.counters["failedStreak"] = streak;
        // Here `advance` only tells whether progress is counted. Calling it would set the cursor
        // to an e-mail that is not in the page, and the walk would continue from the wrong place.
        if (advance) job.processed += 1;
        // Saving after each e-mail replaces its open mark, so it is counted once. If the job is
        // cut off between the write and this save, the mark stays open and the same keys are sent
        // again.
        if (!runner::save(ctx, job, {{entry_step(), e.email_id, *outcome, e.detail}})) return std::unexpected(runner::stale());
    }
    return {};
}

}  // namespace

std::expected<std::optional<std::string>, api::http::ApiError> relabel_page(runner::Ctx& ctx, store::Job& job,
                                                                            const std::vector<json>& rows,
                                                                            const Advance& advance) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(id_of(r));
    std::map<std::string, ledger::Mark, std::less<>> marks;
    {
        auto conn = ctx.state.db.conn();
        if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
        auto found = ledger::marks(*conn, job.id, store::kRelabel, ids);
        if (!found) return std::unexpected(api::http::ApiError::from_db(found.error()));
        marks = std::move(*found);
    }
    const auto mark_of = [&](std::size_t i) -> const ledger::Mark* {
        auto it = marks.find(ids[i]);
        return it == marks.end() ? nullptr : &it->second;
    };
    const auto manual = [&](std::size_t i) { return !api::http::member_or_null(rows[i], "labels_edited_at").is_null(); };

    // Decisions of the work list: rows not edited by hand, not done, not marked.
    std::vector<std::size_t> work;
    // Rows with a mark need no new decision: they are either done or already have their keys in
    // the mark. Asking again could give other keys than those perhaps written.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!manual(i) && !mark_of(i)) work.push_back(i);
    // Sized by rows and not by work, so the loop below can use one index for ids, rows and
    // decisions. If only rows 1 and 4 need a decision, slots 1 and 4 are filled and the others
    // stay None.
    std::vector<Decision> decisions(rows.size());
    std::mutex mu;
    // Three open rows get three workers and ten get four. The workers touch only their own
    // decision; job counters and the ledger are left to the sequential loop that follows, which
    // needs no lock.
    round::bounded_pool(work.size(), std::min(work.size(), kWorkers), [&](std::size_t at) {
        const auto i = work[at];
        auto decided = round::decide_keys_with_cause(ctx.state, ctx.remote(), ctx.catalog, rows[i]);
        Decision d;
        if (decided) d = {Decision::Kind::Keys, std::move(*decided)};
        else if (decided.error().cause == round::Cause::Unavailable) d.kind = Decision::Kind::Unavailable;
        else d.kind = Decision::Kind::NoResult;
        // The lock covers storing the result and not the classifier call, which would otherwise
        // run one at a time.
        std::lock_guard lock(mu);
        decisions[i] = std::move(d);
        return true;
    });

    // The streak continues from the saved counter, so it spans pages and restarts. Starting at 3,
    // two unavailable decisions make it 5, and a following e-mail with decided keys puts it back
    // to 0.
    std::int64_t streak = store::counter(job.counters, "failedStreak");
    bool decided_any = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& id = ids[i];
        const auto* mark = mark_of(i);
        if (mark && mark->outcome != ledger::kIntended) continue;  // done before a restart, counted then
        std::string outcome;
        std::optional<std::string> detail;
        // A row edited by hand is passed over without counting as checked and without touching the
        // streak. If it also has an open mark it takes the next branch, where the guarded write
        // finds the edit and reports it as skipped.
        if (manual(i) && !mark) {
            store::bump(job.counters, "skippedManual", 1);
            outcome = "skippedManual";
        } else if (mark) {
            // Keys marked before a restart: the same keys again, whatever
            // the row shows now (the first write may have gone through).
            detail = mark->detail;
            auto written = write_marked(ctx, job, id, keys_of(mark->detail), streak);
            if (!written) return std::unexpected(written.error());
            outcome = *written;
            store::bump(job.counters, "checked", 1);
        } else {
            const auto& d = decisions[i];
            if (d.kind == Decision::Kind::Keys && !d.keys.empty()) {
                // Equal keys need no remote write and therefore no mark. The order counts too: the
                // same keys in another order are written as a change.
                if (d.keys == labels::catalog::string_list(api::http::member_or_null(rows[i], "ai_labels"))) {
                    store::bump(job.counters, "unchanged", 1);
                    outcome = "unchanged";
                    streak = 0;
                } else {
                    detail = core::util::json_text(d.keys);
                    // The mark must be stored before the write. Without it, a restart after a
                    // successful write would find the row already carrying these keys and count it
                    // as unchanged.
                    if (!mark_intended(ctx, job, id, d.keys)) return std::unexpected(runner::stale());
                    auto written = write_marked(ctx, job, id, d.keys, streak);
                    if (!written) return std::unexpected(written.error());
                    outcome = *written;
                }
            } else if (d.kind == Decision::Kind::Unavailable) {
                store::bump(job.counters, "unmatched", 1);
                // The e-mail is recorded as failed, which puts it among the job's failed ids for a
                // later retry.
                runner::record_failure(job);
                outcome = std::string(ledger::kFailedOutcome);
                streak += 1;
            } else {
                store::bump(job.counters, "unmatched", 1);
                // The classifier could be reached but gave no keys to use. That ends the streak
                // and is not a failure, so the e-mail does not enter the failed ids.
                outcome = "unmatched";
                streak = 0;
            }
            store::bump(job.counters, "checked", 1);
        }
        // The streak and the cursor are put into the job before the save, so they land in the same
        // transaction as the outcome. Moved afterwards, they would lag one e-mail behind after a
        // restart.
        job.counters["failedStreak"] = streak;
        if (advance) advance(job, id);
        if (!runner::save(ctx, job, {{entry_step(), id, outcome, detail}})) return std::unexpected(runner::stale());
        decided_any = true;
    }
    // rows all done before a restart leave the streak and pause nothing
    if (decided_any && streak >= runner::kStreakPause) return std::optional<std::string>(std::string(runner::kZulNote));
    return std::optional<std::string>{};
}

std::expected<std::vector<json>, api::http::ApiError> fetched_relabel_page(runner::Ctx& ctx, const store::Job& job,
                                                                           std::string_view last) {
    std::string after(last);
    for (;;) {
        std::vector<std::string> chunk;
        {
            auto conn = ctx.state.db.conn();
            if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
            // The empty outcome list takes all fetched mail of the job, whether stored, registered
            // or screened.
            auto ids = ledger::ids_after(*conn, job.id, ledger::kFetchStep, {}, after, fetch::kChunk);
            if (!ids) return std::unexpected(api::http::ApiError::from_db(ids.error()));
            chunk = std::move(*ids);
        }
        if (chunk.empty()) return std::vector<json>{};
        // Moves past the whole chunk even if the query below returns none of it; otherwise a chunk
        // of deleted or hand-edited mail would be read forever.
        after = chunk.back();
        auto q = ctx.remote().in_team();
        q.param("select", runner::kRowColumns)
            .is_in("id", chunk)
            .filter("deleted_at", "is", "null")
            .filter("labels_edited_at", "is", "null")
            .order("id.asc")
            .param("limit", std::uint64_t{200});
        if (job.scope.untagged_only) q.filter("ai_labels", "eq", "[]");
        auto rows = ctx.remote().rows("email_messages", q);
        if (!rows) return std::unexpected(rows.error());
        std::vector<json> page;
        for (auto& r : *rows) {
            const auto* status = api::http::text_member(r, "processing_status");
            // The pass over the range asks for completed mail, so taking it here as well could
            // handle an e-mail twice.
            if (status && *status == "completed") continue;
            // Rows beyond the page size are dropped for now. The caller's cursor stops at the last
            // e-mail handled, so the next call finds them again.
            if (page.size() < runner::kPage) page.push_back(std::move(r));
        }
        if (!page.empty()) return page;
    }
}

runner::PageResult relabel_phase_page(runner::Ctx& ctx, store::Job& job) {
    const bool fetched_pass = job.cursor_id && job.cursor_id->starts_with(kFetchedPrefix);
    std::vector<json> rows;
    if (fetched_pass) {
        auto page = fetched_relabel_page(ctx, job, std::string_view(*job.cursor_id).substr(kFetchedPrefix.size()));
        if (!page) return page.error();
        rows = std::move(*page);
    } else {
        auto q = scope::in_range(ctx.remote(), job.scope);
        q.filter("processing_status", "eq", "completed").filter("labels_edited_at", "is", "null");
        // Labelled e-mails drop out of this filter while the job runs. Paging by id and not by
        // offset keeps that from shifting unread rows out of the next page.
        if (job.scope.untagged_only) q.filter("ai_labels", "eq", "[]");
        auto page = runner::next_page(ctx.remote(), q, job.cursor_id);
        if (!page) return page.error();
        rows = std::move(*page);
    }
    std::set<std::string> in_page;
    for (const auto& r : rows) in_page.insert(id_of(r));
    std::optional<std::string> below;
    // Only a full page sets a bound, since more of the range may follow its last id.
    if (rows.size() == runner::kPage) below = id_of(rows.back());
    const Advance advance = [fetched_pass](store::Job& j, const std::string& id) {
        j.cursor_id = fetched_pass ? std::string(kFetchedPrefix) + id : id;
        j.processed += 1;
    };
    // Has to come before the check for an empty page: the last writes before a restart may have
    // emptied an untagged-only range while their marks are still open.
    if (auto settled = settle_relabel(ctx, job, in_page, below, advance); !settled) return settled.error();
    if (rows.empty()) {
        if (!fetched_pass && fetch::fetched_any(job)) {
            job.cursor_id = std::string(kFetchedPrefix);
            return runner::Continue{0};
        }
        if (!runner::next_phase(job)) return runner::Finished{};
        return runner::Continue{0};
    }
    auto note = relabel_page(ctx, job, rows, advance);
    if (!note) return note.error();
    // Returns before any change of phase. The cursor was saved with each e-mail, so the job
    // continues after the last one it recorded.
    if (*note) return runner::Paused{**note};
    const auto n = static_cast<std::int64_t>(rows.size());
    if (rows.size() < runner::kPage) {
        if (!fetched_pass && fetch::fetched_any(job)) job.cursor_id = std::string(kFetchedPrefix);
        else runner::next_phase(job);
    }
    return runner::Continue{n};
}

std::expected<void, api::http::ApiError> analyze_page(runner::Ctx& ctx, store::Job& job, const std::vector<json>& rows,
                                                      const std::function<void(store::Job&)>& advance) {
    std::vector<std::string> ids;
    for (const auto& r : rows) {
        auto id = id_of(r);
        if (!id.empty() && ids.size() < kMaxRequeue) ids.push_back(std::move(id));
    }
    std::map<std::string, ledger::Mark, std::less<>> marks;
    {
        auto conn = ctx.state.db.conn();
        if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
        auto found = ledger::marks(*conn, job.id, store::kAnalyze, ids);
        if (!found) return std::unexpected(api::http::ApiError::from_db(found.error()));
        marks = std::move(*found);
    }
    // E-mails handed over before a restart are not handed over again.
    std::erase_if(ids, [&](const std::string& id) {
        // A mark that is still "intended" keeps its e-mail in the list, because the handover may
        // not have happened; it is sent again.
        auto it = marks.find(id);
        return it != marks.end() && it->second.outcome != ledger::kIntended;
    });
    // Common end of every path that saves. It reads ids when called, so each path decides which
    // e-mails get a row by what it leaves in the list, and an empty list saves progress alone.
    const auto finish = [&](std::string_view outcome) -> std::expected<void, api::http::ApiError> {
        std::vector<ledger::Entry> entries;
        for (const auto& id : ids) entries.push_back({std::string(store::kAnalyze), id, std::string(outcome), std::nullopt});
        if (advance) advance(job);
        if (!runner::save(ctx, job, entries)) return std::unexpected(runner::stale());
        return {};
    };
    // Everything was handed over earlier, but the progress still has to move past the page. The
    // outcome text is unused because there are no entries.
    if (ids.empty()) return finish("");
    // Stays false unless both the organization and its balance could be read.
    bool quota = false;
    if (auto org = account::ai::billing_organization(ctx.remote(), ctx.remote().scope.team_id))
        if (auto balance = account::ai::has_balance(ctx.remote(), *org)) quota = *balance;
    if (!quota) {
        core::logging::write("[TIDY] AI 额度用完，补全 AI 摘要和重要性这一项停下，其余照常");
        job.counters["analyzeStopped"] = 1;
        // A call made outside the analyze phase leaves the job's phase alone. Inside it, the phase
        // moves on before finish calls advance, so the callback of analyze_phase_page no longer
        // sees the analyze phase and does not put this page's last id into the next phase's
        // cursor.
        if (job.phase == store::kAnalyze) runner::next_phase(job);
        // not handed over: left unmarked, so a later retry may hand them over
        ids.clear();
        return finish("");
    }
    {
        // The whole batch is marked in one transaction because requeue takes it in one call; a
        // restart then knows every e-mail that may have been sent.
        std::vector<ledger::Entry> intended;
        for (const auto& id : ids) intended.push_back({std::string(store::kAnalyze), id, std::string(ledger::kIntended), {}});
        bool ok = false;
        (void)mail::sync::if_current(ctx.bound, [&] {
            if (auto conn = ctx.state.db.conn()) ok = ledger::commit(*conn, job.id, intended, nullptr).has_value();
        });
        if (!ok || !ctx.bound.current()) return std::unexpected(runner::stale());
    }
    auto queued = screening::queue::requeue(ctx.state, ctx.remote(), ids, kRequeueTitle, std::nullopt, {});
    if (!queued) {
        core::logging::write("[TIDY] 补分析入队失败：{}", queued.error().message);
        // The batch fails as a whole, so each of its e-mails counts as one failure and gets a
        // failed row.
        for (std::size_t i = 0; i < ids.size(); ++i) runner::record_failure(job);
        return finish(ledger::kFailedOutcome);
    }
    // The counter takes the number requeue reports and not the size of the list, while each e-mail
    // in the list is marked "queued".
    store::bump(job.counters, "queuedAnalysis", static_cast<std::int64_t>(*queued));
    return finish("queued");
}

runner::PageResult analyze_phase_page(runner::Ctx& ctx, store::Job& job) {
    auto page = runner::next_page(ctx.remote(), scope::analyze_targets(ctx.remote(), job.scope), job.cursor_id);
    if (!page) return page.error();
    // E-mails handed over just before a restart that screening has taken
    // since (so they left the targets): counted as handed over, not sent again.
    {
        std::set<std::string> in_page;
        for (const auto& r : *page) in_page.insert(id_of(r));
        std::vector<ledger::Entry> open;
        {
            auto conn = ctx.state.db.conn();
            if (!conn) return api::http::ApiError::from_db(conn.error());
            auto found = ledger::first_written(*conn, job.id, store::kAnalyze, ledger::kIntended, 200);
            if (!found) return api::http::ApiError::from_db(found.error());
            open = std::move(*found);
        }
        std::vector<ledger::Entry> settled;
        for (auto& e : open) {
            if (in_page.contains(e.email_id)) continue;
            // In a full page, a mark at or after the last id may belong to a later page and is
            // left open. With a page ending at "m40", "m12" is settled if absent and "m70" waits.
            if (page->size() == runner::kPage && e.email_id >= id_of(page->back())) continue;
            e.outcome = "queued";
            settled.push_back(std::move(e));
        }
        if (!settled.empty()) {
            store::bump(job.counters, "queuedAnalysis", static_cast<std::int64_t>(settled.size()));
            job.processed += static_cast<std::int64_t>(settled.size());
            // Saved apart from the page's own handover, so these e-mails are not counted again if
            // that handover fails or is cut off.
            if (!runner::save(ctx, job, settled)) return runner::stale();
        }
    }
    if (page->empty()) {
        if (!runner::next_phase(job)) return runner::Finished{};
        return runner::Continue{0};
    }
    const auto n = static_cast<std::int64_t>(page->size());
    // Taken from the page and not from the e-mails sent, so the cursor also passes rows that
    // analyze_page leaves out.
    const std::string last = id_of(page->back());
    auto done = analyze_page(ctx, job, *page, [&](store::Job& j) {
        // False when analyze_page has already left the phase for lack of balance; then only the
        // processed count moves.
        if (j.phase == store::kAnalyze) {
            j.cursor_id = last;
            if (n < static_cast<std::int64_t>(runner::kPage)) runner::next_phase(j);
        }
        j.processed += n;
    });
    if (!done) return done.error();
    return runner::Continue{n};
}

}  // namespace tidepost::tidy::relabel
