/*
 * Starts one named thread per mailbox and adds up the outcomes they push into a shared inbox,
 * until every started thread has answered or the caller's wait ends. The threads own the inbox
 * together with the request, so one that answers late still has somewhere to write. Finished
 * totals and the claims on mailboxes being counted live in one process-wide cache under its own
 * mutex. That mutex and an inbox's mutex are never held at the same time here, so they need no
 * lock order.
 */
#include "tidy/remote_count.hpp"

#include "core/logging.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"
#include "mail/history.hpp"
#include "mail/sync_jobs.hpp"
#include "tidy/scope.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tidepost::tidy::remote_count {

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = mail::wire::imap::Result<mail::history::Count>;

struct Cache {
    std::mutex mu;
    // The key starts with the database and then the team, so that forget_prefix can drop a team's
    // or a whole database's entries by the start of the key.
    std::map<std::string, std::pair<Clock::time_point, RemoteCount>, std::less<>> entries;
    // Mailboxes ("{database}|{mailbox id}") whose count is still under way.
    std::set<std::string, std::less<>> counting;
};

Cache& cache() {
    static Cache c;
    return c;
}

// Outcomes of one request's counting threads; the threads may outlive it.
struct Inbox {
    // Guards outcomes, which only grows; the reader can therefore keep its place as a plain index.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Outcome> outcomes;
};

std::string db_text(const core::db::Db& db) { return db.path().string(); }

// Walks the whole map under the lock; erase returns the next iterator, so the loop must not step
// on again after it.
void forget_prefix(const std::string& prefix) {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    for (auto it = c.entries.begin(); it != c.entries.end();)
        it = it->first.starts_with(prefix) ? c.entries.erase(it) : std::next(it);
}

// The body of one counting thread: counts the mailbox and hands the outcome
// to the waiting request (dropped when it stopped waiting).
void count_mailboxes(core::db::Db db, mail::MailboxAccess mailbox, std::optional<mail::history::Instant> since,
                     bool with_earliest, std::shared_ptr<Inbox> inbox, std::string counting_key) {
    // Gives the claim on the mailbox back even when the count throws. Clearing the key makes now()
    // harmless the second time, when the destructor calls it after the explicit release.
    struct Release {
        std::string key;
        void now() {
            if (key.empty()) return;
            auto& c = cache();
            std::lock_guard lock(c.mu);
            c.counting.erase(key);
            key.clear();
        }
        ~Release() { now(); }
    } release{std::move(counting_key)};
    auto outcome = mail::history::count(db, mailbox, since, with_earliest);
    // The mailbox is free before the request hears of it, so the request's
    // next count never finds it still taken.
    release.now();
    std::lock_guard lock(inbox->mu);
    inbox->outcomes.push_back(std::move(outcome));
    inbox->cv.notify_all();
}

}  // namespace

nlohmann::json RemoteCount::to_value() const {
    return nlohmann::json{{"earliest", earliest ? nlohmann::json(core::util::iso_millis(*earliest)) : nlohmann::json(nullptr)},
                          {"missing", missing},
                          {"timedOut", timed_out},
                          {"unreachable", unreachable}};
}

