/*
 * Keeps each job's per-e-mail outcomes in SQLite and writes the job's progress beside them.
 * Callers read marks to learn what is already settled, then pass new entries with the changed job
 * to commit, which opens the transaction and leaves the statements to write. When an entry failed,
 * write calls failed_ids on the same connection, so the list it stores already includes the rows
 * just upserted. The list readers share each_row and return a database error in place of a partial
 * list. A rewritten row keeps its rowid, and the lists in first-written order depend on that.
 */
#include "tidy/ledger.hpp"

#include "core/util.hpp"

#include <fmt/format.h>

namespace tidepost::tidy::ledger {

namespace {

using nlohmann::json;

// Calls f once per row and stops at the first error. The row's columns can be read only during the
// call, because the next step moves the statement on, so callbacks copy out what they keep.
template <class F>
core::db::Result<void> each_row(core::db::Stmt& st, F&& f) {
    for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        f(st);
    }
}

// Numbered parameters for an IN list: from 3 and n 3 give "?3, ?4, ?5". The numbers must continue
// after the fixed parameters of the same statement and match the bind loop of the caller. With n 0
// the text is empty, so callers deal with an empty list first.
std::string placeholders(std::size_t from, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}?{}", i ? ", " : "", from + i);
    return out;
}

// The SQL given here must take the job id as ?1 and the row limit as ?2, and select the e-mail id
// as its first column.
core::db::Result<std::vector<std::string>> id_list(core::db::Conn& conn, std::string_view sql, std::string_view job_id) {
    auto st = conn.query(sql, job_id, static_cast<std::int64_t>(kListed));
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> out;
    if (auto r = each_row(*st, [&](const core::db::Stmt& s) { out.push_back(s.text(0)); }); !r)
        return std::unexpected(r.error());
    return out;
}

}  // namespace

core::db::Result<void> write(core::db::Conn& conn, std::string_view job_id, const std::vector<Entry>& entries,
                             store::Job* progress) {
    core::db::StmtCache statements(conn);
    bool failure = false;
    for (const auto& e : entries) {
        // The upsert lets a step mark an e-mail "intended" and later replace that with the outcome
        // in the same row. The detail is replaced too, so an entry without one clears what the
        // mark held.
        auto r = statements.execute(
            "INSERT INTO mail_tidy_ledger (job_id, step, email_id, outcome, detail) VALUES (?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT (job_id, step, email_id) DO UPDATE SET outcome = excluded.outcome, detail = excluded.detail",
            job_id, e.step, e.email_id, e.outcome, e.detail);
        if (!r) return std::unexpected(r.error());
        failure = failure || e.outcome == kFailedOutcome;
    }
    if (!progress) return {};
    // The failed ids are read back only when this batch added a failure; otherwise the list the
    // job carries is stored unchanged. The read has to follow the upserts, or the new failures
    // would be left out.
    if (failure) {
        auto failed = failed_ids(conn, job_id);
        if (!failed) return std::unexpected(failed.error());
        progress->failed_ids = std::move(*failed);
    }
    json failed = json::array();
    for (const auto& id : progress->failed_ids) failed.push_back(id);
    // The state condition keeps a late page from changing the progress of a job that has left
    // running or paused. Matching no row is not an error here: the entries stay written and the
    // call succeeds.
    auto r = statements.execute(
        "UPDATE mail_tidy_jobs SET phase = ?1, cursor_id = ?2, processed = ?3, total = ?4, counters = ?5, "
        "failed_ids = ?6, updated_at = ?7 WHERE id = ?8 AND state IN ('running', 'paused')",
        progress->phase, progress->cursor_id, progress->processed, progress->total,
        core::util::json_text(progress->counters), core::util::json_text(failed), core::util::now_iso(), job_id);
    if (!r) return std::unexpected(r.error());
    return {};
}

core::db::Result<void> commit(core::db::Conn& conn, std::string_view job_id, const std::vector<Entry>& entries,
                              store::Job* progress) {
    // An Immediate transaction takes the write lock at the start, so a competing writer shows up
    // here and not halfway through the entries. An early return skips the commit and so keeps
    // nothing.
    auto tx = core::db::Tx::begin(conn, core::db::Tx::Mode::Immediate);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = write(conn, job_id, entries, progress); !r) return r;
    return tx->commit();
}

core::db::Result<std::map<std::string, Mark, std::less<>>> marks(core::db::Conn& conn, std::string_view job_id,
                                                                 std::string_view step,
                                                                 const std::vector<std::string>& email_ids) {
    std::map<std::string, Mark, std::less<>> out;
    if (email_ids.empty()) return out;
    auto st = conn.prepare(fmt::format("SELECT email_id, outcome, detail FROM mail_tidy_ledger WHERE job_id = ?1 AND "
                                       "step = ?2 AND email_id IN ({})",
                                       placeholders(3, email_ids.size())));
    if (!st) return std::unexpected(st.error());
    st->bind(1, job_id).bind(2, step);
    // Parameters 1 and 2 are the job and step, so the id at index 0 binds to ?3, in line with
    // placeholders(3, ...).
    for (std::size_t i = 0; i < email_ids.size(); ++i) st->bind(static_cast<int>(i + 3), email_ids[i]);
    if (auto r = each_row(*st, [&](const core::db::Stmt& s) { out[s.text(0)] = Mark{s.text(1), s.text_opt(2)}; }); !r)
        return std::unexpected(r.error());
    return out;
}

