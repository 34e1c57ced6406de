/*
 * Brings mail for a tidy job into the local database, then holds the job until screening is
 * through with it. fetch_page handles one round of one mailbox per call and wait_page one check of
 * the mail still waiting. Between calls the place is kept in job.cursor_id and job.counters, while
 * the ledger keeps outcomes per e-mail. remember writes all three together during a round, and
 * common_end has the total recounted once both phases are behind.
 */
#include "tidy/fetch.hpp"

#include "account/ai.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "mail/email_registry.hpp"
#include "mail/history.hpp"
#include "mail/mailbox.hpp"
#include "tidy/estimate.hpp"
#include "tidy/remote_count.hpp"
#include "tidy/scope.hpp"

#include <fmt/format.h>

#include <charconv>
#include <set>

namespace tidepost::tidy::fetch {

namespace {

using nlohmann::json;

// Accepts digits only, to the very end of the text: "12x", "-1", an empty text and 4294967296,
// which overflows 32 bits, all give none.
std::optional<std::uint32_t> read_uid(std::string_view text) {
    std::uint32_t v = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// "m1:500:77" means mailbox m1, UID 500, validity 77. An unknown validity leaves the last part
// empty, as in "m1:0:", and read_cursor turns that back into none.
std::string cursor_text(std::string_view mailbox, std::uint32_t uid, std::optional<std::uint32_t> validity) {
    return fmt::format("{}:{}:{}", mailbox, uid, validity ? std::to_string(*validity) : std::string());
}

// The cursor of the mailbox after `index`, or the end of the phase.
void next_mailbox(store::Job& job, const std::vector<std::string>& ids, std::size_t index) {
    job.counters.erase("fetchIdle");
    if (index + 1 < ids.size()) job.cursor_id = cursor_text(ids[index + 1], 0, std::nullopt);
    else runner::next_phase(job);
}

// The total of the phases after fetch and wait. The e-mails in range are
// counted again with it ("emails"), so that the mail this job fetched into
// the range is among them when the steps report on it.
std::expected<std::int64_t, api::http::ApiError> recount(runner::Ctx& ctx, store::Job& job) {
    auto estimate = estimate::estimate_for(ctx.state, ctx.remote(), job.steps, job.scope);
    if (!estimate) return std::unexpected(estimate.error());
    // The counter takes the estimate's "inRange"; the estimate's own "emails" is another figure,
    // the mail the steps would touch.
    job.counters["emails"] = store::counter(*estimate, "inRange");
    std::int64_t total = store::counter(*estimate, "total");
    const bool relabel_only =
        store::contains(job.steps, "relabel") && !store::contains(job.steps, "analyze") && !store::contains(job.steps, "group");
    // In a relabel-only job fetched mail is registered as "ignored", while the estimate counts
    // only "completed" mail for relabelling. The loop below adds the fetched mail that is not
    // completed; completed rows are left out so that none is counted twice.
    if (!relabel_only || !fetched_any(job)) return total;
    std::string after;
    for (;;) {
        std::vector<std::string> chunk;
        {
            auto conn = ctx.state.db.conn();
            if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
            auto ids = ledger::ids_after(*conn, job.id, ledger::kFetchStep, {}, after, kChunk);
            if (!ids) return std::unexpected(api::http::ApiError::from_db(ids.error()));
            chunk = std::move(*ids);
        }
        if (chunk.empty()) return total;
        after = chunk.back();
        auto q = ctx.remote().in_team();
        q.param("select", "id")
            .is_in("id", chunk)
            .filter("deleted_at", "is", "null")
            .filter("labels_edited_at", "is", "null")
            .filter("processing_status", "neq", "completed");
        if (job.scope.untagged_only) q.filter("ai_labels", "eq", "[]");
        auto n = ctx.remote().db->count(ctx.remote().token, "email_messages", q);
        if (!n) return std::unexpected(account::remote::db_error(std::move(n.error())));
        total += static_cast<std::int64_t>(*n);
    }
}

// What both phases do at the end of a page.
runner::PageResult common_end(runner::Ctx& ctx, store::Job& job, std::int64_t handled) {
    // The phase is read after the page may have moved it on. Only a job that has left both fetch
    // and wait is recounted; if the recount fails, job.total keeps its former value.
    if (job.phase == store::kPhaseDone) return runner::Finished{};
    if (job.phase == store::kFetch || job.phase == store::kWait) return runner::Continue{handled};
    auto total = recount(ctx, job);
    if (!total) return total.error();
    job.total = *total;
    return runner::Continue{handled};
}

std::optional<mail::history::Instant> since_of(const store::Range& range) {
    if (!range.since) return std::nullopt;
    auto t = core::util::parse_rfc3339(*range.since);
    if (!t) return std::nullopt;
    return std::chrono::time_point_cast<mail::history::Instant::duration>(*t);
}

// Stores the batch's mail in the job's ledger with the counters and the
// cursor, inside the batch's own transaction, while the call's binding holds.
mail::history::BatchHook remember(runner::Ctx& ctx, store::Job& job, const std::string& mailbox_id) {
    // The hook borrows ctx and job and must not outlive the page that made it; the mailbox id is
    // copied.
    return [&ctx, &job, mailbox_id](core::db::Conn& conn, std::uint32_t validity, const std::vector<std::uint32_t>& taken,
                                    const std::vector<std::uint32_t>& stored) -> core::db::Result<void> {
        std::vector<ledger::Entry> entries;
        {
            core::db::StmtCache statements(conn);
            for (auto uid : stored) {
                // A UID names a message only within its folder and validity, so all of them are
                // matched. A UID without a local row gets no ledger entry.
                auto st = statements.query(
                    "SELECT id FROM email_messages WHERE mailbox_id = ?1 AND folder = 'INBOX' AND uid_validity = ?2 AND "
                    "uid = ?3",
                    mailbox_id, static_cast<std::int64_t>(validity), static_cast<std::int64_t>(uid));
                if (!st) return std::unexpected(st.error());
                auto row = (*st)->step();
                if (!row) return std::unexpected(row.error());
                if (*row)
                    entries.push_back({std::string(ledger::kFetchStep), (*st)->text(0), std::string(ledger::kStored),
                                       std::nullopt});
                (*st)->reset();
            }
        }
        // Changes go to a copy, which replaces the job only after the ledger write succeeded; an
        // error on the way leaves the job as it was.
        store::Job next = job;
        store::bump(next.counters, "fetched", static_cast<std::int64_t>(stored.size()));
        store::bump(next.counters, "fetchTaken", static_cast<std::int64_t>(taken.size()));
        // The plan grows with what arrives: planned 100 and taken 120 becomes planned 120, so
        // progress cannot pass its goal.
        if (store::counter(next.counters, "fetchTaken") > store::counter(next.counters, "fetchPlanned"))
            next.counters["fetchPlanned"] = store::counter(next.counters, "fetchTaken");
        next.counters.erase("fetchIdle");
        if (!taken.empty()) next.cursor_id = cursor_text(mailbox_id, taken.back(), validity);
        std::optional<core::db::Result<void>> written;
        (void)mail::sync::if_current(ctx.bound, [&] { written = ledger::write(conn, job.id, entries, &next); });
        if (!written) return std::unexpected(core::db::Error{std::string(mail::sync::kStale), {}, 0});
        if (!*written) return *written;
        job = std::move(next);
        return {};
    };
}

}  // namespace

// Finds where to resume. The ids must be in ascending order: with a, c and d, the cursor "c:500:7"
// gives index 1, UID 500 and validity 7; "b:500:7", whose mailbox is gone, starts c at 0; "e:5:7"
// lies past the end and gives none, which ends the phase. A missing cursor, or one without a
// readable UID, starts over at the first mailbox.
std::optional<Position> read_cursor(const std::optional<std::string>& cursor, const std::vector<std::string>& mailbox_ids) {
    if (mailbox_ids.empty()) return std::nullopt;
    const auto first = Position{0, 0, std::nullopt};
    if (!cursor) return first;
    const std::string_view text = *cursor;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return first;
    const auto mailbox = text.substr(0, colon);
    const auto rest = text.substr(colon + 1);
    const auto second = rest.find(':');
    auto uid = read_uid(rest.substr(0, second));
    if (!uid) return first;
    std::optional<std::uint32_t> validity;
    if (second != std::string_view::npos) validity = read_uid(rest.substr(second + 1));
    for (std::size_t i = 0; i < mailbox_ids.size(); ++i) {
        if (mailbox_ids[i] < mailbox) continue;
        if (mailbox_ids[i] == mailbox) return Position{i, *uid, validity};
        return Position{i, 0, std::nullopt};
    }
    return std::nullopt;
}

bool fetched_any(const store::Job& job) { return store::counter(job.counters, "fetched") > 0; }

// wait_page looks for "pending" and "processing", so the "ignored" mail of a relabel-only job does
// not hold it up.
std::string_view fetched_status(const store::Job& job) {
    return store::contains(job.steps, "analyze") || store::contains(job.steps, "group") ? "pending" : "ignored";
}

std::string stalled_note(std::int64_t count) {
    return fmt::format("还有 {} 封刚同步到本地的邮件等了 {} 分钟没有分析，请检查邮箱是否暂停、AI 初筛是否开启。处理好后点继续，或取消整理",
                       count, kWaitWindow / 60);
}

runner::PageResult fetch_page(runner::Ctx& ctx, store::Job& job) {
    const auto mailboxes = scope::fetch_mailboxes(ctx.state.mailboxes.get(), job.scope);
    std::vector<std::string> ids;
    for (const auto& m : mailboxes) ids.push_back(m.id);
    const auto at = read_cursor(job.cursor_id, ids);
    if (!at) {
        runner::next_phase(job);
        return common_end(ctx, job, 0);
    }
    const auto& mailbox = mailboxes[at->mailbox];
    const auto round = mail::history::fetch_round(ctx.state.db, mailbox, since_of(job.scope), at->uid, at->uid_validity,
                                                  ctx.fetch_budget, remember(ctx, job, mailbox.id));
    // Tested before the result is looked at, so that a page whose binding has lapsed logs no
    // failure and skips no mailbox.
    if (!ctx.bound.current()) return runner::stale();
    // One failing mailbox must not stop the job: it is counted in "fetchFailed" and the next one
    // has its turn.
    if (!round) {
        core::logging::write("[TIDY] 邮箱 {} 补收失败，跳过：{}", mailbox.id, round.error().full());
        store::bump(job.counters, "fetchFailed", 1);
        next_mailbox(job, ids, at->mailbox);
        return common_end(ctx, job, 0);
    }
    if (!round->stored.empty()) {
        remote_count::forget_counts_everywhere(ctx.state.db);
        auto registered = mail::email_registry::register_with(
            ctx.state, ctx.bound, mailbox.id, fetched_status(job),
            mail::email_registry::UidFilter{round->uid_validity, round->stored});
        // A failed registration does not end the page. The mail is not settled in the ledger, and
        // wait_page counts mail marked kStored as still waiting.
        if (!registered)
            core::logging::write("[TIDY] 邮箱 {} 补收的邮件登记失败，下一轮再试：{}", mailbox.id, registered.error().message);
        else
            (void)mail::sync::if_current(ctx.bound, [&] {
                if (auto conn = ctx.state.db.conn()) (void)ledger::settle_registered(*conn, job.id);
            });
    }
    if (round->done) {
        next_mailbox(job, ids, at->mailbox);
    } else if (round->fetched == 0 && round->cursor == at->uid) {
        // The budget ran out before the first batch: a server this slow is
        // given three rounds in a row, then skipped like a failed one.
        store::bump(job.counters, "fetchIdle", 1);
        if (store::counter(job.counters, "fetchIdle") >= kIdleRounds) {
            core::logging::write("[TIDY] 邮箱 {} 连续 {} 轮没收到邮件，跳过", mailbox.id, kIdleRounds);
            store::bump(job.counters, "fetchFailed", 1);
            next_mailbox(job, ids, at->mailbox);
        } else {
            job.cursor_id = cursor_text(mailbox.id, round->cursor, round->uid_validity);
        }
    } else {
        job.counters.erase("fetchIdle");
        job.cursor_id = cursor_text(mailbox.id, round->cursor, round->uid_validity);
    }
    return common_end(ctx, job, static_cast<std::int64_t>(round->fetched));
}

runner::PageResult wait_page(runner::Ctx& ctx, store::Job& job) {
    // Only the mail still waiting at the last check is asked about again;
    // what screening has seen is marked so in the ledger.
    std::int64_t waiting = 0;
    // Paging goes by the last id seen, not by an offset, so entries marked kScreened on the way,
    // which drop out of the list, do not shift the next chunk.
    std::string after;
    for (;;) {
        std::vector<std::string> chunk;
        std::set<std::string> unregistered;
        {
            auto conn = ctx.state.db.conn();
            if (!conn) return api::http::ApiError::from_db(conn.error());
            auto ids = ledger::ids_after(*conn, job.id, ledger::kFetchStep,
                                         {std::string(ledger::kStored), std::string(ledger::kRegistered)}, after, kChunk);
            if (!ids) return api::http::ApiError::from_db(ids.error());
            chunk = std::move(*ids);
            auto marks = ledger::marks(*conn, job.id, ledger::kFetchStep, chunk);
            if (!marks) return api::http::ApiError::from_db(marks.error());
            for (const auto& [id, mark] : *marks)
                if (mark.outcome == ledger::kStored) unregistered.insert(id);
        }
        if (chunk.empty()) break;
        after = chunk.back();
        auto q = ctx.remote().in_team();
        // Absence from the answer is read as screened, so the limit must not be smaller than a
        // chunk: a row cut off would be marked kScreened too early.
        q.param("select", "id").is_in("id", chunk).is_in("processing_status", {"pending", "processing"}).param(
            "limit", std::uint64_t{200});
        auto rows = ctx.remote().rows("email_messages", q);
        if (!rows) return rows.error();
        std::set<std::string> still;
        for (const auto& r : *rows) still.insert(api::http::text_or_empty(r, "id"));
        std::vector<ledger::Entry> seen;
        for (const auto& id : chunk) {
            // Mail not registered yet is still to be screened.
            if (still.contains(id) || unregistered.contains(id)) ++waiting;
            else seen.push_back({std::string(ledger::kFetchStep), id, std::string(ledger::kScreened), std::nullopt});
        }
        if (!seen.empty() && !runner::save(ctx, job, seen)) return runner::stale();
    }
    job.counters["analyzeWaiting"] = waiting;
    if (waiting == 0) {
        job.counters.erase("waitAt");
        runner::next_phase(job);
        return common_end(ctx, job, 0);
    }
    const std::int64_t now = ctx.now_seconds();
    const auto last = job.counters.find("waitLast");
    const bool same = last != job.counters.end() && last->is_number_integer() && last->get<std::int64_t>() == waiting;
    // The window restarts whenever the number waiting changes. With 12 waiting since 1000, the job
    // pauses at the first check from 1000 + kWaitWindow on if it is still 12; a fall to 11 at 1300
    // sets waitAt to 1300. A missing waitAt also starts a new window, so a job resumed after a
    // pause gets a whole one.
    if (!same || !job.counters.contains("waitAt")) {
        job.counters["waitLast"] = waiting;
        job.counters["waitAt"] = now;
    } else if (now - store::counter(job.counters, "waitAt") >= kWaitWindow) {
        job.counters.erase("waitAt");
        return runner::Paused{stalled_note(waiting)};
    }
    auto org = account::ai::billing_organization(ctx.remote(), ctx.remote().scope.team_id);
    // Only a clear answer that there is no balance pauses the job; when the organization or the
    // balance cannot be read, waiting goes on.
    if (org) {
        auto balance = account::ai::has_balance(ctx.remote(), *org);
        if (balance && !*balance) {
            job.counters.erase("waitAt");
            job.counters["analyzeStopped"] = 1;
            return runner::Paused{std::string(kQuotaNote)};
        }
    }
    // Each page with mail still waiting rests half a second, so that the repeated checks do not
    // run back to back.
    ctx.sleep(std::chrono::milliseconds(500));
    return common_end(ctx, job, 0);
}

}  // namespace tidepost::tidy::fetch
