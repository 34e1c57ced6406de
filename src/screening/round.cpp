/*
 * Takes pending mail through to a written outcome. run asks intake for the due jobs, loads the
 * shared round context only when there are some, and lets a few threads call run_job on them. A
 * job's status and started_at on the server say whether a lease still holds, and run_job tests
 * both again in every outcome it writes to the job row. The threads share the job list, a stop
 * flag and two counters. A job that was lost or failed comes back as false; an error means that
 * the whole round should stop.
 */
#include "screening/round.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "screening/queue.hpp"
#include "screening/screen.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace tidepost::screening::round {

namespace {

using nlohmann::json;
using server::serverdb::Query;

constexpr std::string_view kJobs = "email_ai_jobs";
// due_jobs decides from these columns; id and attempts travel on in the Job, because the lease and
// the outcome writes need them.
constexpr std::string_view kJobSelect = "id,email_message_id,status,attempts,available_at,started_at";

// Empty for a missing value as well as an unparsable one. due_jobs reads that differently per
// column: no available_at means due now, no started_at means the job is skipped.
std::optional<std::chrono::system_clock::time_point> time_of(const json& row, const char* name) {
    if (const auto* t = api::http::text_member(row, name)) return core::util::parse_rfc3339(*t);
    return std::nullopt;
}

std::expected<std::vector<json>, api::http::ApiError> queue_rows(const account::remote::Remote& remote,
                                                                 const std::vector<std::string>& ids) {
    Query q;
    // The limit equals the most ids intake passes in, which is enough for one row per e-mail.
    q.param("select", kJobSelect).param("limit", std::uint64_t{kPendingRead});
    return remote.rows_in(kJobs, "email_message_id", ids, q);
}

// The outcome PATCHes touch the row only while this lease still holds it:
// a requeue or a take-over made meanwhile is not overwritten.
Query held(const Job& job, std::string_view leased_at) {
    Query q;
    // started_at doubles as the lease's token, so leased_at must be the very text run_job wrote. A
    // later lease writes its own time, after which this filter matches nothing and the update
    // comes back empty.
    q.filter("id", "eq", job.id).filter("status", "eq", "processing").filter("started_at", "eq", leased_at);
    return q;
}

// The screening's save marked the e-mail "completed", but the job is no
// longer this lease's. When a requeue put it back to "pending" meanwhile,
// the e-mail must read "pending" again, or no round would ever pick the job
// up (rounds read pending mail only). A job another desktop holds now is
// that desktop's to finish. Answers false: this lease completed nothing.
std::expected<bool, api::http::ApiError> rescreen_requeued(const account::remote::Remote& remote, const Job& job) {
    Query q;
    q.param("select", "status").filter("id", "eq", job.id);
    auto row = remote.row(kJobs, q);
    if (!row) return std::unexpected(std::move(row.error()));
    // A job row that has vanished ends here too, like one in any status but "pending".
    if (!*row || api::http::member_or_null(**row, "status") != "pending") return false;
    Query mail;
    // Only an e-mail that still reads "completed" is put back; a status written since then stays.
    mail.filter("id", "eq", job.email_message_id).filter("processing_status", "eq", "completed").param("select", "id");
    if (auto r = remote.update("email_messages", mail, json{{"processing_status", "pending"}}); !r)
        return std::unexpected(std::move(r.error()));
    core::logging::write("[AI] 邮件 {} 初筛期间被要求重新初筛，放回待初筛", job.email_message_id);
    return false;
}

}  // namespace

std::vector<Job> due_jobs(const std::vector<std::string>& email_ids, const std::vector<json>& rows,
                          std::chrono::system_clock::time_point now) {
    // At 12:00:00 a pending job is due if available by 12:00:30, and a lease has run out if it
    // started before 11:50:00.
    const auto pending_limit = now + kDueAhead;
    const auto lease_limit = now - kLease;
    std::vector<Job> out;
    for (const auto& id : email_ids) {
        auto row = std::find_if(rows.begin(), rows.end(), [&](const json& r) {
            const auto* e = api::http::text_member(r, "email_message_id");
            return e && *e == id;
        });
        // E-mails without a queue row give no job, such as those intake has just marked "ignored".
        if (row == rows.end()) continue;
        const auto& status = api::http::member_or_null(*row, "status");
        Job job{id, core::util::json_int64(api::http::member_or_null(*row, "id")).value_or(0),
                core::util::json_int64(api::http::member_or_null(*row, "attempts")).value_or(0), false};
        if (status == "pending") {
            auto available = time_of(*row, "available_at");
            if (!available || *available <= pending_limit) out.push_back(job);
        } else if (status == "processing") {
            auto started = time_of(*row, "started_at");
            if (!started) {
                core::logging::write("[AI] 初筛任务 {}（邮件 {}）在处理中却没有开始时间，跳过", job.id, id);
                continue;
            }
            // Strictly earlier: a lease exactly 600 s old still holds. The flag tells run_job to
            // lease from "processing" instead of "pending".
            if (*started < lease_limit) {
                job.lease_expired = true;
                out.push_back(job);
            }
        }
    }
    return out;
}

