// Finding messages that the server knows but this computer has no copy of:
// first at their recorded INBOX position when it still holds, otherwise in
// the mailbox's other folders by Message-ID, searching first the folders
// where earlier finds happened. A found message is stored under the id the
// server already uses. `locate` looks for a batch of one mailbox, `backfill`
// for one message.
#pragma once

#include "core/db.hpp"
#include "mail/wire/imap_mailbox.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::mail { struct MailboxAccess; }

namespace tidepost::mail::sync {

// One message to find, from the server's row (views of the caller's texts).
struct Wanted {
    std::string_view id;                   // the server id the local row must get
    std::string_view provider_message_id;  // "{uidValidity}:{uid}" as registered
    std::string_view rfc_message_id;
    std::string_view mail_id;              // may be empty
    std::string_view subject;              // as registered
    std::string_view sender_address;       // as registered
    bool gone_from_inbox = false;          // known to have left the INBOX: `backfill` skips its position
};

// (UIDVALIDITY, UID) of a provider message id: two unsigned 32-bit decimal
// numbers (each with an optional leading "+") joined at the first ":".
std::optional<std::pair<std::uint32_t, std::uint32_t>> inbox_number(std::string_view provider_message_id);

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text);

// Per mailbox, the folders where messages were found lately: at most 5, the
// most recent first. Lives until the program ends; one lock, held only to
// copy a list out or update one.
struct FoundIn {
    std::mutex mu;
    std::map<std::string, std::vector<std::string>, std::less<>> by_mailbox;
};
FoundIn& found_in();
std::vector<std::string> found_in_list(std::string_view mailbox_id);
void remember_found_in(std::string_view mailbox_id, std::string_view folder);

// One message found by a search.
struct Hit {
    std::string folder;
    std::size_t index = 0;  // of the wanted entry it satisfies
    mail::wire::imap::FetchedMessage message;
};

// Searches the session's folders for the entries that have a Message-ID.
// A folder that cannot be opened or searched is skipped (logged); a failed
// listing or fetch is the error.
mail::wire::imap::Result<std::vector<Hit>> search_elsewhere(mail::wire::imap::Session& session, std::string_view mailbox_id,
                                                const std::vector<Wanted>& wanted);

// Stores a found message at the entry's INBOX numbers under the entry's id;
// whether a local row with that id now exists (false without INBOX numbers,
// or when another local row already holds that position).
core::db::Result<bool> store_found(const core::db::Db& db, std::string_view mailbox_id, const Wanted& wanted,
                             const mail::wire::imap::FetchedMessage& message);

// Searches the mailbox for the entries and stores what it finds: one flag
// per entry, in order, true when that message is now stored under its id.
mail::wire::imap::Result<std::vector<bool>> locate(const core::db::Db& db, const MailboxAccess& mailbox,
                                       const std::vector<Wanted>& wanted);

// Where `backfill` found its message: absent folder means the INBOX at its
// recorded UID.
struct Found {
    std::optional<std::string> folder;
};

// Fetches one message again: at its INBOX position unless it is known to
// have left (and the UIDVALIDITY still matches), else by Message-ID in the
// other folders; stores it under its id. None when not found or not stored.
mail::wire::imap::Result<std::optional<Found>> backfill(const core::db::Db& db, const MailboxAccess& mailbox, const Wanted& wanted);

}  // namespace tidepost::mail::sync
