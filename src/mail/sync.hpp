// Bringing incoming mail into the local database. So far the store step:
// one message fetched from a mailbox's INBOX becomes one `email_messages`
// row with one `email_attachments` row per attachment, keyed by its INBOX
// position (mailbox, UIDVALIDITY, UID). The sync and processing loops, the
// folder cursor and the search for moved messages belong here as well.
//
// Storing happens in two steps so that the database write lock is never held
// while a message is parsed: `prepare` parses and derives everything (no
// database), then `store_message` writes inside the caller's transaction.
#pragma once

#include "db.hpp"
#include "mail/parse.hpp"
#include "state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::mail::imap {
struct FetchedMessage;
}

namespace tidepost::mail::sync {

// A fetched message made ready for storing. Refers to the message it was
// made from, which must outlive it.
struct Prepared {
    const imap::FetchedMessage* message = nullptr;
    std::optional<parse::ParsedEmail> parsed;  // absent: the message could not be parsed
    std::string mail_id;
    std::string received_at;                   // INTERNALDATE, else Date, else now (RFC 3339, ms)
    std::string sender_address;                // "" without a sender
    std::optional<std::string> sender_name;    // absent when missing or empty
    std::string preview;
};

// Parses `message` and works out its mail id, times, sender and preview.
// Touches no database; run it before the write transaction begins.
Prepared prepare(const imap::FetchedMessage& message);

// The id of a stored copy of the same message under an older UIDVALIDITY of
// `folder` (same mail id, subject and sender address; newest first), unless
// a row already sits at the new (UIDVALIDITY, UID). Nothing when there is none.
db::Result<std::optional<std::string>> relink(db::Conn& conn, std::string_view mailbox_id, std::string_view folder,
                                              std::string_view mail_id, std::uint32_t uid_validity,
                                              std::string_view subject, std::string_view sender_address,
                                              std::uint32_t uid);

// Stores a prepared INBOX message of `mailbox_id` through `conn`, within the
// caller's transaction (begun IMMEDIATE; nothing is committed here).
// With `explicit_id` the row takes that id and counts as registered, and no
// relink is tried; otherwise an older copy found by `relink` is moved to the
// new UIDVALIDITY and UID (and marked unregistered) instead of inserting.
// True when a new row was inserted; false when the message could not be
// parsed (logged, nothing written), was relinked, or is already stored.
db::Result<bool> store_message(db::Conn& conn, std::string_view mailbox_id, std::uint32_t uid_validity,
                               const Prepared& message, std::optional<std::string_view> explicit_id = {});

// Starts the sync loop and the processing loop, each with its own copy of
// the state, and returns at once. (The loops come with the sync work; until
// then nothing is started.)
void spawn(state::AppState s);

}  // namespace tidepost::mail::sync
