// The tidy-up's fetch and wait phases: one fetch round of one mailbox per
// page, bringing older INBOX mail into the local store, remembering it in
// the job's ledger in the round's own transactions and registering it on
// the server with the job's status; then, when the job will analyze or
// group, one check per page of how much of that mail AI screening still
// has to see. Either phase's end computes the job's total again.
#pragma once

#include "tidy/runner.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::tidy::fetch {

inline constexpr std::int64_t kWaitWindow = 600;
inline constexpr int kIdleRounds = 3;
inline constexpr std::size_t kChunk = 100;

inline constexpr std::string_view kQuotaNote = "AI 额度用完，刚同步到本地的邮件没分析完。补充额度后点继续，或取消整理";

// Where the fetch goes on: a mailbox of the job's list with a UID and the
// UIDVALIDITY that UID belongs to; none when no mailbox is left.
struct Position {
    std::size_t mailbox = 0;  // index into the list
    std::uint32_t uid = 0;
    std::optional<std::uint32_t> uid_validity;
};
// Reads the cursor "{mailbox id}:{uid}:{uidvalidity}" against the job's
// mailbox ids (sorted): none, no colon or a bad UID starts at the first
// mailbox; a mailbox that left the list gives the next one from its start.
std::optional<Position> read_cursor(const std::optional<std::string>& cursor, const std::vector<std::string>& mailbox_ids);

// Whether the job stored any fetched mail.
bool fetched_any(const store::Job& job);

// The wait page's note for a stalled count.
std::string stalled_note(std::int64_t count);

runner::PageResult fetch_page(runner::Ctx& ctx, store::Job& job);
runner::PageResult wait_page(runner::Ctx& ctx, store::Job& job);

// The processing status fetched mail of the job is registered with.
std::string_view fetched_status(const store::Job& job);

}  // namespace tidepost::tidy::fetch
