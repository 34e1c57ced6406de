// The per-mailbox jobs of the sync rounds. Each mailbox's pull runs as a
// job of its own with an overall deadline and a cancel switch (handed to
// its IMAP connections through the mailbox access), at most a few at a
// time. A round waits for its jobs only so long; a job still running then
// goes on alone until it ends or its deadline passes, and the next rounds
// leave that mailbox out instead of waiting for it, so one slow or hostile
// server never holds back the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::mail { struct MailboxAccess; }

namespace tidepost::mail::sync {

struct JobLimits {
    std::chrono::milliseconds deadline{600'000};    // one mailbox's whole pull
    std::chrono::milliseconds round_wait{120'000};  // how long a round waits for its jobs
    std::size_t workers = 4;                        // jobs connected at the same time
};
JobLimits job_limits();
void set_job_limits(JobLimits limits);

// Starts a job running `pull` for every listed mailbox that has none
// running (a mailbox listed twice gets one), each with its own stop handle
// in the access it is given, and waits until they have ended or the round's
// wait is over. `pull` is copied into the jobs, so it must own or outlive
// what it refers to. An exception inside one job is logged with the
// mailbox's address and ends that job only.
void pull_each(const std::vector<MailboxAccess>& mailboxes, const std::function<void(const MailboxAccess&)>& pull);

// Cancels the running job of one mailbox (it was removed), of every mailbox
// but the listed ones (they left the list), or of all (a reset).
void cancel_job(std::string_view mailbox_id);
void cancel_jobs_except(const std::vector<std::string>& mailbox_ids);
void cancel_jobs();

// Jobs not yet ended, and a wait (at most `limit`) until none is left.
std::size_t running_jobs();
bool wait_until_no_jobs(std::chrono::milliseconds limit);

}  // namespace tidepost::mail::sync
