/*
 * Finds the INBOX messages of a mailbox that have no local row and stores them in resumable
 * rounds. `scan_in` takes the folder's UIDs, drops the stored ones and those outside the window,
 * and returns a list with a cursor. `count_in` only measures that list, while `fetch_round_in`
 * feeds it through the sync pipeline, which fetches and writes it in batches. Local rows are
 * matched under the folder's own UIDVALIDITY, since a UID means nothing under another numbering,
 * so a round's cursor has to go back into the next call together with that value.
 */
#include "mail/history.hpp"

#include "core/logging.hpp"
#include "mail/mailbox.hpp"
#include "mail/sync.hpp"
#include "mail/sync_checkpoint.hpp"
#include "mail/sync_pipeline.hpp"

#include <algorithm>
#include <unordered_map>

namespace tidepost::mail::history {

namespace {

constexpr std::string_view kInbox = "INBOX";

}  // namespace

// ---- Live ----

Live::Live(mail::wire::imap::Session session, std::uint32_t uid_validity)
    : session_(std::move(session)), uid_validity_(uid_validity) {}

Live::~Live() { (void)session_.logout(); }

// The date search can also return messages from before `since`; `scan_in` makes the exact cut with
// `dates`.
mail::wire::imap::Result<std::vector<std::uint32_t>> Live::uids(std::optional<Instant> since) {
    return since ? mail::wire::imap::uids_since(session_, *since) : mail::wire::imap::all_uids(session_);
}

mail::wire::imap::Result<std::vector<std::pair<std::uint32_t, Instant>>> Live::dates(const std::vector<std::uint32_t>& uids) {
    return mail::wire::imap::internal_dates(session_, uids);
}

mail::wire::imap::Result<std::vector<mail::wire::imap::FetchedMessage>> Live::fetch(const std::vector<std::uint32_t>& uids) {
    return mail::wire::imap::fetch_messages(session_, uids);
}

mail::wire::imap::Result<std::unique_ptr<Folder>> open(const MailboxAccess& mailbox) {
    auto inbox = open_inbox(mailbox);
    if (!inbox) return std::unexpected(inbox.error());
    return std::make_unique<Live>(std::move(inbox->session), inbox->uid_validity);
}

// ---- local side ----

core::db::Result<UidSet> local_uids(const core::db::Db& db, std::string_view mailbox_id, std::uint32_t uid_validity) {
    auto conn = db.conn();
    if (!conn) return std::unexpected(conn.error());
    // Rows kept under another UIDVALIDITY don't match, so after a renumbering their messages count
    // as not stored and become candidates again.
    auto st = conn->query("SELECT uid FROM email_messages WHERE mailbox_id = ?1 AND folder = ?2 AND uid_validity = ?3",
                          mailbox_id, kInbox, static_cast<std::int64_t>(uid_validity));
    if (!st) return std::unexpected(st.error());
    UidSet out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.insert(static_cast<std::uint32_t>(st->int64(0)));
    }
    return out;
}

// ---- scanning ----

