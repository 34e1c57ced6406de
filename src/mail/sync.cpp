/*
 * Brings new INBOX mail into the local database and drives the processing that follows. Two loops
 * run rounds: pull_all binds the session, refreshes the mailbox list and runs sync_mailbox for the
 * usable ones, then raises process_wake, on which process_all runs the installed steps. Within
 * sync_mailbox, pull_inbox picks the UIDs to fetch and pull_uids stores them in batches, each
 * committed together with the folder cursor. Those writes go through the binding's fence, so a
 * round whose binding went stale ends with kStale. The installed steps and the presence times are
 * shared by the whole process, each behind its own mutex.
 */
#include "mail/sync.hpp"

#include "api/http.hpp"
#include "core/logging.hpp"
#include "core/memory.hpp"
#include "core/mail_id.hpp"
#include "core/platform/shell.hpp"
#include "core/rt.hpp"
#include "core/state.hpp"
#include "core/util.hpp"
#include "mail/email_registry.hpp"
#include "mail/emails.hpp"
#include "mail/mailbox.hpp"
#include "mail/mailbox_access.hpp"
#include "mail/sync_checkpoint.hpp"
#include "mail/sync_failures.hpp"
#include "mail/sync_fence.hpp"
#include "mail/sync_jobs.hpp"
#include "mail/sync_pipeline.hpp"
#include "mail/watch.hpp"
#include "mail/wire/html_tree.hpp"
#include "mail/wire/imap_mailbox.hpp"
#include "server/session.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace tidepost::mail::sync {

namespace {

constexpr std::string_view kInbox = "INBOX";

// Recipients as stored: [{"name": ..., "address": ...}, ...] in that order.
std::string recipients_json(const std::vector<mail::wire::smtp::Address>& list) {
    // The `replace` handler turns invalid UTF-8 in a header into the replacement character; with
    // the default one dump() would throw and one bad name would stop the store. An empty list is
    // stored as [].
    auto arr = nlohmann::ordered_json::array();
    for (const auto& a : list) arr.push_back({{"name", a.name}, {"address", a.address}});
    return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// OR IGNORE skips a row that clashes with a unique key and reports zero changed rows, which
// Store::message reads as already stored, so a repeat does not end the batch. The parameters
// follow the column order: a new column needs the same place here and in the bind_all there.
constexpr std::string_view kInsertMessage = R"sql(INSERT OR IGNORE INTO email_messages (
    id, mailbox_id, folder, uid_validity, uid, rfc_message_id, in_reply_to, references_header,
    subject, sender_name, sender_address, to_recipients, cc_recipients, bcc_recipients, reply_to,
    received_at, body_preview, body_text, body_html, has_attachments, is_read, size_bytes, raw,
    created_at, registered, mail_id)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20,
    ?21, ?22, ?23, ?24, ?25, ?26))sql";

constexpr std::string_view kInsertAttachment =
    "INSERT INTO email_attachments (id, email_message_id, part_index, filename, content_type, content_id, "
    "is_inline, size_bytes, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

}  // namespace

mail::wire::imap::Error from_db(const core::db::Error& e) {
    return e.cause.empty() ? mail::wire::imap::Error(e.message) : mail::wire::imap::Error(e.message, e.cause);
}

// Does the part of storing that needs no database, so that it can run before the write.
// `p.message` only points at the caller's message, which must outlive the Prepared: Store::message
// reads the raw copy, the UID and the seen flag through it.
Prepared prepare(const mail::wire::imap::FetchedMessage& message) {
    Prepared p;
    p.message = &message;
    // A throwing parser and one that returns nothing end the same way: `parsed` stays unset and
    // the branch below marks the message unreadable.
    try {
        p.parsed = mail::wire::parse::parse(message.raw);
    } catch (const std::exception& e) {
        core::logging::write("[SYNC] UID {} 解析时出错：{}", message.uid, e.what());
    }
    if (!p.parsed) {
        // Kept with its raw copy and an empty text, so that the mail after
        // it is not held back by a message that cannot be read.
        p.unreadable = true;
        p.parsed.emplace();
    }
    const auto& e = *p.parsed;
    std::string arrival = message.internal_date ? core::mail_id::internal_date(*message.internal_date) : std::string();
    p.mail_id = core::mail_id::compute(message.raw, arrival);
    // The server's arrival time comes before the Date header, which is the sender's own claim and
    // may be missing or wrong. The current time is the last resort, so received_at is set on each
    // path.
    if (message.internal_date) p.received_at = core::util::iso_millis(*message.internal_date);
    else if (e.date) p.received_at = core::util::iso_millis(*e.date);
    else p.received_at = core::util::now_iso();
    // An empty display name leaves sender_name unset rather than storing a blank one; the address
    // is taken either way.
    if (e.from) {
        p.sender_address = e.from->address;
        if (!e.from->name.empty()) p.sender_name = e.from->name;
    }
    p.preview = mail::wire::parse::preview(e.body_text);
    return p;
}

