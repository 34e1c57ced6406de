/*
 * Runs the grouping phase and the retry of failed e-mails page by page so that both can be stopped
 * and resumed without counting an e-mail twice. Both go through group_rows, which writes an intent
 * mark to the ledger, enqueues through group_one and then saves the outcome together with the job.
 * After a restart, a finished outcome is skipped and a bare intent is sent again. group_phase_page
 * walks the server's mail by cursor, while retry_page works through a list of ids held in the
 * ledger. When the bound context is no longer current or a save fails, they return stale and leave
 * the rest to a later run.
 */
#include "tidy/group_pages.hpp"

#include "core/util.hpp"
#include "tidy/group.hpp"
#include "tidy/relabel.hpp"
#include "tidy/scope.hpp"

#include <algorithm>
#include <set>

namespace tidepost::tidy::group_pages {

namespace {

using nlohmann::json;

// These are the final outcomes, and group_rows does not handle a row carrying one again under the
// same job. That includes not_queued: a failed enqueue is finished for this step and is recorded
// as a failed group item instead.
constexpr std::string_view kQueued = "queued";
constexpr std::string_view kNotQueued = "not_queued";
constexpr std::string_view kUnavailable = "unavailable";

std::string id_of(const json& row) { return api::http::text_or_empty(row, "id"); }

// Anything but an array gives an empty list, so a counter that was never set needs no check by the
// caller.
std::vector<std::string> text_members(const json& value) {
    std::vector<std::string> out;
    if (value.is_array())
        for (const auto& v : value)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Enqueues marked e-mails that left the page (a worker took them since):
// the same dedupe key again, counted once.
std::expected<void, api::http::ApiError> settle_group(runner::Ctx& ctx, store::Job& job, const std::vector<json>& rows) {
    std::set<std::string> in_page;
    // Marked e-mails that are still on the page are left to group_rows, which sees their intent
    // marks itself.
    for (const auto& r : rows) in_page.insert(id_of(r));
    std::vector<ledger::Entry> open;
    {
        auto conn = ctx.state.db.conn();
        if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
        auto found = ledger::first_written(*conn, job.id, store::kGroup, ledger::kIntended, runner::kPage);
        if (!found) return std::unexpected(api::http::ApiError::from_db(found.error()));
        open = std::move(*found);
    }
    std::vector<json> left;
    for (const auto& e : open) {
        if (in_page.contains(e.email_id)) continue;
        // After a full page more may follow, so a mark at or beyond its last id may still turn up
        // there and is left alone. If a full page ends at "m50", a mark for "m70" waits while one
        // for "m20" that is not on the page is sent now. A short or empty page is the last, so
        // nothing waits; the size test also keeps back() off an empty page.
        if (rows.size() == runner::kPage && e.email_id >= id_of(rows.back())) continue;
        // The mark's detail holds the mailbox id that group_rows stored with the intent, which is
        // enough to rebuild the row group_one needs.
        left.push_back(json{{"id", e.email_id}, {"mailbox_id", e.detail ? json(*e.detail) : json(nullptr)}});
    }
    if (left.empty()) return {};
    // Does not touch cursor_id: these ids lie behind the page, and setting the cursor to one would
    // send the walk back.
    auto done = group_rows(ctx, job, left, [](store::Job& j, const std::string&, bool counts) {
        if (counts) j.processed += 1;
    });
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace

// Returns how many rows count as handled, including those finished before a restart. The advance
// callback runs only for rows handled in this call, so a caller that adds to processed there does
// not add a row twice.
std::expected<std::int64_t, api::http::ApiError> group_rows(
    runner::Ctx& ctx, store::Job& job, const std::vector<json>& rows,
    const std::function<void(store::Job&, const std::string& id, bool counts)>& advance) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(id_of(r));
    std::map<std::string, ledger::Mark, std::less<>> marks;
    {
        auto conn = ctx.state.db.conn();
        if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
        auto found = ledger::marks(*conn, job.id, store::kGroup, ids);
        if (!found) return std::unexpected(api::http::ApiError::from_db(found.error()));
        marks = std::move(*found);
    }
    const auto usable = scope::available_mailboxes(ctx.state);
    std::int64_t counted = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // ids and rows run in parallel, so index i must mean the same e-mail in both.
        const auto& id = ids[i];
        auto it = marks.find(id);
        if (it != marks.end() && it->second.outcome != ledger::kIntended) {
            if (it->second.outcome != kUnavailable) ++counted;  // done before a restart
            continue;
        }
        const std::string mailbox_id = api::http::text_or_empty(rows[i], "mailbox_id");
        if (store::contains(usable, mailbox_id)) {
            // marked before the enqueue, so a restart sends it again under
            // the same dedupe key and counts it once
            bool ok = false;
            (void)mail::sync::if_current(ctx.bound, [&] {
                if (auto conn = ctx.state.db.conn())
                    ok = ledger::commit(*conn, job.id,
                                        {{std::string(store::kGroup), id, std::string(ledger::kIntended), mailbox_id}},
                                        nullptr)
                             .has_value();
            });
            // ok is still false if the commit failed or the lambda did not run. Stopping here
            // keeps the rule that nothing is enqueued without a mark.
            if (!ok || !ctx.bound.current()) return std::unexpected(runner::stale());
        }
        // Uses the same usable list as the check above, so a row that was not marked is also not
        // enqueued.
        const auto queued = group::group_one(ctx.state, ctx.remote(), job, rows[i], usable);
        const std::string_view outcome = queued == group::Queued::Unavailable ? kUnavailable
                                         : queued == group::Queued::Queued    ? kQueued
                                                                              : kNotQueued;
        const bool counts = queued != group::Queued::Unavailable;
        if (counts) ++counted;
        // Must come before the save, so that the cursor, processed and the counters raised by
        // group_one are stored with the outcome. If the run ends before the save, the row still
        // has its intent mark and is done again from the last saved job.
        if (advance) advance(job, id, counts);
        if (!runner::save(ctx, job, {{std::string(store::kGroup), id, std::string(outcome), std::nullopt}}))
            return std::unexpected(runner::stale());
    }
    return counted;
}

runner::PageResult group_phase_page(runner::Ctx& ctx, store::Job& job) {
    auto q = scope::in_range(ctx.remote(), job.scope);
    q.filter("handling_state", "eq", "open").filter("state_actor_type", "neq", "user");
    auto page = runner::next_page(ctx.remote(), q, job.cursor_id);
    if (!page) return page.error();
    // Runs before the empty check, because marked e-mails may be left over even when the query has
    // no more rows. Otherwise the phase would end with their intents open.
    if (auto settled = settle_group(ctx, job, *page); !settled) return settled.error();
    if (page->empty()) {
        runner::next_phase(job);
        return runner::Finished{};
    }
    // The cursor moves with every saved row and not once per page, so a restart goes on after the
    // last saved e-mail.
    auto grouped = group_rows(ctx, job, *page, [](store::Job& j, const std::string& id, bool counts) {
        j.cursor_id = id;
        if (counts) j.processed += 1;
    });
    if (!grouped) return grouped.error();
    // A page that is not full is the last one, which saves a further query just to find an empty
    // page.
    if (page->size() < runner::kPage) runner::next_phase(job);
    return runner::Continue{*grouped};
}

runner::PageResult retry_page(runner::Ctx& ctx, store::Job& job) {
    // The work list moves into the ledger at the first page; from then on
    // the job's failed ids are the failures of this retry.
    if (!job.failed_ids.empty()) {
        auto conn = ctx.state.db.conn();
        if (!conn) return api::http::ApiError::from_db(conn.error());
        auto moved = ledger::any(*conn, job.id, ledger::kRetryStep);
        if (!moved) return api::http::ApiError::from_db(moved.error());
        // The ledger entries tell the first page from later ones. Clearing failed_ids and writing
        // the list go into one save; if that fails, the move is not taken as done. Repeated ids
        // are written once, so a, b, a gives entries for a and b.
        if (!*moved) {
            std::vector<ledger::Entry> todo;
            std::set<std::string> seen;
            for (const auto& id : job.failed_ids)
                if (seen.insert(id).second)
                    todo.push_back({std::string(ledger::kRetryStep), id, std::string(ledger::kTodo), std::nullopt});
            job.failed_ids.clear();
            if (!runner::save(ctx, job, todo)) return runner::stale();
        }
    }
    std::vector<std::string> ids;
    {
        auto conn = ctx.state.db.conn();
        if (!conn) return api::http::ApiError::from_db(conn.error());
        auto todo = ledger::first_written(*conn, job.id, ledger::kRetryStep, ledger::kTodo, runner::kPage);
        if (!todo) return api::http::ApiError::from_db(todo.error());
        for (auto& e : *todo) ids.push_back(std::move(e.email_id));
    }
    if (ids.empty()) return runner::Finished{};

    auto q = ctx.remote().in_team();
    // Mail deleted since it failed does not come back here; its id stays in ids and is taken off
    // the total below.
    q.param("select", runner::kRowColumns).is_in("id", ids).filter("deleted_at", "is", "null");
    auto rows = ctx.remote().rows("email_messages", q);
    if (!rows) return rows.error();
    // the server's order is not the list's: keep the list's
    std::vector<json> ordered;
    for (const auto& id : ids)
        for (const auto& r : *rows)
            if (id_of(r) == id) {
                ordered.push_back(r);
                break;
            }
    const auto group_only_ids = text_members(api::http::member_or_null(job.counters, "groupOnlyIds"));
    std::vector<json> others, group_only;
    // Group-only e-mails skip relabel and analyze, and they are grouped below even when the job's
    // steps do not include "group".
    for (auto& r : ordered) (store::contains(group_only_ids, id_of(r)) ? group_only : others).push_back(std::move(r));

    const bool relabel = store::contains(job.steps, "relabel");
    const bool analyze = store::contains(job.steps, "analyze");
    if (!others.empty() && !job.steps.empty()) {
        if (relabel) {
            auto note = relabel::relabel_page(ctx, job, others, {});
            if (!note) return note.error();
            // the page's ids stay at the front of the work list
            if (*note) return runner::Paused{**note};
        }
        if (analyze)
            if (auto done = relabel::analyze_page(ctx, job, others, {}); !done) return done.error();
    }
    std::int64_t grouped = 0;
    if (store::contains(job.steps, "group")) {
        auto n = group_rows(ctx, job, others, {});
        if (!n) return n.error();
        grouped = *n;
    }
    auto only = group_rows(ctx, job, group_only, {});
    if (!only) return only.error();
    // With relabel or analyze, all the found others count, even those whose mailbox cannot be
    // grouped; with grouping alone, only the grouped ones do. For 20 ids with 2 deleted, 15 others
    // and 3 usable group-only ones, a relabel job handles 15 + 3 = 18.
    const std::int64_t handled = (relabel || analyze ? static_cast<std::int64_t>(others.size()) : grouped) + *only;
    // Ids that were not handled leave the total, so that processed can still reach it. In the
    // example above 20 - 18 = 2 go, and a total of 200 becomes 198. Both maxima keep the result
    // from going wrong at the edges: no growth and nothing below 0.
    job.total = std::max<std::int64_t>(0, job.total - std::max<std::int64_t>(0, static_cast<std::int64_t>(ids.size()) - handled));
    job.processed += handled;
    std::vector<ledger::Entry> done;
    for (const auto& id : ids) done.push_back({std::string(ledger::kRetryStep), id, std::string(ledger::kDoneOutcome), {}});
    if (!runner::save(ctx, job, done)) return runner::stale();
    return runner::Continue{handled};
}

}  // namespace tidepost::tidy::group_pages