mail::wire::imap::Result<Scan> scan_in(Folder& folder, const UidSet& local, std::optional<Instant> window, std::uint32_t start,
                           std::optional<std::size_t> limit) {
    auto all = folder.uids(window);
    if (!all) return std::unexpected(all.error());
    std::vector<std::uint32_t> candidates;
    // `start` itself is excluded because the cursor names a UID already dealt with; 0 lets every
    // UID in, as IMAP numbers them from 1.
    for (auto uid : *all)
        if (uid > start && !local.contains(uid)) candidates.push_back(uid);
    // The limit and the cursor both depend on ascending order: stopping at a UID is resumable only
    // if everything left out is higher.
    std::sort(candidates.begin(), candidates.end());

    Scan scan;
    scan.cursor = start;
    if (candidates.empty()) {
        scan.done = true;
        return scan;
    }
    const std::size_t max = limit.value_or(SIZE_MAX);
    // Dates are requested one chunk at a time, so a scan that fills its limit early doesn't ask
    // about the rest. With a limit of 100, if the first 500 candidates keep 60 and the next 500
    // keep 70, 40 of those are taken and the cursor stops at the last of them.
    for (std::size_t at = 0; at < candidates.size(); at += kChunk) {
        std::vector<std::uint32_t> chunk(candidates.begin() + static_cast<std::ptrdiff_t>(at),
                                         candidates.begin() + static_cast<std::ptrdiff_t>(std::min(at + kChunk, candidates.size())));
        std::vector<std::uint32_t> kept;
        if (!window) {
            kept = chunk;
        } else {
            auto dates = folder.dates(chunk);
            if (!dates) return std::unexpected(dates.error());
            std::unordered_map<std::uint32_t, Instant> when(dates->begin(), dates->end());
            for (auto uid : chunk) {
                auto it = when.find(uid);
                // A UID for which no date came back is left out, yet the cursor moves past it once
                // its chunk is finished.
                if (it != when.end() && it->second >= *window) kept.push_back(uid);
            }
        }
        const std::size_t room = max - scan.uids.size();
        // An exact fit also ends here as not done: 100 candidates under a limit of 100 give `done`
        // false, and the next scan from that cursor finds none and reports true.
        if (kept.size() >= room) {
            scan.uids.insert(scan.uids.end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(room));
            if (!scan.uids.empty()) scan.cursor = scan.uids.back();
            scan.done = false;
            return scan;
        }
        scan.uids.insert(scan.uids.end(), kept.begin(), kept.end());
        // The last candidate looked at, not the last one kept, so messages outside the window
        // aren't dated again next time.
        scan.cursor = chunk.back();
    }
    scan.done = true;
    return scan;
}

// ---- counting ----

mail::wire::imap::Result<Count> count_in(const core::db::Db& db, std::string_view mailbox_id, Folder& folder,
                             std::optional<Instant> window, bool find_oldest) {
    auto local = local_uids(db, mailbox_id, folder.uid_validity());
    if (!local) return std::unexpected(sync::from_db(local.error()));
    auto scan = scan_in(folder, *local, window, 0, std::nullopt);
    if (!scan) return std::unexpected(scan.error());
    Count out;
    out.n = scan->uids.size();
    if (find_oldest) {
        // Listed again without the window, because the oldest message is wanted for the whole
        // INBOX; only the lowest UID has its date requested.
        auto all = folder.uids(std::nullopt);
        if (!all) return std::unexpected(all.error());
        if (!all->empty()) {
            auto lowest = *std::min_element(all->begin(), all->end());
            auto dates = folder.dates({lowest});
            if (!dates) return std::unexpected(dates.error());
            for (const auto& [uid, when] : *dates)
                if (uid == lowest) out.oldest = when;
        }
    }
    return out;
}

mail::wire::imap::Result<Count> count(const core::db::Db& db, const MailboxAccess& mailbox, std::optional<Instant> window,
                          bool find_oldest) {
    auto folder = open(mailbox);
    if (!folder) return std::unexpected(folder.error());
    return count_in(db, mailbox.id, **folder, window, find_oldest);  // the folder logs out as it goes
}

// ---- fetching ----

