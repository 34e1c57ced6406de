// Messages of an INBOX that the server will not hand over (FETCH answered
// NO or BAD): how many sync rounds failed on each, and the mark left on one
// the sync gave up on and went past, so the mail after it is not held back
// for ever. The inbox shows the marks: rows of `mail_fetch_failures` with
// `skipped_at` set, per mailbox.
#pragma once

#include "core/db.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::mail::sync {

// Counts one more failed round for the message, within the caller's
// transaction; sets `skipped_at` when the count reaches `attempts`. The
// count after this failure.
core::db::Result<int> record_fetch_failure(core::db::Conn& conn, std::string_view mailbox_id, std::uint32_t uid_validity,
                                           std::uint32_t uid, std::string_view error, int attempts);

// One message the sync went past.
struct Skipped {
    std::uint32_t uid_validity = 0;
    std::uint32_t uid = 0;
    int failures = 0;
    std::string last_error;
    std::string skipped_at;
};

// The mailbox's skipped messages, newest mark first.
core::db::Result<std::vector<Skipped>> skipped_messages(core::db::Conn& conn, std::string_view mailbox_id);

}  // namespace tidepost::mail::sync
