// Fetching older INBOX mail of one mailbox (for the mail tidy-up): counting
// the messages of a window (arrived at or after an instant, or all) that are
// not stored here yet, and fetching them a few at a time, resumably, within
// a time budget. Messages go through the same store as the INBOX sync.
//
// The scanning and fetching logic reaches the mail server only through
// `Folder`; `Live` is the one implementation over a real IMAP connection.
// Nothing persists between calls: the caller keeps the cursor and the
// UIDVALIDITY of a round and passes them back for the next one.
#pragma once

#include "core/db.hpp"
#include "mail/wire/imap_mailbox.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tidepost::mail { struct MailboxAccess; }

namespace tidepost::mail::history {

using Instant = mail::wire::imap::Clock::time_point;
using UidSet = std::unordered_set<std::uint32_t>;

// One opened folder.
class Folder {
public:
    virtual ~Folder() = default;
    // UIDVALIDITY of the folder as opened (0 when the server sent none).
    virtual std::uint32_t uid_validity() const = 0;
    // UIDs ascending: all of them without `since`, else the answer of a date
    // search from that instant (one day wider than the instant).
    virtual mail::wire::imap::Result<std::vector<std::uint32_t>> uids(std::optional<Instant> since) = 0;
    // (UID, arrival time) for the UIDs the server reports a time for.
    virtual mail::wire::imap::Result<std::vector<std::pair<std::uint32_t, Instant>>> dates(const std::vector<std::uint32_t>& uids) = 0;
    virtual mail::wire::imap::Result<std::vector<mail::wire::imap::FetchedMessage>> fetch(const std::vector<std::uint32_t>& uids) = 0;
};

// A logged-in connection with its INBOX opened by SELECT. Dropping it sends
// LOGOUT (outcome ignored) and closes the connection.
class Live final : public Folder {
public:
    Live(mail::wire::imap::Session session, std::uint32_t uid_validity);
    ~Live() override;
    std::uint32_t uid_validity() const override { return uid_validity_; }
    mail::wire::imap::Result<std::vector<std::uint32_t>> uids(std::optional<Instant> since) override;
    mail::wire::imap::Result<std::vector<std::pair<std::uint32_t, Instant>>> dates(const std::vector<std::uint32_t>& uids) override;
    mail::wire::imap::Result<std::vector<mail::wire::imap::FetchedMessage>> fetch(const std::vector<std::uint32_t>& uids) override;

private:
    mail::wire::imap::Session session_;
    std::uint32_t uid_validity_;
};

struct Count {
    std::size_t n = 0;              // messages of the window not stored here
    std::optional<Instant> oldest;  // arrival of the lowest INBOX UID, when asked for and reported
};

struct Scan {
    std::vector<std::uint32_t> uids;  // to fetch, ascending, at most the limit
    std::uint32_t cursor = 0;         // looked at up to here
    bool done = false;                // reached the end of the candidates
};

struct Round {
    std::vector<std::uint32_t> stored;  // UIDs stored as new local rows, in fetch order
    std::size_t fetched = 0;            // UIDs asked for in the processed batches
    std::size_t added = 0;              // new local rows (the length of `stored`)
    std::uint32_t uid_validity = 0;     // the INBOX's UIDVALIDITY during the round
    std::uint32_t cursor = 0;           // where the next round goes on
    bool done = false;                  // nothing of the window is left to fetch
};

// Called inside each batch's transaction, after its messages are stored and
// before the commit, with the INBOX's UIDVALIDITY, the UIDs the batch took
// and those it stored as new rows; the caller records what the batch did in
// the same commit. A failure rolls the batch back and ends the round.
using BatchHook = std::function<core::db::Result<void>(core::db::Conn&, std::uint32_t uid_validity,
                                                        const std::vector<std::uint32_t>& taken,
                                                        const std::vector<std::uint32_t>& stored)>;

inline constexpr std::size_t kRoundLimit = 100;
inline constexpr std::size_t kBatch = 20;
inline constexpr std::size_t kChunk = 500;

// Connects the mailbox and opens its INBOX (read-write, fetching with BODY.PEEK).
mail::wire::imap::Result<std::unique_ptr<Folder>> open(const MailboxAccess& mailbox);

// The UIDs stored here for the mailbox's INBOX under that UIDVALIDITY.
core::db::Result<UidSet> local_uids(const core::db::Db& db, std::string_view mailbox_id, std::uint32_t uid_validity);

// The UIDs above `start` not in `local`, within the window, at most `limit`
// of them (no limit when absent).
mail::wire::imap::Result<Scan> scan_in(Folder& folder, const UidSet& local, std::optional<Instant> window, std::uint32_t start,
                           std::optional<std::size_t> limit);

// Counts the window's messages not stored here, optionally with the arrival
// time of the oldest INBOX message.
mail::wire::imap::Result<Count> count(const core::db::Db& db, const MailboxAccess& mailbox, std::optional<Instant> window,
                          bool find_oldest);
mail::wire::imap::Result<Count> count_in(const core::db::Db& db, std::string_view mailbox_id, Folder& folder,
                             std::optional<Instant> window, bool find_oldest);

// One round: at most 100 messages in batches of 20, each batch stored in one
// IMMEDIATE transaction, stopping when `budget` (counted from the call,
// connecting included) is spent. A fetch failure after a stored batch ends
// the round early (logged "[TIDY]"); on the first batch it is the error.
mail::wire::imap::Result<Round> fetch_round(const core::db::Db& db, const MailboxAccess& mailbox, std::optional<Instant> window,
                                std::uint32_t start, std::optional<std::uint32_t> expected_uid_validity,
                                std::chrono::milliseconds budget, const BatchHook& hook = {});
// The same on an opened folder; `began` is when the budget started.
mail::wire::imap::Result<Round> fetch_round_in(const core::db::Db& db, std::string_view mailbox_id, Folder& folder,
                                   std::optional<Instant> window, std::uint32_t start,
                                   std::optional<std::uint32_t> expected_uid_validity,
                                   std::chrono::milliseconds budget, std::chrono::steady_clock::time_point began,
                                   const BatchHook& hook = {});

}  // namespace tidepost::mail::history