RemoteCount remote_count(const core::db::Db& db, const mail::MailboxCache* mailbox_cache, std::string_view team_id,
                         const store::Range& range, bool with_earliest, bool force, std::chrono::milliseconds wait) {
    auto mailboxes = scope::fetch_mailboxes(mailbox_cache, range);
    std::string ids;
    for (const auto& m : mailboxes) ids += (ids.empty() ? "" : ",") + m.id;
    // Only the first ten characters of the start go into the key, so 2024-05-01T08:00:00Z and
    // 2024-05-01T20:00:00Z share one entry.
    const std::string key = fmt::format("{}|{}|{}|{}|{}", db_text(db), team_id,
                                        range.since ? range.since->substr(0, 10) : std::string(), ids,
                                        with_earliest ? "true" : "false");
    auto& c = cache();
    // Forcing skips only the lookup; a complete fresh result still replaces the entry further
    // down.
    if (!force) {
        std::lock_guard lock(c.mu);
        if (auto it = c.entries.find(key); it != c.entries.end() && Clock::now() - it->second.first < kKeep)
            return it->second.second;
    }

    std::optional<mail::history::Instant> since;
    if (range.since) since = core::util::parse_rfc3339(*range.since);

    auto inbox = std::make_shared<Inbox>();
    std::size_t started = 0;
    RemoteCount result;
    // One point in time shared by all threads of this request. It limits the IMAP work itself and
    // is separate from how long the caller waits.
    const auto overall = Clock::now() + mail::sync::job_limits().deadline;
    for (auto& m : mailboxes) {
        std::string counting_key = db_text(db) + "|" + m.id;
        {
            std::lock_guard lock(c.mu);
            // Still counted by an earlier request: this one does not wait for it.
            if (!c.counting.insert(counting_key).second) {
                ++result.timed_out;
                continue;
            }
        }
        auto stop = std::make_shared<mail::wire::imap::Stop>();
        stop->deadline = overall;
        m.stop = stop;
        try {
            core::rt::spawn_named("tidy-count", [db, m, since, with_earliest, inbox, counting_key] {
                count_mailboxes(db, m, since, with_earliest, inbox, counting_key);
            });
        } catch (...) {
            // No thread exists to give this claim back, and left in place it would make every
            // later request report the mailbox as timed out.
            std::lock_guard lock(c.mu);
            c.counting.erase(counting_key);
            throw;
        }
        ++started;
    }

    // An absolute deadline, so each answer that wakes the loop uses up the same wait instead of
    // starting a new one.
    const auto deadline = Clock::now() + wait;
    std::size_t taken = 0;
    std::unique_lock lock(inbox->mu);
    while (taken < started) {
        if (inbox->outcomes.size() <= taken &&
            !inbox->cv.wait_until(lock, deadline, [&] { return inbox->outcomes.size() > taken; }))
            break;
        for (; taken < inbox->outcomes.size(); ++taken) {
            const auto& outcome = inbox->outcomes[taken];
            // A failure is an answer too: it is taken and counted as unreachable, but not as timed
            // out.
            if (!outcome) {
                core::logging::write("[TIDY] 查邮箱里还有多少封没收取失败：{}", outcome.error().full());
                ++result.unreachable;
                continue;
            }
            result.missing += outcome->n;
            if (outcome->oldest && (!result.earliest || *outcome->oldest < *result.earliest))
                result.earliest = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*outcome->oldest);
        }
    }
    lock.unlock();
    // With four mailboxes, one claimed by an earlier request and two of the three started ones
    // answering, timed_out is 1 + (3 - 2) = 2. If one of those answers was a failure, unreachable
    // becomes 1 + 2 = 3.
    result.timed_out += started - taken;
    result.unreachable += result.timed_out;
    // A result with silent mailboxes is too low, so it is not kept and the next request counts
    // again.
    if (result.timed_out == 0) {
        std::lock_guard cache_lock(c.mu);
        c.entries.insert_or_assign(key, std::make_pair(Clock::now(), result));
    }
    return result;
}

void forget_counts(const core::db::Db& db, std::string_view team_id) {
    // The closing bar ends the team id; without it, forgetting team t1 would also drop the entries
    // of t12.
    forget_prefix(fmt::format("{}|{}|", db_text(db), team_id));
}

void forget_counts_everywhere(const core::db::Db& db) { forget_prefix(db_text(db) + "|"); }

api::http::Result remote_count_view(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = scope::manager(state);
    if (!remote) return std::unexpected(remote.error());
    auto body = scope::query_body(req);
    // Removed before the range is read, so this filter has no influence on the count.
    body.erase("untaggedOnly");
    auto range = scope::read_range(body);
    if (!range) return std::unexpected(range.error());
    // The oldest arrival is asked for only when the range has no start of its own.
    auto count = remote_count(state.db, state.mailboxes.get(), remote->scope.team_id, *range, !range->since, false);
    return api::http::Resp::json(count.to_value());
}

}  // namespace tidepost::tidy::remote_count
