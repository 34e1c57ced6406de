/*
 * Runs this desktop's share of a server job queue, one cycle at a time. run_with reads a batch of
 * candidate rows, keeps those that are due, of a kind it may run and tied to the given mailboxes
 * (scene seeds need no mailbox), sorts them, then claims and runs them one after another. The
 * server row is the only state shared with other workers, so a claim has to succeed before the
 * runner sees the job. run supplies the script kit as the runner, and install hooks run into the
 * mail sync steps.
 */
#include "works/jobs.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "mail/mailbox.hpp"
#include "mail/sync.hpp"
#include "screening/queue.hpp"
#include "works/kit/call.hpp"
#include "works/kit/entries.hpp"

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>

namespace tidepost::works::jobs {

namespace {

using nlohmann::json;
using server::serverdb::Query;
using Clock = std::chrono::system_clock;

// Logged when connecting, a lookup or a claim fails; a failed kit run has log lines of its own
// that name the job.
constexpr std::string_view kCycleFailed = "[工作] 后台任务这一轮没跑成：{}";
constexpr std::size_t kErrorChars = 2000;

// None means there is no usable time: due turns that into no_time, and sort_jobs puts such a row
// first.
std::optional<Clock::time_point> time_of(const json& job, const char* name) {
    const auto* text = api::http::text_member(job, name);
    if (!text) return std::nullopt;
    return core::util::parse_rfc3339(*text);
}

// A missing or non-integer member counts as 0, so a job without a priority ranks between positive
// and negative ones.
std::int64_t int_of(const json& job, const char* name) {
    return core::util::json_int64(api::http::member_or_null(job, name)).value_or(0);
}

std::string status_of(const json& job) {
    const auto* s = api::http::text_member(job, "status");
    return s ? *s : std::string();
}

std::string id_text(const json& job) { return core::util::json_text(api::http::member_or_null(job, "id")); }

// Every "work_claim" passes. Of the rule jobs only two sorts do: those whose payload step is
// "screen", and scene seeds.
bool kept_kind(const json& job) {
    if (api::http::member_or_null(job, "job_type") == "work_claim") return true;
    const auto& payload = api::http::member_or_null(job, "payload");
    return api::http::member_or_null(payload, "step") == "screen" || is_scene_seed(job);
}

// Claims `job` for `worker`: the claimed row, none when another worker won
// it or it changed, or the failure.
std::expected<std::optional<json>, api::http::ApiError> claim(const account::remote::Remote& remote, const json& job,
                                                              std::string_view worker) {
    // One reading of the clock serves the filter and all the stamps, so the lease runs exactly 900
    // seconds from started_at: a claim at 10:00:00 is locked until 10:15:00.
    const auto now = Clock::now();
    const auto at = iso_micros(now);
    const bool taken_over = status_of(job) == "running";
    Query q;
    // The attempts filter lets only one worker win. If two read attempts 2, the first update
    // writes 3, and the second, still asking for 2, matches no row.
    q.filter("id", "eq", int_of(job, "id")).filter("attempts", "eq", int_of(job, "attempts"));
    // These conditions repeat on the server what due tested here, since the row may have changed
    // after it was read. Keep the two in step, including the strict "lt" for an expired lease and
    // the "lte" for a queued job.
    if (taken_over) q.filter("status", "eq", "running").filter("locked_until", "lt", at);
    else q.filter("status", "eq", "queued").filter("available_at", "lte", at);
    json body = {{"status", "running"},
                 {"attempts", int_of(job, "attempts") + 1},
                 {"locked_by", worker},
                 {"locked_until", iso_micros(now + kLease)},
                 {"started_at", at},
                 {"updated_at", at}};
    // A takeover means the earlier lease ran out unsettled. An error text already on the row is
    // kept rather than overwritten.
    if (taken_over && api::http::member_or_null(job, "last_error").is_null()) body["last_error"] = "Worker lease expired";
    auto rows = remote.update("worker_jobs", q, body);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // No row back is not an error: the filters no longer matched, and the caller moves on to the
    // next job.
    if (rows->empty()) return std::optional<json>();
    return std::optional<json>(std::move(rows->front()));
}

// A claimed job whose kit run failed on its last attempt is failed with the
// kit's text; otherwise its lease runs out and it is taken again.
void give_up_if_last(const account::remote::Remote& remote, const json& claimed, std::string_view worker,
                     std::string_view error) {
    const auto most = core::util::json_int64(api::http::member_or_null(claimed, "max_attempts"));
    // The claimed row already carries the raised count: with max_attempts 3, a row at 3 is failed
    // now and a row at 2 is left to its lease. Without an integer max_attempts the job is not
    // given up here.
    if (!most || int_of(claimed, "attempts") < *most) return;
    auto failed = remote.rpc("fail_worker_job", {{"p_job_id", api::http::member_or_null(claimed, "id")},
                                                 {"p_worker_id", worker},
                                                 {"p_error", core::util::char_prefix(error, kErrorChars)}});
    if (!failed) core::logging::write("[工作] 任务 {} 试满次数，标失败也没成：{}", id_text(claimed), failed.error().message);
    else core::logging::write("[工作] 任务 {} 试满 {} 次，标为失败", id_text(claimed), *most);
}

}  // namespace

bool is_scene_seed(const json& job) {
    return api::http::member_or_null(job, "job_type") == "work_rule" &&
           api::http::member_or_null(api::http::member_or_null(job, "payload"), "kind") == "scene";
}

Due due(const json& job, Clock::time_point now) {
    const auto status = status_of(job);
    // A queued job is due at the very instant of available_at, but a running one only after
    // locked_until has passed. Any other status is never due.
    if (status == "queued") {
        auto at = time_of(job, "available_at");
        if (!at) return Due::no_time;
        return *at <= now ? Due::yes : Due::no;
    }
    if (status == "running") {
        auto until = time_of(job, "locked_until");
        if (!until) return Due::no_time;
        return *until < now ? Due::yes : Due::no;
    }
    return Due::no;
}

void sort_jobs(std::vector<json>& jobs) {
    // Each test returns only when the two rows differ, and two rows without an id compare as
    // equal, which keeps the ordering strict as stable_sort requires.
    std::stable_sort(jobs.begin(), jobs.end(), [](const json& a, const json& b) {
        const auto pa = int_of(a, "priority"), pb = int_of(b, "priority");
        if (pa != pb) return pa > pb;
        const auto ta = time_of(a, "available_at"), tb = time_of(b, "available_at");
        if (ta.has_value() != tb.has_value()) return !ta.has_value();
        if (ta && *ta != *tb) return *ta < *tb;
        const auto ia = core::util::json_int64(api::http::member_or_null(a, "id"));
        const auto ib = core::util::json_int64(api::http::member_or_null(b, "id"));
        if (ia.has_value() != ib.has_value()) return !ia.has_value();
        return ia && *ia < *ib;
    });
}

std::string iso_micros(Clock::time_point t) {
    // Flooring, unlike truncation, keeps the fraction from going negative for times before 1970.
    // 42.7 microseconds past a second is written as ".000042Z".
    const auto us = std::chrono::floor<std::chrono::microseconds>(t);
    const auto secs = std::chrono::floor<std::chrono::seconds>(us);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", secs, (us - secs).count());
}

void run_with(const core::state::AppState& state, const std::vector<std::string>& mailbox_ids, const Runner& runner) {
    if (mailbox_ids.empty() || !state.gateway || !screening::queue::screening_on(state)) return;
    auto remote = account::remote::connect(state);
    if (!remote) {
        core::logging::write(kCycleFailed, remote.error().message);
        return;
    }
    // The query does not filter on time. Ordering by available_at makes the limit keep the
    // earliest rows, and priority then ranks only within that batch.
    Query q;
    q.filter("organization_id", "eq", remote->scope.organization_id)
        .filter("team_id", "eq", remote->scope.team_id)
        .param("select", "id,job_type,email_message_id,payload,status,priority,attempts,available_at,locked_until,last_error")
        .is_in("job_type", {"work_claim", "work_rule"})
        .is_in("status", {"queued", "running"})
        .order("available_at.asc")
        .param("limit", std::uint64_t{kCandidates});
    auto candidates = remote->rows("worker_jobs", q);
    if (!candidates) {
        core::logging::write(kCycleFailed, candidates.error().message);
        return;
    }
    // The same instant is used for both calls of due, so a row cannot change its standing between
    // the two filters.
    const auto now = Clock::now();
    std::vector<json> jobs;
    for (auto& job : *candidates)
        if (due(job, now) != Due::no && kept_kind(job)) jobs.push_back(std::move(job));

    std::vector<std::string> emails;
    for (const auto& job : jobs)
        if (const auto* id = api::http::text_member(job, "email_message_id")) emails.push_back(*id);
    // The e-mail ids found in this desktop's mailboxes. With no e-mail ids to look up, the query
    // is skipped and the set stays empty, which leaves only scene seeds.
    std::set<std::string> owned;
    if (!emails.empty()) {
        Query mine;
        mine.param("select", "id").is_in("mailbox_id", mailbox_ids).param("limit", std::uint64_t{100});
        auto rows = remote->rows_in("email_messages", "id", emails, mine);
        if (!rows) {
            core::logging::write(kCycleFailed, rows.error().message);
            return;
        }
        for (const auto& row : *rows)
            if (const auto* id = api::http::text_member(row, "id")) owned.insert(*id);
    }
    // A scene seed is kept whatever e-mail it names. Any other job needs an e-mail id that the
    // lookup found.
    std::erase_if(jobs, [&](const json& job) {
        if (is_scene_seed(job)) return false;
        const auto* id = api::http::text_member(job, "email_message_id");
        return !id || !owned.contains(*id);
    });
    sort_jobs(jobs);
    // A job without the time its claim compares would never be claimed yet
    // take a place among the 20 every cycle: such rows are left out here.
    std::erase_if(jobs, [&](const json& job) {
        if (due(job, now) != Due::no_time) return false;
        core::logging::write("[工作] 任务 {} 没有可比的时间，领不到，跳过", id_text(job));
        return true;
    });

    // A new id for each cycle. The claim, the runner and the failure call must all use the same
    // one, because the claim writes it to locked_by.
    const auto worker = "desktop-" + core::util::new_id();
    std::size_t finished = 0;
    auto summary = [&] {
        if (finished > 0) core::logging::write("[工作] 后台任务跑完 {} 个", finished);
    };
    // Jobs are claimed one at a time, so no lease runs down while a job waits for its turn. A
    // claim lost to another worker still uses up one of the 20 places.
    for (std::size_t i = 0; i < jobs.size() && i < kPerCycle; ++i) {
        auto claimed = claim(*remote, jobs[i], worker);
        if (!claimed) {
            core::logging::write(kCycleFailed, claimed.error().message);
            return;
        }
        if (!*claimed) continue;
        const json& row = **claimed;
        auto result = runner(*remote, row, worker);
        if (!result) {
            if (kit::timed_out(result.error())) {
                core::logging::write("[工作] 任务 {} 超时没跑完：{}", id_text(row), result.error());
            } else {
                core::logging::write("[工作] 任务 {} 没跑成：{}", id_text(row), result.error());
            }
            // A run that gave no outcome ends the whole cycle, timed out or not; the remaining
            // jobs have not been claimed and stay as they were.
            give_up_if_last(*remote, row, worker, result.error());
            summary();
            return;
        }
        // Counts every run that returned an outcome, including "failed" and "requeued".
        ++finished;
        const auto& outcome = api::http::member_or_null(*result, "outcome");
        if (outcome == "failed") {
            const auto* error = api::http::text_member(*result, "error");
            // Only the presence of the number matters: its value is not read, and the pause lasts
            // until the next cycle.
            core::logging::write("[工作] 任务 {} 失败：{}", id_text(row), error ? *error : std::string());
        } else if (outcome == "requeued" && api::http::member_or_null(*result, "pauseClaimsForSeconds").is_number()) {
            core::logging::write("[工作] 模型繁忙，后台任务暂停到下一轮");
            break;
        }
    }
    summary();
}

void run(const core::state::AppState& state, const std::vector<std::string>& mailbox_ids) {
    // The runner borrows state by reference, which holds because run_with calls it only before
    // returning.
    run_with(state, mailbox_ids, [&state](const account::remote::Remote& remote, const json& job, std::string_view worker) {
        return kit::run_job(state, remote, job, worker);
    });
}

void install() {
    mail::sync::install_steps([](mail::sync::Steps& s) {
        s.work_jobs = [](const core::state::AppState& state, const std::vector<mail::MailboxAccess>& mailboxes) {
            std::vector<std::string> ids;
            ids.reserve(mailboxes.size());
            for (const auto& m : mailboxes) ids.push_back(m.id);
            run(state, ids);
        };
    });
}

}  // namespace tidepost::works::jobs