core::db::Result<std::vector<std::string>> ids_after(core::db::Conn& conn, std::string_view job_id,
                                                     std::string_view step, const std::vector<std::string>& outcomes,
                                                     std::string_view after, std::size_t limit) {
    std::string filter;
    // The outcomes start at ?5 because ?1 to ?4 are taken: two outcomes give "AND outcome IN (?5,
    // ?6)". With none the condition is dropped and rows of any outcome match.
    if (!outcomes.empty()) filter = fmt::format(" AND outcome IN ({})", placeholders(5, outcomes.size()));
    auto st = conn.prepare(fmt::format("SELECT email_id FROM mail_tidy_ledger WHERE job_id = ?1 AND step = ?2 AND "
                                       "email_id > ?3{} ORDER BY email_id LIMIT ?4",
                                       filter));
    if (!st) return std::unexpected(st.error());
    st->bind(1, job_id).bind(2, step).bind(3, after).bind(4, static_cast<std::int64_t>(limit));
    for (std::size_t i = 0; i < outcomes.size(); ++i) st->bind(static_cast<int>(i + 5), outcomes[i]);
    std::vector<std::string> out;
    if (auto r = each_row(*st, [&](const core::db::Stmt& s) { out.push_back(s.text(0)); }); !r)
        return std::unexpected(r.error());
    return out;
}

core::db::Result<std::vector<Entry>> first_written(core::db::Conn& conn, std::string_view job_id, std::string_view step,
                                                   std::string_view outcome, std::size_t limit) {
    auto st = conn.query(
        "SELECT email_id, detail FROM mail_tidy_ledger WHERE job_id = ?1 AND step = ?2 AND outcome = ?3 "
        "ORDER BY rowid LIMIT ?4",
        job_id, step, outcome, static_cast<std::int64_t>(limit));
    if (!st) return std::unexpected(st.error());
    std::vector<Entry> out;
    if (auto r = each_row(*st,
                          [&](const core::db::Stmt& s) {
                              out.push_back(Entry{std::string(step), s.text(0), std::string(outcome), s.text_opt(1)});
                          });
        !r)
        return std::unexpected(r.error());
    return out;
}

core::db::Result<bool> any(core::db::Conn& conn, std::string_view job_id, std::string_view step) {
    auto n = conn.scalar("SELECT EXISTS (SELECT 1 FROM mail_tidy_ledger WHERE job_id = ?1 AND step = ?2)", job_id, step);
    if (!n) return std::unexpected(n.error());
    return n->value_or(0) != 0;
}

// An e-mail can fail in several steps, so the rows are grouped to list it once, placed by its
// earliest failed row. If A failed in rows 4 and 9 and B in row 6, the list is A, B.
core::db::Result<std::vector<std::string>> failed_ids(core::db::Conn& conn, std::string_view job_id) {
    return id_list(conn,
                   "SELECT email_id FROM mail_tidy_ledger WHERE job_id = ?1 AND outcome = 'failed' "
                   "GROUP BY email_id ORDER BY MIN(rowid) LIMIT ?2",
                   job_id);
}

// No grouping is needed here: the step is fixed, and the upsert key allows one row per job, step
// and e-mail.
core::db::Result<std::vector<std::string>> changed_ids(core::db::Conn& conn, std::string_view job_id) {
    return id_list(conn,
                   "SELECT email_id FROM mail_tidy_ledger WHERE job_id = ?1 AND step = 'relabel' AND outcome = 'changed' "
                   "ORDER BY rowid LIMIT ?2",
                   job_id);
}

core::db::Result<std::vector<Unregistered>> unregistered(core::db::Conn& conn) {
    auto st = conn.query(
        "SELECT t.job_id, m.mailbox_id, m.uid_validity, m.uid FROM mail_tidy_ledger t JOIN email_messages m "
        "ON m.id = t.email_id WHERE t.step = 'fetch' AND t.outcome = 'stored' AND m.registered = 0 "
        "AND m.purged_at IS NULL ORDER BY t.job_id, m.mailbox_id, m.uid_validity, m.uid");
    if (!st) return std::unexpected(st.error());
    std::vector<Unregistered> out;
    auto r = each_row(*st, [&](const core::db::Stmt& s) {
        const auto job = s.text(0);
        const auto mailbox = s.text(1);
        const auto validity = static_cast<std::uint32_t>(s.int64(2));
        // The ORDER BY puts rows of one group next to each other, so comparing with the last group
        // is enough. A UID has meaning only within its mailbox and UIDVALIDITY, so a change in
        // either starts a new group. Rows (j1, A, 7, 3), (j1, A, 7, 5) and (j1, B, 7, 1) give two
        // groups, with UIDs 3, 5 and 1.
        if (out.empty() || out.back().job_id != job || out.back().mailbox_id != mailbox ||
            out.back().uid_validity != validity)
            out.push_back(Unregistered{job, mailbox, validity, {}});
        out.back().uids.push_back(static_cast<std::uint32_t>(s.int64(3)));
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

core::db::Result<void> settle_registered(core::db::Conn& conn, std::string_view job_id) {
    // Only "stored" rows change, so a repeated call does nothing more and "screened" rows keep
    // their outcome.
    auto r = conn.execute(
        "UPDATE mail_tidy_ledger SET outcome = 'registered' WHERE job_id = ?1 AND step = 'fetch' AND outcome = 'stored' "
        "AND email_id IN (SELECT id FROM email_messages WHERE registered = 1)",
        job_id);
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace tidepost::tidy::ledger
