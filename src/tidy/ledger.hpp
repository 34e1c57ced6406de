// The per-job outcome ledger of the mail tidy-up (`mail_tidy_ledger`): what
// a job did to each e-mail, one row per job, step and e-mail. A step marks
// an e-mail "intended" (with what it is about to send) before an outside
// effect and writes the outcome after it, in the same transaction as the
// job's progress; so a job cut off at any instant resumes knowing which
// e-mails are done (never counted again) and which effect may have been in
// flight (sent again with the same content). The ledger also holds the
// mail a job fetched (step "fetch", outcome "stored", "registered" or
// "screened") and a retry job's work list (step "retry", "todo" or "done").
// Lists of a job's ids are read from here a chunk at a time; none is kept.
#pragma once

#include "core/db.hpp"
#include "tidy/store.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::tidy::ledger {

inline constexpr std::string_view kIntended = "intended";
inline constexpr std::string_view kFailedOutcome = "failed";
// Steps of the ledger besides the job's own steps.
inline constexpr std::string_view kFetchStep = "fetch";
inline constexpr std::string_view kRetryStep = "retry";
inline constexpr std::string_view kFinishStep = "finish";
// Fetched mail: stored here, registered on the server, seen screened.
inline constexpr std::string_view kStored = "stored";
inline constexpr std::string_view kRegistered = "registered";
inline constexpr std::string_view kScreened = "screened";
// A retry job's work list.
inline constexpr std::string_view kTodo = "todo";
inline constexpr std::string_view kDoneOutcome = "done";

inline constexpr std::size_t kListed = 2000;

struct Entry {
    std::string step;
    std::string email_id;
    std::string outcome;
    std::optional<std::string> detail;
};

struct Mark {
    std::string outcome;
    std::optional<std::string> detail;
};

// Upserts the entries, then (when given) writes the job's phase, cursor,
// processed, total and counters while it is running or paused, with its
// failed ids read back from the ledger when an entry failed; one IMMEDIATE
// transaction, so an e-mail's outcome and the counters that count it land
// together or not at all.
core::db::Result<void> commit(core::db::Conn& conn, std::string_view job_id, const std::vector<Entry>& entries,
                              store::Job* progress);
// The same within the caller's transaction.
core::db::Result<void> write(core::db::Conn& conn, std::string_view job_id, const std::vector<Entry>& entries,
                             store::Job* progress);

// The marks of these e-mails for a step (absent: none yet).
core::db::Result<std::map<std::string, Mark, std::less<>>> marks(core::db::Conn& conn, std::string_view job_id,
                                                                 std::string_view step,
                                                                 const std::vector<std::string>& email_ids);

// E-mail ids of a step with one of the outcomes (all outcomes when empty),
// greater than `after` in text order, ascending, at most `limit`.
core::db::Result<std::vector<std::string>> ids_after(core::db::Conn& conn, std::string_view job_id,
                                                     std::string_view step, const std::vector<std::string>& outcomes,
                                                     std::string_view after, std::size_t limit);
// The same in the order they were first written.
core::db::Result<std::vector<Entry>> first_written(core::db::Conn& conn, std::string_view job_id, std::string_view step,
                                                   std::string_view outcome, std::size_t limit);
// Whether the job has a row of the step.
core::db::Result<bool> any(core::db::Conn& conn, std::string_view job_id, std::string_view step);

// The first 2,000 distinct e-mails that failed a step, in failure order.
core::db::Result<std::vector<std::string>> failed_ids(core::db::Conn& conn, std::string_view job_id);
// The first 2,000 e-mails whose labels the job changed.
core::db::Result<std::vector<std::string>> changed_ids(core::db::Conn& conn, std::string_view job_id);

// Fetched mail of the job not yet registered on the server: (mailbox id,
// UIDVALIDITY, UID) of each local row, any job when `job_id` is empty.
struct Unregistered {
    std::string job_id;
    std::string mailbox_id;
    std::uint32_t uid_validity = 0;
    std::vector<std::uint32_t> uids;
};
core::db::Result<std::vector<Unregistered>> unregistered(core::db::Conn& conn);
// Marks the job's fetched rows that are registered now as "registered".
core::db::Result<void> settle_registered(core::db::Conn& conn, std::string_view job_id);

}  // namespace tidepost::tidy::ledger