// tries includes the attempt just made. With kMaxTries at 3, a job that had 0 or 1 attempts before
// is retried (tries 1 and 2) and one that had 2 fails for good; the three codes end it on the
// first try.
bool is_final(std::string_view code, std::int64_t tries) {
    return code == "AI_FORBIDDEN" || code == "mailbox_gone" || code == "AI_TOKEN_EXHAUSTED" || tries >= kMaxTries;
}

std::expected<bool, api::http::ApiError> run_job(const records::Round& round, const core::state::AppState& state,
                                                 const Job& job) {
    const auto& remote = round.remote;
    const auto t = std::chrono::system_clock::now();
    // One text serves as the started_at of the lease, the token held compares and the start time
    // screen gets, so it is made once and passed along unchanged.
    const auto leased_at = core::util::iso_millis(t);

    // The lease repeats the condition due_jobs saw, because the row may have changed since it was
    // read. Of two desktops trying the same job, the second no longer matches it.
    Query lease;
    lease.filter("id", "eq", job.id);
    if (job.lease_expired)
        lease.filter("status", "eq", "processing").filter("started_at", "lt", core::util::iso_millis(t - kLease));
    else
        lease.filter("status", "eq", "pending");
    // The attempt is counted together with the lease, before the work starts, so a desktop that
    // dies halfway has still used one up.
    auto won = remote.update(kJobs, lease,
                             json{{"status", "processing"}, {"attempts", job.attempts + 1}, {"started_at", leased_at},
                                  {"last_error", nullptr}, {"updated_at", leased_at}});
    if (!won) return std::unexpected(std::move(won.error()));
    // No row matched: the job was leased or changed by someone else, and nothing has been touched
    // yet.
    if (won->empty()) return false;

    auto screened = screen::screen(round, state, job.email_message_id, leased_at);
    const auto t2 = core::util::now_iso();

    if (screened) {
        // Only the job row is written here; the save inside screen has already marked the e-mail
        // "completed".
        auto done = remote.update(kJobs, held(job, leased_at),
                                  json{{"status", "completed"}, {"completed_at", t2}, {"last_error", nullptr}, {"updated_at", t2}});
        if (!done) return std::unexpected(std::move(done.error()));
        if (done->empty()) return rescreen_requeued(remote, job);
        return true;
    }
    const auto& err = screened.error();
    const std::string code = err.code.value_or("");
    if (code == "AI_RATE_LIMITED") {
        // A rate limit costs no try: attempts returns to its value before the lease. available_at
        // is left alone, so the job does not wait the retry delay, and the error returned below
        // stops the other workers from taking more jobs.
        auto back = remote.update(kJobs, held(job, leased_at),
                                  json{{"status", "pending"}, {"attempts", job.attempts}, {"last_error", nullptr}, {"updated_at", t2}});
        if (!back) return std::unexpected(std::move(back.error()));
        return std::unexpected(err);
    }

    const auto tries = job.attempts + 1;
    const auto text = core::util::char_prefix(err.message, kErrorLimit);
    const bool final = is_final(code, tries);
    const std::string status = final ? "failed" : "pending";
    core::logging::write("[AI] 初筛 {} 失败（第 {} 次）：{}", job.email_message_id, tries, text);
    // The job row goes first, since its result shows whether this lease still counts. A failure at
    // 12:00:00 sets available_at to 12:01:00, and as due_jobs looks 30 s ahead, the job is due
    // again from 12:00:30. On a "failed" row the time has no effect, because due_jobs passes over
    // that status.
    auto job_write = remote.update(kJobs, held(job, leased_at),
                                   json{{"status", status},
                                        {"available_at", core::util::iso_millis(std::chrono::system_clock::now() + kRetryAfter)},
                                        {"last_error", text},
                                        {"updated_at", t2}});
    if (!job_write) return std::unexpected(std::move(job_write.error()));
    // Requeued or taken over meanwhile: the e-mail is someone else's to mark.
    if (job_write->empty()) return false;
    Query mail;
    mail.filter("id", "eq", job.email_message_id);
    // The e-mail gets the same status as the job: "pending" lets intake read it again, "failed"
    // keeps it out of later rounds.
    if (auto r = remote.update("email_messages", mail, json{{"processing_status", status}, {"ai_error", text}}); !r)
        return std::unexpected(std::move(r.error()));
    return false;
}

