/*
 * Runs each mailbox's pull on a thread of its own and tracks it in one process-wide table.
 * `pull_each` registers a stop handle per mailbox, starts the threads and waits on a counter
 * shared with them. Each thread waits for a worker slot, pulls, then removes its entry and lowers
 * the counter. Cancelling only sets flags in the handles; the entry stays until the job ends.
 */
#include "mail/sync_jobs.hpp"

#include "core/logging.hpp"
#include "core/rt.hpp"
#include "mail/mailbox.hpp"
#include "mail/wire/imap_connection.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace tidepost::mail::sync {

namespace {

using Steady = std::chrono::steady_clock;
using Stop = mail::wire::imap::Stop;

struct Jobs {
    std::mutex mu;
    std::condition_variable cv;  // a job ended, a slot came free or a job was cancelled
    std::map<std::string, std::shared_ptr<Stop>, std::less<>> running;
    std::size_t connected = 0;  // jobs holding a worker slot
    JobLimits limits;
};

Jobs& jobs() {
    static auto* j = new Jobs();  // detached jobs may outlive every caller
    return *j;
}

// What one round waits for.
struct Round {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
};

void run_job(const MailboxAccess& mailbox, const std::function<void(const MailboxAccess&)>& pull,
             const std::shared_ptr<Stop>& stop) {
    auto& j = jobs();
    bool slot = false;
    {
        std::unique_lock lock(j.mu);
        // The deadline was set in `pull_each`, so time spent waiting for a slot counts against it.
        // A job that gets no slot by then ends without pulling.
        j.cv.wait_until(lock, stop->deadline, [&] { return stop->cancelled.load() || j.connected < j.limits.workers; });
        if (!stop->cancelled.load() && j.connected < j.limits.workers) {
            ++j.connected;
            slot = true;
        }
    }
    if (slot) {
        try {
            pull(mailbox);
        } catch (...) {
            // Swallowed here so that the slot, the table entry and the round's count are still
            // released afterwards.
            core::logging::write("[SYNC] 同步 {} 时异常中断，下一轮重试", mailbox.email);
        }
    }
    {
        std::lock_guard lock(j.mu);
        if (slot) --j.connected;
        // Compares the handle, so that a job removes only its own entry.
        if (auto it = j.running.find(mailbox.id); it != j.running.end() && it->second == stop) j.running.erase(it);
    }
    j.cv.notify_all();
}

void cancel_where(const std::function<bool(const std::string&)>& which) {
    auto& j = jobs();
    {
        std::lock_guard lock(j.mu);
        for (auto& [id, stop] : j.running)
            if (which(id)) stop->cancelled = true;
    }
    // Wakes cancelled jobs that are still waiting for a slot.
    j.cv.notify_all();
}

}  // namespace

JobLimits job_limits() {
    std::lock_guard lock(jobs().mu);
    return jobs().limits;
}

void set_job_limits(JobLimits limits) {
    std::lock_guard lock(jobs().mu);
    jobs().limits = limits;
}

void pull_each(const std::vector<MailboxAccess>& mailboxes, const std::function<void(const MailboxAccess&)>& pull) {
    auto& j = jobs();
    // Shared, because a job may still lower the count after this call has stopped waiting.
    auto round = std::make_shared<Round>();
    const auto limits = job_limits();
    std::set<std::string_view> seen;
    for (const auto& m : mailboxes) {
        if (!seen.insert(m.id).second) continue;
        auto stop = std::make_shared<Stop>();
        stop->deadline = Steady::now() + limits.deadline;
        {
            std::lock_guard lock(j.mu);
            if (j.running.contains(m.id)) {
                core::logging::write("[SYNC] {} 上一轮的同步还没结束，这一轮先跳过", m.email);
                continue;
            }
            // Registered before the thread starts, so a cancel already reaches the job and another
            // round sees the mailbox as busy.
            j.running.emplace(m.id, stop);
        }
        MailboxAccess mine = m;
        mine.stop = stop;
        {
            std::lock_guard lock(round->mu);
            // Counted before the thread starts; a fast job would otherwise take the unsigned count
            // below 0.
            ++round->left;
        }
        auto body = [mine = std::move(mine), pull, stop, round] {
            run_job(mine, pull, stop);
            {
                std::lock_guard lock(round->mu);
                --round->left;
            }
            round->cv.notify_all();
        };
        try {
            core::rt::spawn_named("sync-pull", body);
        } catch (...) {
            core::logging::write("[SYNC] 开同步线程失败：{}，下一轮重试", m.email);
            {
                std::lock_guard lock(j.mu);
                // No thread will run to undo the two steps above, and an entry left here would
                // keep the mailbox out of later rounds.
                j.running.erase(m.id);
            }
            std::lock_guard lock(round->mu);
            --round->left;
        }
    }
    std::unique_lock lock(round->mu);
    // With 5 jobs started and 2 unfinished when the wait ends, 2 is logged and those jobs run on.
    if (!round->cv.wait_for(lock, limits.round_wait, [&] { return round->left == 0; }))
        core::logging::write("[SYNC] 还有 {} 个邮箱没同步完，先做这一轮的其余步骤", round->left);
}

void cancel_job(std::string_view mailbox_id) {
    cancel_where([&](const std::string& id) { return id == mailbox_id; });
}

void cancel_jobs_except(const std::vector<std::string>& mailbox_ids) {
    cancel_where([&](const std::string& id) { return std::find(mailbox_ids.begin(), mailbox_ids.end(), id) == mailbox_ids.end(); });
}

void cancel_jobs() {
    cancel_where([](const std::string&) { return true; });
}

std::size_t running_jobs() {
    std::lock_guard lock(jobs().mu);
    return jobs().running.size();
}

bool wait_until_no_jobs(std::chrono::milliseconds limit) {
    auto& j = jobs();
    std::unique_lock lock(j.mu);
    return j.cv.wait_for(lock, limit, [&] { return j.running.empty(); });
}

}  // namespace tidepost::mail::sync
