// What the program does with an IMAP mailbox over a logged-in session:
// verify a mailbox's settings, open the INBOX read-write (SELECT, so servers
// that keep their UID numbering only for such sessions keep it) and other
// folders read-only (EXAMINE), search UIDs (new ones, since a date, the
// newest by arrival, by Message-ID), fetch messages with BODY.PEEK, list the
// folders in the order they are searched, and read and write IMAP dates.
// Nothing here sets a flag on the server.
#pragma once

#include "mail/wire/imap_command.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::mail::wire::imap {

using Clock = std::chrono::system_clock;

// One message fetched from a folder.
struct FetchedMessage {
    std::uint32_t uid = 0;
    std::string raw;                            // the whole message (BODY[])
    std::optional<Clock::time_point> internal_date;  // INTERNALDATE in UTC
    bool seen = false;                          // FLAGS held \Seen
};

// Connect, EXAMINE "INBOX", LOGOUT. The login name the server accepted.
Result<std::string> verify(const ImapConfig& config);

// EXAMINE a folder: its UIDVALIDITY. Error "打不开文件夹 {folder}".
Result<std::uint32_t> open_folder(Session& s, std::string_view folder);

// SELECT the INBOX, for the sync, the history fetch and the watcher: its
// UIDVALIDITY. Bodies are still fetched with BODY.PEEK, so no flag changes.
Result<std::uint32_t> select_inbox(Session& s);

// Every UID of the open folder, ascending.
Result<std::vector<std::uint32_t>> all_uids(Session& s);

// With `last` > 0: the UIDs above `last`, ascending. With `last` 0: the
// `limit` highest UIDs of the folder, ascending.
Result<std::vector<std::uint32_t>> new_uids(Session& s, std::uint32_t last, std::size_t limit);

// The UIDs greater than `last`, in the order passed.
std::vector<std::uint32_t> newer_than(const std::vector<std::uint32_t>& uids, std::uint32_t last);

// UIDs of messages since the day before `instant` (UTC), ascending.
Result<std::vector<std::uint32_t>> uids_since(Session& s, Clock::time_point instant);

// The `limit` newest messages of the open folder by arrival (INTERNALDATE,
// the higher UID first among equals), ascending by UID, out of `all` (every
// UID of the folder). A renumbered folder may give its newest message a
// low UID, so the highest UIDs are not the newest mail. Searches SINCE a
// week, a month, half a year, two years before `now` until the window is
// full and reads the arrival times of what it found.
Result<std::vector<std::uint32_t>> newest_uids(Session& s, const std::vector<std::uint32_t>& all, std::size_t limit,
                                               Clock::time_point now);

// One UID FETCH (UID FLAGS INTERNALDATE BODY.PEEK[]); items lacking a UID
// or a body are skipped; an empty list sends nothing.
Result<std::vector<FetchedMessage>> fetch_messages(Session& s, const std::vector<std::uint32_t>& uids);

// `fetch_messages` in two steps, so that the next UID FETCH can be on its
// way while an answer is read: `send_fetch` sends the command (FETCH data
// naming one of these UIDs that arrives while an earlier command's answer
// is read is kept for this one), `fetch_answer` reads its answer.
struct SentFetch {
    std::vector<std::uint32_t> uids;
    std::string tag;
};
Result<SentFetch> send_fetch(Session& s, const std::vector<std::uint32_t>& uids);
Result<std::vector<FetchedMessage>> fetch_answer(Session& s, const SentFetch& sent);

// (UID, INTERNALDATE) pairs, 500 UIDs per command, in arrival order.
Result<std::vector<std::pair<std::uint32_t, Clock::time_point>>> internal_dates(Session& s, const std::vector<std::uint32_t>& uids);

// The folders in which moved messages are searched, in search order.
Result<std::vector<std::string>> search_folders(Session& s);

// INBOX first, then the preferred names in their order, then the rest.
std::vector<std::string> prefer_folders(const std::vector<std::string>& folders, const std::vector<std::string>& preferred);

// UIDs of the open folder's messages whose Message-ID is one of `ids`,
// searched 10 ids per command; ascending, without duplicates.
Result<std::vector<std::uint32_t>> uids_by_message_ids(Session& s, const std::vector<std::string>& ids);

// A folder from a LIST response: \Noselect kept as "\Noselect", \Noinferiors,
// \Marked and \Unmarked as empty texts, every other attribute as sent.
ListedFolder listed(const Response& list_response);

// Drops \Noselect and \NonExistent folders, ranks the rest, adds INBOX when
// missing, keeps ranks 0..3 when an all-mail folder exists, and gives the
// names sorted by rank (server order among equals).
std::vector<std::string> order_folders(const std::vector<ListedFolder>& folders);

// The UID SEARCH criteria for one chunk of Message-IDs (right-nested OR of
// HEADER Message-ID keys); none when no id survives trimming.
std::optional<Command> message_ids_query(const std::vector<std::string>& ids);

// "dd-Mon-yyyy" of a UTC instant, with English month names.
std::string imap_date(Clock::time_point t);

// An INTERNALDATE text ("17-Jul-1996 02:44:25 -0700") as a UTC instant.
std::optional<Clock::time_point> parse_internal_date(std::string_view text);

}  // namespace tidepost::mail::wire::imap