namespace {

// Without the hint SQLite walks the mailbox in received_at order to skip the
// sort and reads mail_id (stored after the raw message) of every row: each
// store would read the whole mailbox. The mail id index finds the few
// candidates directly; the answer is the same.
constexpr std::string_view kRelink = R"sql(SELECT id FROM email_messages INDEXED BY email_messages_mail_id
             WHERE mailbox_id = ?1 AND folder = ?2 AND mail_id = ?3 AND uid_validity <> ?4 AND subject = ?5 AND sender_address = ?6
               AND NOT EXISTS (SELECT 1 FROM email_messages WHERE mailbox_id = ?1 AND folder = ?2 AND uid_validity = ?4 AND uid = ?7)
             ORDER BY received_at DESC LIMIT 1)sql";

// The row keeps its id and its content. Setting registered to 0 puts it in the same state as a row
// newly inserted without an explicit id.
constexpr std::string_view kMoveToNewNumbers =
    "UPDATE email_messages SET uid_validity = ?2, uid = ?3, registered = 0 WHERE id = ?1";

// Runs the prepared relink query with fresh bindings; the statement is reset
// again before returning, so it holds no read cursor afterwards.
core::db::Result<std::optional<std::string>> run_relink(core::db::Stmt& st, std::string_view mailbox_id, std::string_view folder,
                                                  std::string_view mail_id, std::uint32_t uid_validity,
                                                  std::string_view subject, std::string_view sender_address,
                                                  std::uint32_t uid) {
    st.reset();
    st.bind_all(mailbox_id, folder, mail_id, static_cast<std::int64_t>(uid_validity), subject, sender_address,
                static_cast<std::int64_t>(uid));
    auto row = st.step();
    // The id is copied out before the reset, since SQLite's column text does not outlive it. The
    // error is looked at only after the reset, so a failed step also leaves the statement ready
    // for its next use.
    std::optional<std::string> out;
    if (row && *row) out = st.text(0);
    st.reset();
    if (!row) return std::unexpected(row.error());
    return out;
}

}  // namespace

// Finds the local row of a message that was stored under an earlier UIDVALIDITY, or none. It
// prepares the statement for this one call; Store::message runs the same query through its own
// statements instead.
core::db::Result<std::optional<std::string>> relink(core::db::Conn& conn, std::string_view mailbox_id, std::string_view folder,
                                              std::string_view mail_id, std::uint32_t uid_validity,
                                              std::string_view subject, std::string_view sender_address,
                                              std::uint32_t uid) {
    auto st = conn.prepare(kRelink);
    if (!st) return std::unexpected(st.error());
    return run_relink(*st, mailbox_id, folder, mail_id, uid_validity, subject, sender_address, uid);
}

// Gives true only for a newly inserted row; a message moved to new numbers or already stored gives
// false, so it is not counted as new mail. No transaction is opened here: the message and its
// attachments are separate inserts, and the caller must hold one for them to land together.
core::db::Result<bool> Store::message(std::string_view mailbox_id, std::uint32_t uid_validity, const Prepared& p,
                                std::optional<std::string_view> explicit_id) {
    const auto& m = *p.message;
    if (p.unreadable) core::logging::write("[SYNC] 邮箱 {} UID {} 解析失败，只存原文", mailbox_id, m.uid);
    const auto& e = *p.parsed;

    std::string id;
    // A caller that brings its own id skips the search for an older row, and its row is inserted
    // with registered set to true.
    if (explicit_id) {
        id = std::string(*explicit_id);
    } else {
        auto find = statements_.get(kRelink);
        if (!find) return std::unexpected(find.error());
        auto older = run_relink(**find, mailbox_id, kInbox, p.mail_id, uid_validity, e.subject, p.sender_address, m.uid);
        if (!older) return std::unexpected(older.error());
        // The folder was renumbered and this mail is here already. For example, a row stored as
        // validity 7, UID 120 that now arrives as validity 9, UID 3 only gets the new numbers;
        // inserting it would show the mail twice.
        if (*older) {
            auto move = statements_.get(kMoveToNewNumbers);
            if (!move) return std::unexpected(move.error());
            (*move)->bind_all(**older, static_cast<std::int64_t>(uid_validity), static_cast<std::int64_t>(m.uid));
            if (auto moved = (*move)->run(); !moved) return std::unexpected(moved.error());
            return false;
        }
        id = core::util::new_id();
    }

    // Only attachments that are not inline set the flag, so a mail with nothing but embedded
    // pictures counts as having none, though the inline parts still get their rows below.
    bool has_attachments = false;
    for (const auto& a : e.attachments) has_attachments = has_attachments || !a.is_inline;
    auto now = core::util::now_iso();
    auto insert = statements_.get(kInsertMessage);
    if (!insert) return std::unexpected(insert.error());
    // The raw copy, the largest value, is read where it lies: `m` outlives
    // the run below.
    (*insert)->bind_all(id, mailbox_id, kInbox, static_cast<std::int64_t>(uid_validity),
        static_cast<std::int64_t>(m.uid), e.message_id, e.in_reply_to, e.references, e.subject, p.sender_name,
        p.sender_address, recipients_json(e.to), recipients_json(e.cc), recipients_json(e.bcc),
        recipients_json(e.reply_to), p.received_at, p.preview, e.body_text, e.body_html, has_attachments, m.seen,
        static_cast<std::int64_t>(m.raw.size()), core::db::BorrowedBlob{m.raw.data(), m.raw.size()}, now,
        explicit_id.has_value(), p.mail_id);
    auto inserted = (*insert)->run();
    (*insert)->reset();  // lets go of the borrowed raw copy before `m` goes
    if (!inserted) return std::unexpected(inserted.error());
    if (*inserted == 0) return false;  // already stored under this id or this INBOX position

    if (e.attachments.empty()) return true;
    // Reached only for a row inserted just now. A message that was already stored returned above,
    // so its attachments are not added a second time.
    auto st = statements_.get(kInsertAttachment);
    if (!st) return std::unexpected(st.error());
    for (const auto& a : e.attachments) {
        (*st)->reset();
        (*st)->bind_all(core::util::new_id(), id, static_cast<std::int64_t>(a.index), a.name, a.content_type, a.content_id,
                        a.is_inline, static_cast<std::int64_t>(a.size), now);
        if (auto r = (*st)->run(); !r) return std::unexpected(r.error());
    }
    return true;
}