mail::wire::imap::Result<Round> fetch_round_in(const core::db::Db& db, std::string_view mailbox_id, Folder& folder,
                                   std::optional<Instant> window, std::uint32_t start,
                                   std::optional<std::uint32_t> expected_uid_validity,
                                   std::chrono::milliseconds budget, std::chrono::steady_clock::time_point began,
                                   const BatchHook& hook) {
    const std::uint32_t v = folder.uid_validity();
    // A renumbered INBOX is scanned from its beginning.
    if (expected_uid_validity && *expected_uid_validity != v) start = 0;

    auto local = local_uids(db, mailbox_id, v);
    if (!local) return std::unexpected(sync::from_db(local.error()));
    auto scan = scan_in(folder, *local, window, start, kRoundLimit);
    if (!scan) return std::unexpected(scan.error());

    Round round;
    round.uid_validity = v;
    // An empty list can still come with a moved cursor, when every candidate fell outside the
    // window. Returning here avoids opening a write connection for nothing.
    if (scan->uids.empty()) {
        round.cursor = scan->cursor;
        round.done = scan->done;
        return round;
    }

    // One connection for the round; the next batch is fetched and parsed
    // while this one is written, each in one IMMEDIATE transaction.
    auto conn = sync::pull_connection(db);
    if (!conn) return std::unexpected(sync::from_db(conn.error()));
    sync::Store store(*conn);
    sync::Checkpointer checkpointer(*conn);
    // Database errors land here, while IMAP errors come back in `end.fetch_error`; only the latter
    // can still leave a partial round that counts as a success.
    std::optional<mail::wire::imap::Error> failure;
    std::uint32_t cursor = start;
    auto end = sync::run_pipeline(
        scan->uids, kBatch,
        [&](const std::vector<std::uint32_t>& uids) -> mail::wire::imap::Result<sync::FetchedBatch> {
            auto fetched = folder.fetch(uids);
            if (!fetched) return std::unexpected(fetched.error());
            sync::FetchedBatch out;
            out.messages = std::move(*fetched);
            return out;
        },
        [&](sync::FetchedBatch& batch) {
            auto tx = core::db::Tx::begin(*conn, core::db::Tx::Mode::Immediate);
            // The comma expression stores the error and then yields false, which ends the
            // pipeline; the failure returns below work the same way.
            if (!tx) return failure = sync::from_db(tx.error()), false;
            std::vector<std::uint32_t> stored;
            for (const auto& p : batch.prepared) {
                auto r = store.message(mailbox_id, v, p);
                if (!r) return failure = sync::from_db(r.error()), false;  // the transaction rolls back as it goes
                if (*r) stored.push_back(p.message->uid);
            }
            if (hook)
                if (auto h = hook(*conn, v, batch.uids, stored); !h) return failure = sync::from_db(h.error()), false;
            if (auto c = tx->commit(); !c) return failure = sync::from_db(c.error()), false;
            checkpointer.committed();
            // Totals and cursor change only after the commit, so a batch that rolled back leaves
            // no trace in them. The last UID of the batch is the highest so far because the scan's
            // list is ascending.
            round.stored.insert(round.stored.end(), stored.begin(), stored.end());
            cursor = batch.uids.back();
            round.fetched += batch.uids.size();
            return true;
        },
        // The budget counts from the call, connecting included.
        [&] { return std::chrono::steady_clock::now() - began < budget; });
    // the durable point: the round's mail is on the disk before it reports
    if (auto durable = checkpointer.finish(); !durable && !failure) failure = sync::from_db(durable.error());
    // Earlier batches may already be committed although the caller gets no cursor. Repeating the
    // round from the old one doesn't fetch them again, as `local_uids` now includes them.
    if (failure) return std::unexpected(*failure);
    if (end.fetch_error) {
        if (end.stored == 0) return std::unexpected(*end.fetch_error);
        core::logging::write("[TIDY] 邮箱 {} 补收中断：{}", mailbox_id, end.fetch_error->full());
    }
    round.added = round.stored.size();
    // A complete round takes the scan's cursor, which may lie beyond the last fetched UID. A
    // shortened one takes that of the last committed batch: with 100 UIDs and the budget spent
    // after three batches of 20, it is the 60th UID and the other 40 are left for the next round.
    if (!end.fetch_error && !end.cut_short) {
        round.cursor = scan->cursor;
        round.done = scan->done;
    } else {
        round.cursor = cursor;
        round.done = false;
    }
    return round;
}

mail::wire::imap::Result<Round> fetch_round(const core::db::Db& db, const MailboxAccess& mailbox, std::optional<Instant> window,
                                std::uint32_t start, std::optional<std::uint32_t> expected_uid_validity,
                                std::chrono::milliseconds budget, const BatchHook& hook) {
    const auto began = std::chrono::steady_clock::now();
    auto folder = open(mailbox);
    if (!folder) return std::unexpected(folder.error());
    return fetch_round_in(db, mailbox.id, **folder, window, start, expected_uid_validity, budget, began, hook);
}

}  // namespace tidepost::mail::history
