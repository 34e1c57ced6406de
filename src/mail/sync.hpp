// Bringing incoming mail into the local database: the sync loop and the
// processing loop with their wake-up signals, the pull of one mailbox's
// INBOX (folder cursor, first-sync window, batches written together with
// their cursor), and the store step: one message fetched from a mailbox's
// INBOX becomes one `email_messages` row with one `email_attachments` row per
// attachment, keyed by its INBOX position (mailbox, UIDVALIDITY, UID).
//
// Storing happens in two steps so that the database write lock is never held
// while a message is parsed: `prepare` parses and derives everything (no
// database), then `store_message` writes inside the caller's transaction.
//
// The rounds call the background steps of other features through `Steps`;
// each is skipped until its module installs it at start-up.
#pragma once

#include "core/db.hpp"
#include "mail/sync_checkpoint.hpp"
#include "mail/wire/parse.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::core::state { struct AppState; }
namespace tidepost::core::rt { class Signal; }
namespace tidepost::mail { struct MailboxAccess; struct ServerMailbox; }
namespace tidepost::mail::wire::imap { struct FetchedMessage; class Error; class Session; }

namespace tidepost::mail::sync {

struct Bound;

// A fetched message made ready for storing. Refers to the message it was
// made from, which must outlive it.
struct Prepared {
    const mail::wire::imap::FetchedMessage* message = nullptr;
    std::optional<mail::wire::parse::ParsedEmail> parsed;  // empty when the message could not be parsed
    bool unreadable = false;                               // the parser could not read it (stored raw, no text)
    std::string mail_id;
    std::string received_at;                   // INTERNALDATE, else Date, else now (RFC 3339, ms)
    std::string sender_address;                // "" without a sender
    std::optional<std::string> sender_name;    // absent when missing or empty
    std::string preview;
};

// Parses `message` and works out its mail id, times, sender and preview.
// Touches no database; run it before the write transaction begins.
Prepared prepare(const mail::wire::imap::FetchedMessage& message);

// The id of a stored copy of the same message under an older UIDVALIDITY of
// `folder` (same mail id, subject and sender address; newest first), unless
// a row already sits at the new (UIDVALIDITY, UID). Nothing when there is none.
core::db::Result<std::optional<std::string>> relink(core::db::Conn& conn, std::string_view mailbox_id, std::string_view folder,
                                              std::string_view mail_id, std::uint32_t uid_validity,
                                              std::string_view subject, std::string_view sender_address,
                                              std::uint32_t uid);

// Stores a prepared INBOX message of `mailbox_id` through `conn`, within the
// caller's transaction (begun IMMEDIATE; nothing is committed here).
// With `explicit_id` the row takes that id and counts as registered, and no
// relink is tried; otherwise an older copy found by `relink` is moved to the
// new UIDVALIDITY and UID (and marked unregistered) instead of inserting.
// True when a new row was inserted; false when the message could not be
// was relinked or is already stored. A message the parser could not read is
// stored with its raw copy and no text (logged).
core::db::Result<bool> store_message(core::db::Conn& conn, std::string_view mailbox_id, std::uint32_t uid_validity,
                               const Prepared& message, std::optional<std::string_view> explicit_id = {});

// The same for the messages of a batch: each statement is prepared once for
// all of them. Use within one transaction on `conn`, which must outlive it.
class Store {
public:
    explicit Store(core::db::Conn& conn) : statements_(conn) {}
    core::db::Result<bool> message(std::string_view mailbox_id, std::uint32_t uid_validity, const Prepared& message,
                             std::optional<std::string_view> explicit_id = {});

private:
    core::db::StmtCache statements_;
};

// A database failure as an error of the IMAP layer (message and cause kept),
// for the steps that report both kinds of failure as one.
mail::wire::imap::Error from_db(const core::db::Error& e);

// ---------------------------------------------------------------------------
// Folder cursor.

// The sync position of one folder: its UIDVALIDITY when written and the
// highest UID already taken.
struct FolderCursor {
    std::uint32_t uid_validity = 0;
    std::uint32_t last_uid = 0;
    bool operator==(const FolderCursor&) const = default;
};
using Cursors = std::map<std::string, FolderCursor>;

// The folder map of a `sync_cursor` text. NULL, text that is not JSON, and
// a map with any member that is not a cursor (both keys required, each a
// 32-bit unsigned number) all read as an empty map.
Cursors read_cursors(const std::optional<std::string>& text);
// The compact JSON text of a map, "uidValidity" before "lastUid".
std::string cursors_text(const Cursors& cursors);

// "SELECT sync_cursor ..." of a mailbox row; an error when the row is missing.
core::db::Result<std::optional<std::string>> load_cursor_text(core::db::Conn& conn, std::string_view mailbox_id);
// Puts `inbox` under "INBOX" in `cursors` and writes the map to the row.
core::db::Result<void> write_cursor(core::db::Conn& conn, std::string_view mailbox_id, Cursors& cursors, FolderCursor inbox);

// ---------------------------------------------------------------------------
// One mailbox.

inline constexpr std::size_t kFirstSyncWindow = 200;
inline constexpr std::size_t kFetchBatch = 20;
inline constexpr std::chrono::seconds kPresenceInterval{3600};

// What a successful pull brought.
struct Pulled {
    std::uint32_t uid_validity = 0;
    std::optional<std::vector<std::uint32_t>> all_uids;  // only when the presence check was due
    int created = 0;
    // The pull's durable point, reached on the checkpointer's thread while
    // the session logs out and the round reports (`durable()` waits for it),
    // then its last checkpoint; letting go of it waits for both. None when
    // nothing was pulled.
    std::unique_ptr<Checkpointer> settling;
};

// Pulls the new INBOX mail of one mailbox into the local database through
// one connection held for the pull: cursor, first-sync window (the newest
// 200 by arrival, on a first pull and after a UIDVALIDITY change), batches
// of 20 each committed with its cursor (see `pull_uids`), final
// cursor write (the highest UID seen, once a first window is stored). A batch the server refuses to FETCH is fetched message by
// message: the others are stored, and the cursor stops before a message
// that failed in fewer than `kFetchAttempts` rounds; one that failed that
// often is skipped (logged, and marked in `mail_fetch_failures`). With
// `bound`, every write happens under its fence and none once it is stale.
// The error is the failure with its causes, joined by ": ". A pull that
// stored mail is on the disk once `settling->durable()` answers (or the
// value is let go); a failed one is on the disk when it answers.
std::expected<Pulled, std::string> pull_inbox(const core::db::Db& db, const MailboxAccess& mailbox, bool presence_due,
                                              const Bound* bound = nullptr);

inline constexpr int kFetchAttempts = 3;

// Where a pull of a list of UIDs got to.
struct PulledUids {
    std::uint32_t last = 0;              // the cursor's last UID as committed
    std::optional<std::uint32_t> held;   // the first message to fetch again next round (the cursor stays below it)
    int created = 0;                     // new local rows
    std::unique_ptr<Checkpointer> settling;  // the commits' checkpointer, not finished yet
};

// The fetching and storing of `pull_inbox` for the UIDs chosen (ascending)
// on the opened INBOX of `session` (UIDVALIDITY `validity`): batches of 20,
// the next fetched and parsed while one is written, each written through
// `conn` in one IMMEDIATE transaction with the cursor (`cursors`, starting
// from `last`). Failures and the fence as for `pull_inbox`; the batches
// committed before a failure stay, on the disk when it answers. On success
// the last commits may not be on the disk yet: the caller's last write
// goes through `conn` before `settling->settle()` (or letting go of it).
std::expected<PulledUids, std::string> pull_uids(core::db::Conn& conn, mail::wire::imap::Session& session,
                                                std::string_view mailbox_id, std::uint32_t validity,
                                                const std::vector<std::uint32_t>& uids, Cursors& cursors,
                                                std::uint32_t last, const Bound* bound = nullptr);

// One sync of one mailbox for the account and space of `bound`: the pull,
// its report to the server, registration, the hourly presence check and
// search for moved mail, and the local status. Nothing is written once
// `bound` is stale. Never fails; every failure is logged and recorded on
// the mailbox.
void sync_mailbox(const core::state::AppState& state, const Bound& bound, const MailboxAccess& mailbox);

// Whether the presence check of a mailbox is due (never checked, or the
// last successful check is an hour old), and recording one.
bool presence_due(std::string_view mailbox_id);
void presence_checked(std::string_view mailbox_id);

// ---------------------------------------------------------------------------
// Steps of other features that the rounds call, in the rounds' order. An
// empty step is skipped. Errors are the texts to log. The sync steps get
// the round's binding and reach the server with its access only.

struct Steps {
    // Sync round.
    std::function<std::expected<int, std::string>(const core::state::AppState&, const Bound&,
                                                  const std::vector<std::string>& mailbox_ids)>
        follow_remote_deletions;
    // Pull of one mailbox.
    std::function<std::expected<std::pair<int, int>, std::string>(const core::state::AppState&, const Bound&,
                                                                  std::string_view mailbox_id, std::uint32_t uid_validity,
                                                                  const std::vector<std::uint32_t>& uids)>
        follow_mailbox_presence;
    std::function<std::expected<std::pair<int, int>, std::string>(const core::state::AppState&, const Bound&, const MailboxAccess&)>
        locate_missing;
    // First successful pull of a mailbox on this computer (analytics).
    std::function<void(std::string_view mailbox_id, int created, std::chrono::milliseconds took)> first_sync;
    // Processing round, in this order.
    std::function<bool(const core::state::AppState&, const std::vector<MailboxAccess>&)> screening;
    std::function<void(const core::state::AppState&, const std::vector<MailboxAccess>&)> attachments;
    std::function<void(const core::state::AppState&)> zul_reclassify;
    std::function<void(const core::state::AppState&)> mail_tidy;
    std::function<void(const core::state::AppState&, const std::vector<MailboxAccess>&)> work_jobs;
    std::function<void(const core::state::AppState&)> refresh_group_progress;
};

// The mailboxes the processing steps may use: not paused and with access
// that can be opened (settings readable, a password held), in list order.
// With `log_skips`, each one left out is logged "[SYNC] 跳过 …".
std::vector<MailboxAccess> usable(const std::vector<ServerMailbox>& list, bool log_skips);

// A copy of the installed steps.
Steps steps();
// Changes the installed steps (modules install theirs at start-up).
void install_steps(const std::function<void(Steps&)>& change);

// ---------------------------------------------------------------------------
// Rounds and loops.

// One sync round: purge expired trash, stop the watchers when signed out,
// bind the round to the account and space active now, refresh the mailbox
// list, reconcile the watchers, cancel the jobs of mailboxes that left the
// list, pull the usable mailboxes (each a job of its own, see sync_jobs),
// follow deletions made elsewhere, tell the page, wake the processing loop.
// Failures are logged; a round whose binding went stale stops.
void pull_all(const core::state::AppState& state);

// One processing round; true when screening reports more work waiting.
bool process_all(const core::state::AppState& state);

inline constexpr std::chrono::milliseconds kLoopInterval{180'000};

// How a loop runs: its interval and, for tests, when it ends (asked after
// every round; production loops never end).
struct LoopControl {
    std::chrono::milliseconds interval = kLoopInterval;
    std::function<bool()> stop;
};

// The body of both loops: runs `round` on the blocking pool and waits for
// it; a round that throws is logged as `failure_line` followed by what it
// threw; a round that answers true runs again at once, otherwise the loop
// waits for `wake` or `interval` counted from the end of the round.
void run_loop(core::rt::Signal& wake, const std::function<bool()>& round, std::string_view failure_line,
              const LoopControl& control = {});

// Starts the sync loop and the processing loop on threads of their own and
// returns at once.
void spawn(const core::state::AppState& state);

}  // namespace tidepost::mail::sync
