// How much mail of a tidy-up range is still only on the mail servers: every
// usable mailbox of the range is counted over IMAP on a thread of its own,
// the whole count waits at most 8 seconds, and complete results are kept in
// a process-wide cache for 300 seconds under a key of the database, the
// team, the date part of the range's start, the mailboxes and whether the
// oldest arrival was asked for.
//
// A mailbox is counted by one thread at a time, and each thread carries the
// mail side's overall deadline: a server that never answers holds one
// connection until that deadline, however often the page asks; while its
// count still runs the mailbox is reported as timed out.
#pragma once

#include "api/http.hpp"
#include "core/db.hpp"
#include "core/state.hpp"
#include "mail/mailbox.hpp"
#include "tidy/store.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tidepost::tidy::remote_count {

struct RemoteCount {
    std::uint64_t missing = 0;      // messages of the range on the servers, not stored here
    std::uint64_t unreachable = 0;  // mailboxes that failed or did not answer in time
    std::uint64_t timed_out = 0;    // mailboxes that did not answer in time
    std::optional<std::chrono::system_clock::time_point> earliest;

    // {"earliest": RFC 3339 or null, "missing", "timedOut", "unreachable"}.
    nlohmann::json to_value() const;
};

inline constexpr std::chrono::milliseconds kWait{8'000};
inline constexpr std::chrono::seconds kKeep{300};

// Counts the range's usable mailboxes (from the cache unless `force`);
// never fails: a mailbox that fails counts as unreachable. `wait` is how
// long the caller waits for the mailboxes' answers.
RemoteCount remote_count(const core::db::Db& db, const mail::MailboxCache* cache, std::string_view team_id,
                         const store::Range& range, bool with_earliest, bool force,
                         std::chrono::milliseconds wait = kWait);

// Drops the cached counts of the team in this database / of this database.
void forget_counts(const core::db::Db& db, std::string_view team_id);
void forget_counts_everywhere(const core::db::Db& db);

// GET /api/mail-tidy/remote-count (team managers).
api::http::Result remote_count_view(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::tidy::remote_count