// Meant for a single message. A caller with many should keep one Store, as pull_uids does, so that
// the statements are reused from message to message.
core::db::Result<bool> store_message(core::db::Conn& conn, std::string_view mailbox_id, std::uint32_t uid_validity,
                               const Prepared& p, std::optional<std::string_view> explicit_id) {
    return Store(conn).message(mailbox_id, uid_validity, p, explicit_id);
}

}  // namespace tidepost::mail::sync

// ---------------------------------------------------------------------------
// Folder cursor.

namespace tidepost::mail::sync {

namespace {

std::optional<std::uint32_t> u32_member(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    auto v = it->get<std::int64_t>();
    if (v < 0 || v > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// All or nothing: one folder with a missing or out-of-range number discards the cursors of the
// others too. No cursors is a valid answer, the same as for an absent text, and makes pull_inbox
// start as on a first pull.
Cursors read_cursors(const std::optional<std::string>& text) {
    if (!text) return {};
    auto v = api::http::read_json(*text);
    if (!v || !v->is_object()) return {};
    Cursors out;
    for (const auto& [name, c] : v->items()) {
        if (!c.is_object()) return {};
        auto validity = u32_member(c, "uidValidity");
        auto last = u32_member(c, "lastUid");
        if (!validity || !last) return {};
        out[name] = FolderCursor{*validity, *last};
    }
    return out;
}

// Writes the shape read_cursors takes back, for example {"INBOX":{"uidValidity":9,"lastUid":120}}.
// The member names must stay the same in both, or stored positions read as none.
std::string cursors_text(const Cursors& cursors) {
    auto map = nlohmann::ordered_json::object();
    for (const auto& [name, c] : cursors) {
        map[name] = nlohmann::ordered_json{{"uidValidity", c.uid_validity}, {"lastUid", c.last_uid}};
    }
    return map.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Two kinds of nothing are kept apart: a mailbox without a local row is an error, as there would
// be nowhere to record a position, while a NULL cursor is a normal empty value.
core::db::Result<std::optional<std::string>> load_cursor_text(core::db::Conn& conn, std::string_view mailbox_id) {
    auto st = conn.query("SELECT sync_cursor FROM mailbox_connections WHERE id = ?1", mailbox_id);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(core::db::Error{"本机没有这个邮箱", std::string(mailbox_id)});
    return st->text_opt(0);
}

// The column holds the cursors of all folders in one text, so the whole map is written and the
// other folders' entries must still be in it. `cursors` changes before the update runs; after an
// error it is ahead of the database and should not be used further.
core::db::Result<void> write_cursor(core::db::Conn& conn, std::string_view mailbox_id, Cursors& cursors, FolderCursor inbox) {
    cursors[std::string(kInbox)] = inbox;
    auto r = conn.execute("UPDATE mailbox_connections SET sync_cursor = ?2 WHERE id = ?1", mailbox_id,
                          cursors_text(cursors));
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace tidepost::mail::sync

// ---------------------------------------------------------------------------
// One mailbox.

namespace tidepost::mail::sync {

namespace {

std::string with_context(std::string_view context, const core::db::Error& e) { return fmt::format("{}: {}", context, e.text()); }

// The last presence check of each mailbox, kept in memory only, so after a restart each mailbox is
// due again. The steady clock keeps the interval right when the system time is changed, and
// std::less<> allows lookups by string_view.
struct PresenceTimes {
    std::mutex mu;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> at;
};
PresenceTimes& presence_times() {
    static PresenceTimes p;
    return p;
}

struct StepTable {
    std::mutex mu;
    Steps steps;
};
StepTable& step_table() {
    static StepTable t;
    return t;
}

// A state without a session counts as signed out.
bool signed_in(const core::state::AppState& state) { return state.session && state.session->is_logged_in(); }

}  // namespace

// A mailbox that has no entry yet is due at once.
bool presence_due(std::string_view mailbox_id) {
    auto& p = presence_times();
    std::lock_guard lock(p.mu);
    auto it = p.at.find(mailbox_id);
    return it == p.at.end() || std::chrono::steady_clock::now() - it->second >= kPresenceInterval;
}

// sync_mailbox calls this only after the comparison succeeded, so a failed one leaves the mailbox
// due in the next round instead of waiting out the interval.
void presence_checked(std::string_view mailbox_id) {
    auto& p = presence_times();
    std::lock_guard lock(p.mu);
    p.at[std::string(mailbox_id)] = std::chrono::steady_clock::now();
}

// Returns a copy, so the lock is not held while a step runs, and a round keeps the set of steps it
// started with even when install_steps changes the table meanwhile.
Steps steps() {
    auto& t = step_table();
    std::lock_guard lock(t.mu);
    return t.steps;
}

// `change` edits the current table in place, so one caller can set its own step without dropping
// those of others. It runs with the lock held and must not call steps() or install_steps(), which
// would lock the same mutex again.
void install_steps(const std::function<void(Steps&)>& change) {
    auto& t = step_table();
    std::lock_guard lock(t.mu);
    change(t.steps);
}

namespace {

// Runs `write` under the fence of `bound` (directly without one): false
// when the binding went stale.
bool under_fence(const Bound* bound, const std::function<void()>& write) {
    // True means only that `write` ran. Whether it worked is told through the variables the
    // callers capture.
    if (!bound) {
        write();
        return true;
    }
    return if_current(*bound, write);
}

}  // namespace

// Stores `uids` batch by batch. Messages, refusal counts and the cursor of a batch share one
// transaction, so a pull that breaks off leaves a cursor that matches the stored mail, and the
// next round goes on from there. `last` is the cursor to start from and comes back unchanged when
// there is nothing to fetch.
std::expected<PulledUids, std::string> pull_uids(core::db::Conn& conn, mail::wire::imap::Session& session,
                                                std::string_view mailbox_id, std::uint32_t validity,
                                                const std::vector<std::uint32_t>& uids, Cursors& cursors,
                                                std::uint32_t last, const Bound* bound) {
    PulledUids progress;
    progress.last = last;
    if (uids.empty()) return progress;  // a quiet round starts no checkpoint thread
    // The next batch is fetched and parsed while this one is written.
    std::optional<std::string> failure;
    bool stale = false;
    Store store(conn);
    // Held by pointer because on success it moves into the result and outlives this function.
    auto checkpointer = std::make_unique<Checkpointer>(conn);
    BatchFetcher fetcher(session);
    auto end = run_pipeline(
        uids, kFetchBatch, FetchAhead(std::ref(fetcher)),
        [&](FetchedBatch& fetched) {
            auto write = [&] {
                // An immediate transaction takes SQLite's write lock at its start, so another
                // writer is met here and not halfway through the batch. The early returns below
                // leave it uncommitted and put the reason in `failure`.
                auto tx = core::db::Tx::begin(conn, core::db::Tx::Mode::Immediate);
                if (!tx) return void(failure = with_context("存邮件失败", tx.error()));
                int created = 0;
                for (const auto& p : fetched.prepared) {
                    auto stored = store.message(mailbox_id, validity, p);
                    if (!stored) return void(failure = with_context("存邮件失败", stored.error()));
                    if (*stored) ++created;
                }
                // The lowest UID still to be asked for again. It starts from the earlier batches'
                // value, so a message held there keeps holding the cursor back in this batch. It
                // is worked on as a copy until the commit.
                auto batch_held = progress.held;
                for (const auto& [uid, error] : fetched.refused) {
                    auto n = record_fetch_failure(conn, mailbox_id, validity, uid, error, kFetchAttempts);
                    if (!n) return void(failure = with_context("记下载失败失败", n.error()));
                    // Below the limit the UID is held for another round. Once the count reaches
                    // kFetchAttempts it no longer holds anything back, so one message the server
                    // keeps refusing cannot block the folder for good.
                    if (*n < kFetchAttempts) {
                        core::logging::write("[SYNC] 邮箱 {} 的邮件 UID {} 服务器不给（第 {} 次），下一轮再试：{}", mailbox_id, uid, *n, error);
                        if (!batch_held || uid < *batch_held) batch_held = uid;
                    } else {
                        core::logging::write("[SYNC] 邮箱 {} 的邮件 UID {} 服务器 {} 次都不给，跳过：{}", mailbox_id, uid, *n, error);
                    }
                }
                // Requested UIDs the server did not return, and messages that
                // could not be parsed, are passed as well: asking again would
                // not help. Nothing is passed from a held message on.
                auto batch_last = progress.last;
                // With the cursor at 100 and a batch of 101 to 105 in which 103 is held, the
                // cursor stops at 102. 104 and 105 are stored all the same; the next round asks
                // for them again and the insert ignores them.
                for (auto uid : fetched.uids)
                    if (!batch_held || uid < *batch_held) batch_last = std::max(batch_last, uid);
                if (auto w = write_cursor(conn, mailbox_id, cursors, {validity, batch_last}); !w)
                    return void(failure = with_context("记同步位置失败", w.error()));
                if (auto c = tx->commit(); !c) return void(failure = with_context("存邮件失败", c.error()));
                // The flag marks the last batch, told by its final UID being the final one
                // requested. An empty batch is tested first, as back() needs an element.
                checkpointer->committed(!fetched.uids.empty() && fetched.uids.back() == uids.back());
                // Progress moves only after the commit, so a batch that failed leaves it at the
                // last batch that was really written.
                progress.created += created;
                progress.last = batch_last;
                progress.held = batch_held;
            };
            if (!under_fence(bound, write)) stale = true;
            // False ends the pipeline. The callback can return no more than that, so the reason
            // stays in `stale` or `failure` for the code below.
            return !stale && !failure;
        });
    fetcher.drop();  // a batch sent ahead of an early end: read, not stored
    if (stale || failure || end.fetch_error) {
        // what was committed is on the disk before the failure is reported
        auto durable = checkpointer->finish();
        // When several of these hold, the first one is reported: the stale binding, then a failed
        // write, then a failed sync to disk, and last the fetch error.
        if (stale) return std::unexpected(std::string(kStale));
        if (failure) return std::unexpected(*failure);
        if (!durable) return std::unexpected(with_context("存邮件失败", durable.error()));
        if (end.fetch_error) return std::unexpected(end.fetch_error->full());
    }
    // Handed on unfinished, because pull_inbox still writes the final cursor before it calls
    // settle().
    progress.settling = std::move(checkpointer);
    return progress;
}

// Reads the stored cursor, opens the INBOX, chooses the UIDs, stores them through pull_uids and
// writes the final cursor. all_uids is filled only when `presence_due` is true, which is how
// sync_mailbox knows there is a list to compare. Errors come back as text that is ready to be
// shown.
std::expected<Pulled, std::string> pull_inbox(const core::db::Db& db, const MailboxAccess& mailbox, bool presence_due,
                                              const Bound* bound) {
    // One connection for the whole pull: every batch is written through it,
    // and while it is open no other connection's close checkpoints and
    // removes the write-ahead log between two batches.
    auto conn = pull_connection(db);
    if (!conn) return std::unexpected(with_context("读同步位置失败", conn.error()));
    Cursors cursors;
    {
        auto text = load_cursor_text(*conn, mailbox.id);
        if (!text) return std::unexpected(with_context("读同步位置失败", text.error()));
        cursors = read_cursors(*text);
    }

    auto inbox = open_inbox(mailbox);
    if (!inbox) return std::unexpected(inbox.error().full());
    auto& session = inbox->session;
    const std::uint32_t validity = inbox->uid_validity;

    Pulled out;
    out.uid_validity = validity;
    std::uint32_t last = 0;
    if (auto it = cursors.find(std::string(kInbox)); it != cursors.end()) {
        // A UID means something only under its own UIDVALIDITY. With 7/120 stored and the folder
        // now at 9, `last` stays 0 and the pull is treated as a first one. Erasing the entry loses
        // nothing: write_cursor sets it again.
        if (it->second.uid_validity == validity) last = it->second.last_uid;
        cursors.erase(it);
    }

    std::vector<std::uint32_t> todo;
    // A first pull, or one after the numbering changed, takes the newest
    // mail by arrival: a renumbered folder may have given it any UID. Once
    // that window is stored the cursor stands at the highest UID seen, so
    // the older mail below it is left to the history fetch.
    std::optional<std::uint32_t> highest_seen;
    // The full UID list is fetched only when the presence check or a first pull needs it; other
    // rounds ask just for what is above `last`.
    if (presence_due || last == 0) {
        auto all = mail::wire::imap::all_uids(session);
        if (!all) return std::unexpected(all.error().full());
        // The list is already at hand for the presence check, so the new UIDs are picked from it
        // without another search.
        if (last != 0) {
            todo = mail::wire::imap::newer_than(*all, last);
        } else {
            auto window = mail::wire::imap::newest_uids(session, *all, kFirstSyncWindow, std::chrono::system_clock::now());
            if (!window) return std::unexpected(window.error().full());
            todo = std::move(*window);
            // Relies on the list being in ascending order, so that its last element is the highest
            // UID.
            if (!all->empty()) highest_seen = all->back();
        }
        // Moved out last, since the choice of UIDs and highest_seen above still read the list.
        if (presence_due) out.all_uids = std::move(*all);
    } else {
        auto fresh = mail::wire::imap::new_uids(session, last, kFirstSyncWindow);
        if (!fresh) return std::unexpected(fresh.error().full());
        todo = std::move(*fresh);
    }

    // A message still being parsed when the pull's deadline comes is stored
    // raw without text, and the pull ends there.
    const mail::wire::html::ParseDeadline parse_by(mailbox.stop ? mailbox.stop->deadline
                                                                : std::chrono::steady_clock::time_point::max());
    auto pulled = pull_uids(*conn, session, mailbox.id, validity, todo, cursors, last, bound);
    if (!pulled) return std::unexpected(pulled.error());
    out.created = pulled->created;
    out.settling = std::move(pulled->settling);
    last = pulled->last;
    const auto& held = pulled->held;

    // If the window's highest UID is 350 but the folder goes up to 900, the cursor is set to 900,
    // or the next round would take the older mail in between for new. With a held message it stays
    // put, because a jump would pass that message for good.
    if (highest_seen && !held) last = std::max(last, *highest_seen);
    // Also records a new UIDVALIDITY when there was nothing to fetch.
    std::optional<std::string> failure;
    // Fenced like the batches: the binding may have gone stale since the last of them, and without
    // new mail this is the only cursor write of the pull.
    bool ran = under_fence(bound, [&] {
        if (auto w = write_cursor(*conn, mailbox.id, cursors, {validity, last}); !w)
            failure = with_context("记同步位置失败", w.error());
    });
    if (!ran) return std::unexpected(std::string(kStale));
    if (failure) return std::unexpected(*failure);

    // The durable point (the log synced up to this last write) runs while
    // the session logs out and the round reports; the round waits for it
    // before anything of this pull reaches the server's message table.
    if (out.settling) out.settling->settle();
    (void)session.logout();
    return out;
}

// One mailbox's share of a round, in this order: pull, report the outcome to the server, register
// stored mail, compare presence, record the result locally. The binding is checked again between
// the steps, since each may take long enough for it to go stale.
void sync_mailbox(const core::state::AppState& state, const Bound& bound, const MailboxAccess& mailbox) {
    const auto started = std::chrono::steady_clock::now();
    const auto st = steps();
    const auto& id = mailbox.id;
    const bool due = st.follow_mailbox_presence && presence_due(id);

    auto pulled = pull_inbox(state.db, mailbox, due, &bound);
    // Looked at before the pull's result, so that a pull ended by a stale binding is only logged
    // and not reported as an error of the mailbox.
    if (!bound.current()) {
        core::logging::write("[SYNC] 邮箱 {}：{}", id, kStale);
        return;
    }
    std::optional<std::string> error_text;
    // The shortened text goes to the server and into last_error; the log line at the end has the
    // full one. error_text is set whenever `pulled` holds an error, which the local update below
    // relies on.
    if (!pulled) error_text = core::util::char_prefix(pulled.error(), 500);

    mail::mailbox_access::report_sync(bound.remote, id, error_text);
    // the pull's mail is on the disk before any of it is registered
    if (pulled && pulled->settling) {
        // A failed sync to disk turns the pull into a failed one: a second report with the error
        // follows the one sent above, and the presence check is skipped.
        if (auto durable = pulled->settling->durable(); !durable) {
            pulled = std::unexpected(with_context("存邮件失败", durable.error()));
            error_text = core::util::char_prefix(pulled.error(), 500);
            mail::mailbox_access::report_sync(bound.remote, id, error_text);
        }
    }

    // Registration runs after a failed pull as well, because batches committed before the failure,
    // or in earlier rounds, may still be waiting for it.
    bool registered = true;
    if (auto n = mail::email_registry::register_with(state, bound, id, "pending"); !n) {
        registered = false;
        core::logging::write("[SYNC] 邮箱 {} 登记邮件失败：{}", id, n.error().message);
    } else if (*n > 0) {
        core::logging::write("[SYNC] 邮箱 {} 登记 {} 封到服务端", id, *n);
    }

    if (registered && pulled && pulled->all_uids && st.follow_mailbox_presence && bound.current()) {
        auto seen = st.follow_mailbox_presence(state, bound, id, pulled->uid_validity, *pulled->all_uids);
        if (seen) {
            presence_checked(id);
            if (seen->first + seen->second > 0)
                core::logging::write("[SYNC] 邮箱 {} 收件箱里已经没有的新记 {} 封，又出现的 {} 封", id, seen->first, seen->second);
        } else {
            core::logging::write("[SYNC] 邮箱 {} 比收件箱里还有哪些失败：{}", id, seen.error());
        }
        // Runs in the same rounds as the comparison, even when that one failed, so it cannot count
        // on the comparison having just been done.
        if (st.locate_missing && bound.current()) {
            auto found = st.locate_missing(state, bound, mailbox);
            if (!found) {
                core::logging::write("[SYNC] 邮箱 {} 去别的文件夹找邮件失败：{}", id, found.error());
            } else if (found->first != 0 || found->second != 0) {
                core::logging::write("[SYNC] 邮箱 {} 收件箱里没有了的：在别的文件夹找到 {} 封存本机，都找不到的 {} 封", id,
                               found->first, found->second);
            }
        }
    }

    auto now = core::util::now_iso();
    // Starts as a successful 0, so when the fence refuses the write below, the last line does not
    // log a failure that did not happen.
    core::db::Result<int> recorded = 0;
    std::optional<core::db::Error> no_conn;
    under_fence(&bound, [&] {
        auto conn = state.db.conn();
        if (!conn) return void(no_conn = conn.error());
        // A failure leaves last_synced_at alone, so it still tells the last successful sync; a
        // success also clears the old error.
        if (!pulled) {
            recorded = conn->execute(
                "UPDATE mailbox_connections SET status = 'error', last_error = ?2, updated_at = ?3 WHERE id = ?1", id,
                *error_text, now);
        } else {
            recorded = conn->execute("UPDATE mailbox_connections SET status = 'connected', last_synced_at = ?2, last_error = NULL, "
                                     "updated_at = ?2 WHERE id = ?1",
                                     id, now);
        }
    });
    if (no_conn) {
        core::logging::write("[SYNC] 记同步结果失败：{}", no_conn->text());
        return;
    }
    if (!pulled) {
        core::logging::write("[SYNC] 邮箱 {} 同步失败：{}", id, pulled.error());
    } else {
        if (pulled->created > 0) core::logging::write("[SYNC] 邮箱 {} 新收 {} 封", id, pulled->created);
        // Called after each successful pull, even one that brought nothing new. Whether it was the
        // mailbox's first is for the step to decide.
        if (st.first_sync) {
            st.first_sync(id, pulled->created,
                          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
        }
    }
    if (!recorded) core::logging::write("[SYNC] 记同步结果失败：{}", recorded.error().text());
}

}  // namespace tidepost::mail::sync

// ---------------------------------------------------------------------------
// Rounds and loops.

namespace tidepost::mail::sync {

namespace {

// Runs one processing step; an exception ends only that step.
template <class F>
void guarded(std::string_view failure_line, F&& step) {
    try {
        step();
    } catch (...) {
        core::logging::write(failure_line);
    }
}

}  // namespace

// The mailboxes that can be connected to now. Paused ones are left out silently; a missing
// password or unusable settings are logged when `log_skips` is set. Only the sync round sets it,
// so the processing loop does not repeat the same lines.
std::vector<MailboxAccess> usable(const std::vector<ServerMailbox>& list, bool log_skips) {
    std::vector<MailboxAccess> out;
    for (const auto& m : list) {
        if (m.status == "paused") continue;
        if (!m.password) {
            if (log_skips) core::logging::write("[SYNC] 跳过 {}：服务端没有可用的邮箱密码，请在邮箱页重新填写", m.email);
            continue;
        }
        auto a = m.access();
        if (!a) {
            if (log_skips) core::logging::write("[SYNC] 跳过 {}：{}", m.email, a.error());
            continue;
        }
        out.push_back(std::move(*a));
    }
    return out;
}

// One sync round. Each early return also skips the wake at the end, so processing then runs only
// on its own interval or another signal.
void pull_all(const core::state::AppState& state) {
    const auto st = steps();
    {
        // Needs only the local database, so it comes before the sign-in check and also runs while
        // signed out. A failure is logged and does not stop the round.
        auto conn = state.db.conn();
        auto purged = conn ? mail::emails::purge_expired(*conn) : std::unexpected(conn.error());
        if (!purged) core::logging::write("[SYNC] 清理已删除邮件失败：{}", purged.error().text());
        else if (*purged > 0) core::logging::write("[SYNC] 清掉删除满 30 天的邮件 {} 封", *purged);
    }
    if (!signed_in(state)) {
        watch::stop_all();
        return;
    }
    // Bound before the list is fetched, so that a change of session during the request is caught
    // by the current() check after it and a list from one session is not used under another.
    auto bound = bind(state);
    if (!bound) {
        core::logging::write("[SYNC] 取服务端邮箱失败：{}", bound.error().message);
        return;
    }
    auto listed = mail::mailbox_access::refresh(state);
    if (!listed) {
        core::logging::write("[SYNC] 取服务端邮箱失败：{}", listed.error().message);
        return;
    }
    if (!bound->current()) {
        core::logging::write("[SYNC] {}", kStale);
        return;
    }
    // Taken from the full list, not just the usable mailboxes: a paused mailbox still belongs to
    // the space, and its jobs must not be treated like those of a removed one.
    std::vector<std::string> ids;
    for (const auto& m : *listed) ids.push_back(m.id);
    cancel_jobs_except(ids);
    auto mailboxes = usable(*listed, true);
    watch::reconcile(state.sync_wake, mailboxes);
    // The closure owns copies of the state and the binding, so a pull refers to nothing on this
    // function's stack.
    pull_each(mailboxes, [s = state.clone(), b = *bound](const MailboxAccess& m) { sync_mailbox(s, b, m); });
    if (!bound->current()) return;

    if (st.follow_remote_deletions) {
        auto changed = st.follow_remote_deletions(state, *bound, ids);
        if (!changed) core::logging::write("[SYNC] 跟上别处的删除失败：{}", changed.error());
        else if (*changed > 0) core::logging::write("[SYNC] 跟上别处的删除、恢复 {} 处", *changed);
    }
    // Sent when there was a usable mailbox, with or without new mail, as the status and the time
    // of the last sync may have changed too.
    if (!mailboxes.empty() && state.app) {
        if (auto sent = state.app->emit("tidepost:mailboxes-changed", nlohmann::json{{"source", "sync"}}); !sent)
            core::logging::write("[SYNC] 通知邮箱页刷新失败：{}", sent.error());
    }
    if (state.process_wake) state.process_wake->raise();
}

// True asks run_loop for another round at once, and only screening can ask for it. If screening
// throws, `more` stays false and the loop waits instead of spinning on the same error. The
// mailboxes come from the cache; without one the steps run with an empty list.
bool process_all(const core::state::AppState& state) {
    if (!signed_in(state)) return false;
    auto mailboxes = usable(state.mailboxes ? state.mailboxes->all() : std::vector<ServerMailbox>{}, false);
    const auto st = steps();
    // New mail is screened before attachments are read: reading may take a
    // while, and an attachment read later brings its e-mail a late re-screen.
    bool more = false;
    if (st.screening) guarded("[AI] 初筛异常中断，下一轮重试", [&] { more = st.screening(state, mailboxes); });
    if (st.attachments) guarded("[附件] 附件识别异常中断，下一轮重试", [&] { st.attachments(state, mailboxes); });
    if (st.zul_reclassify) guarded("[ZUL] 重分类异常中断，下一轮重试", [&] { st.zul_reclassify(state); });
    if (st.mail_tidy) guarded("[TIDY] 邮件整理异常中断，下一轮重试", [&] { st.mail_tidy(state); });
    if (st.work_jobs) guarded("[工作] 后台任务异常中断，下一轮重试", [&] { st.work_jobs(state, mailboxes); });
    if (st.refresh_group_progress)
        guarded("[TIDY] 刷新归到一起的进度异常中断，下一轮重试", [&] { st.refresh_group_progress(state); });
    return more;
}

// Runs `round` on a blocking thread and waits for it; get() rethrows what it threw, which is
// logged, and the loop goes on. `again` is then still false, so a failing round waits before its
// retry. `stop` is asked only after a round, so at least one runs.
void run_loop(core::rt::Signal& wake, const std::function<bool()>& round, std::string_view failure_line,
              const LoopControl& control) {
    for (;;) {
        bool again = false;
        try {
            again = core::rt::spawn_blocking(round).get();
        } catch (const std::exception& e) {
            core::logging::write("{}{}", failure_line, e.what());
        } catch (...) {
            core::logging::write("{}{}", failure_line, "未知异常");
        }
        if (control.stop && control.stop()) return;
        // Goes straight to the next round, without giving memory back or waiting for the signal.
        if (again) continue;
        core::memory::give_back();  // what the round freed, before waiting
        (void)wake.wait_for(control.interval);
    }
}

// Two threads, so slow processing does not hold up the pulling of mail. Each owns a clone of the
// state, which its round may use by reference because run_loop waits for the round to end. Both
// wake signals must be set in the state before this is called.
void spawn(const core::state::AppState& state) {
    core::rt::spawn_named("sync-loop", [s = state.clone()] {
        run_loop(*s.sync_wake, [&s] { pull_all(s); return false; }, "[SYNC] 同步线程异常退出：");
    });
    core::rt::spawn_named("process-loop", [s = state.clone()] {
        run_loop(*s.process_wake, [&s] { return process_all(s); }, "[SYNC] 处理线程异常退出：");
    });
}

}  // namespace tidepost::mail::sync