namespace {

// Intake: the due jobs of this round, or none (a failure is logged by the caller).
std::expected<std::vector<Job>, api::http::ApiError> intake(const account::remote::Remote& remote,
                                                            const std::vector<std::string>& mailbox_ids) {
    // Newest first, so when more than 50 wait, fresh mail is served before old mail.
    auto q = remote.in_team();
    q.param("select", "id,organization_id")
        .is_in("mailbox_id", mailbox_ids)
        .filter("processing_status", "eq", "pending")
        .filter("deleted_at", "is", "null")
        .order("received_at.desc")
        .param("limit", std::uint64_t{kPendingRead});
    auto pending = remote.rows("email_messages", q);
    if (!pending) return std::unexpected(std::move(pending.error()));
    std::vector<std::string> ids;
    for (const auto& r : *pending)
        if (const auto* id = api::http::text_member(r, "id")) ids.push_back(*id);
    if (ids.empty()) return std::vector<Job>{};

    auto rows = queue_rows(remote, ids);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::string> missing;
    for (const auto& id : ids) {
        bool has = std::any_of(rows->begin(), rows->end(), [&](const json& r) {
            const auto* e = api::http::text_member(r, "email_message_id");
            return e && *e == id;
        });
        if (!has) missing.push_back(id);
    }
    if (!missing.empty()) {
        // The app switch is asked for only when some e-mail has no queue row yet; with rows for
        // all of them, intake goes straight on to due_jobs.
        auto enabled = records::app_enabled(remote);
        if (!enabled) return std::unexpected(std::move(enabled.error()));
        if (*enabled) {
            if (auto added = queue::add_jobs(remote, missing); !added) return std::unexpected(std::move(added.error()));
            // Read again because the new jobs' ids and attempts are needed for leasing.
            rows = queue_rows(remote, ids);
            if (!rows) return std::unexpected(std::move(rows.error()));
        } else {
            Query skip;
            // With the app off, only mail without an earlier analysis is set to "ignored". The
            // "pending" condition spares rows whose status changed since they were read.
            skip.is_in("id", missing).filter("processing_status", "eq", "pending").filter("ai_processed_at", "is", "null");
            if (auto r = remote.update("email_messages", skip, json{{"processing_status", "ignored"}}); !r)
                return std::unexpected(std::move(r.error()));
        }
    }
    return due_jobs(ids, *rows, std::chrono::system_clock::now());
}

void round_failed(const api::http::ApiError& e) { core::logging::write("[AI] 初筛这一轮没跑成：{}", e.message); }

}  // namespace

bool run(const core::state::AppState& state, const std::vector<std::string>& mailbox_ids) {
    if (mailbox_ids.empty() || !queue::screening_on(state)) return false;
    auto remote = account::remote::connect(state);
    if (!remote) {
        round_failed(remote.error());
        return false;
    }
    auto due = intake(*remote, mailbox_ids);
    if (!due) {
        round_failed(due.error());
        return false;
    }
    if (due->empty()) return false;
    // Loaded after the check for due jobs, so an idle round does not read the catalogue, policy
    // and rules.
    auto round = records::Round::load(state.gateway, *remote);
    if (!round) {
        round_failed(round.error());
        return false;
    }

    // Jobs beyond the first 20 are not leased and stay due for a later round.
    const std::size_t n = std::min(due->size(), kJobsPerRound);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0}, done{0};
    auto worker = [&] {
        for (;;) {
            // Checked before an index is taken: after a stop no new job starts, while those
            // already running on other threads finish and write their outcome.
            if (stop.load()) return;
            // fetch_add hands every index to one worker only. The counter may run past n; a worker
            // ends at the first index outside the range.
            const auto i = next.fetch_add(1);
            if (i >= n) return;
            std::expected<bool, api::http::ApiError> r;
            // An exception leaving a thread's function would terminate the process, so it becomes
            // an error and pauses the round like any other.
            try {
                r = run_job(*round, state, (*due)[i]);
            } catch (const std::exception& e) {
                r = std::unexpected(api::http::ApiError(500, e.what()));
            } catch (...) {
                r = std::unexpected(api::http::ApiError(500, "初筛线程异常"));
            }
            if (!r) {
                // exchange returns the old value, so only the first failure is logged when several
                // workers fail together.
                if (!stop.exchange(true)) core::logging::write("[AI] 初筛暂停到下一轮：{}", r.error().message);
            } else if (*r) {
                done.fetch_add(1);
            }
        }
    };
    {
        // The block matters: the jthreads join as the vector is destroyed, so done and stop are
        // final when they are read below.
        std::vector<std::jthread> workers;
        for (std::size_t w = 0; w < std::min(n, kWorkers); ++w) workers.emplace_back(worker);
    }
    // At least one completed job is required, or a round in which every job failed would be
    // repeated at once. With 35 due, 20 worked and one or more completed the answer is true; with
    // exactly 20 due it is false.
    const bool backlog = done.load() >= 1 && !stop.load() && due->size() > kJobsPerRound;
    if (done.load() >= 1)
        core::logging::write("[AI] 初筛完成 {} 封{}", done.load(), backlog ? "，还有积压，马上接着跑" : "");
    return backlog;
}

}  // namespace tidepost::screening::round
