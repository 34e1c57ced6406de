/*
 * Turns the page's requests into checks and writes on the team's job row, and leaves the mail work
 * to the runner, which is woken once the row is stored. Starting and retrying both refuse while a
 * job is active, settle the earlier grouping, check readiness and then insert a new job. Pausing,
 * cancelling and resuming read the active job first and then look at how many rows their update
 * changed, because the runner can finish the job between the two steps.
 */
#include "tidy/requests.hpp"

#include "account/ai.hpp"
#include "core/util.hpp"
#include "labels/catalog/catalog.hpp"
#include "screening/records.hpp"
#include "tidy/estimate.hpp"
#include "tidy/group.hpp"
#include "tidy/remote_count.hpp"
#include "tidy/scope.hpp"
#include "tidy/store.hpp"
#include "tidy/view.hpp"

#include <algorithm>

namespace tidepost::tidy::requests {

namespace {

using nlohmann::json;
using api::http::ApiError;

constexpr std::string_view kBusy = "已经有一个整理任务在进行，请先看当前任务";
constexpr std::string_view kNoJob = "现在没有进行中的整理任务";

ApiError conflict(std::string_view text) { return ApiError(409, std::string(text)); }
ApiError local_failure(const core::db::Error& e) { return ApiError(500, "读本机库失败：" + e.text()); }

// The wake signal is optional; without one the job row is still stored and only the signal is left
// out.
void wake(const core::state::AppState& state) {
    if (state.process_wake) state.process_wake->raise();
}

// Reads a count that later code may store or cast to unsigned: 12 stays 12, while -3, a missing
// member and the text "12" all give 0.
std::int64_t non_negative(const json& object, const char* key) {
    const auto& v = api::http::member_or_null(object, key);
    if (!v.is_number_integer()) return 0;
    return std::max<std::int64_t>(0, core::util::json_int64(v).value_or(0));
}

// {"job": the view of the team's current job with its group progress, or null}.
api::http::Result current_answer(const core::state::AppState& state, const account::remote::Remote& remote) {
    auto job = store::current_job(state, remote.scope.team_id);
    return api::http::Resp::json(json{{"job", job ? view::job_view_with_progress(state, remote, *job) : json(nullptr)}});
}

// Pause and cancel: a state change of the team's unfinished job that must
// have taken, so the page never sees a job "paused" that runs on.
api::http::Result change_state(const core::state::AppState& state, std::string_view new_state, std::string_view note) {
    // The answer is read again from the store after the change, so it shows the stored state and
    // not the requested one.
    auto remote = scope::manager(state);
    if (!remote) return std::unexpected(remote.error());
    auto job = store::active_job(state, remote->scope.team_id);
    if (!job) return std::unexpected(conflict(kNoJob));
    auto changed = store::set_state(state, job->id, new_state, note);
    if (!changed) return std::unexpected(local_failure(changed.error()));
    if (*changed == 0) return std::unexpected(conflict(kNoJob));  // it finished meanwhile
    return current_answer(state, *remote);
}

}  // namespace

// The catalogue is loaded only when relabelling is among the steps, so other jobs do not depend on
// that read.
std::expected<void, ApiError> require_ready(const account::remote::Remote& remote, const std::vector<std::string>& steps) {
    auto enabled = screening::records::app_enabled(remote);
    if (!enabled) return std::unexpected(enabled.error());
    if (!*enabled)
        return std::unexpected(ApiError(403, "「智能分类」还没启用。请账户管理员在「应用中心」启用后再使用。"));
    if (store::contains(steps, "relabel")) {
        auto catalog = labels::catalog::load_catalog(remote);
        if (!catalog) return std::unexpected(catalog.error());
        // An empty catalogue is refused as well, since none_of is true for an empty range.
        if (std::none_of(catalog->begin(), catalog->end(), [](const auto& l) { return l.enabled; }))
            return std::unexpected(conflict("还没有启用的分类，请先在智能分类里建分类"));
    }
    return {};
}

// Keeps the order of group_ids: failed {a, b} with group {b, c} gives {c}. The caller appends the
// result to the failed ids, so an e-mail that failed in both places is not retried twice.
std::vector<std::string> retry_ids(const std::vector<std::string>& failed_ids, const std::vector<std::string>& group_ids) {
    std::vector<std::string> out;
    for (const auto& id : group_ids)
        if (!store::contains(failed_ids, id)) out.push_back(id);
    return out;
}

api::http::Result current(const core::state::AppState& state) {
    auto remote = scope::manager(state);
    if (!remote) return std::unexpected(remote.error());
    auto job = store::current_job(state, remote->scope.team_id);
    json view = job ? view::job_view_with_progress(state, *remote, *job) : json(nullptr);
    // A failed read here fails the whole answer, even though the job's view is ready by then.
    auto sorting = screening::records::app_enabled(*remote);
    if (!sorting) return std::unexpected(sorting.error());
    return api::http::Resp::json(json{{"job", std::move(view)}, {"sortingEnabled", *sorting}});
}

api::http::Result create(const core::state::AppState& state, std::string_view raw) {
    // A body that cannot be parsed becomes null and is then turned away by the confirmation check,
    // with the same 400 as a missing confirmation.
    const json body = api::http::read_json(raw).value_or(json(nullptr));
    const auto& confirm = api::http::member_or_null(body, "confirm");
    // Only a JSON true counts; 1 or the text "true" is refused.
    if (!(confirm.is_boolean() && confirm.get<bool>()))
        return std::unexpected(ApiError(400, "请先看一下要整理的数量，再确认开始"));
    auto remote = scope::manager(state);
    if (!remote) return std::unexpected(remote.error());
    auto steps = scope::read_steps(api::http::member_or_null(body, "steps"));
    if (!steps) return std::unexpected(steps.error());
    auto range = scope::read_range(body);
    if (!range) return std::unexpected(range.error());
    if (auto ready = require_ready(*remote, *steps); !ready) return std::unexpected(ready.error());
    const auto& team = remote->scope.team_id;
    // Checked ahead of the estimate and the remote count, so a second start is refused without
    // waiting for the mail servers.
    if (store::active_job(state, team)) return std::unexpected(conflict(kBusy));
    if (auto settled = group::ensure_group_settled(state, *remote); !settled) return std::unexpected(settled.error());
    auto estimate = estimate::estimate_for(state, *remote, *steps, *range);
    if (!estimate) return std::unexpected(estimate.error());
    // Forced, so the job starts from a fresh count and not from one up to kKeep old. The oldest
    // arrival is not needed here.
    auto to_fetch = remote_count::remote_count(state.db, state.mailboxes.get(), team, *range, false, true);

    const auto total = non_negative(*estimate, "total");
    const auto ai_emails = non_negative(*estimate, "aiEmails");
    // A mailbox that did not answer in time may still hold mail, so total 0 and missing 0 with one
    // timed-out mailbox does not end the start here.
    if (total == 0 && to_fetch.missing == 0 && to_fetch.timed_out == 0)
        return std::unexpected(conflict("范围内没有可整理的邮件"));
    // ai_emails was clamped to 0 or more, so the cast cannot turn a negative number into a huge
    // one. Any sum above 0 means AI quota would be used, and the cost must then be confirmed
    // separately from the start itself.
    if (scope::screened_fetch(*steps, to_fetch.missing, to_fetch.timed_out) + static_cast<std::uint64_t>(ai_emails) != 0) {
        const auto& cost = api::http::member_or_null(body, "confirmCost");
        if (!(cost.is_boolean() && cost.get<bool>()))
            return std::unexpected(ApiError(400, "有邮件要交给 AI 分析，会用 AI 额度，请确认后再开始"));
        // The balance is asked for only on this branch, so a job that uses no AI can start with
        // the quota used up.
        auto payer = account::ai::billing_organization(*remote, team);
        if (!payer) return std::unexpected(payer.error());
        auto balance = account::ai::has_balance(*remote, *payer);
        if (!balance) return std::unexpected(balance.error());
        if (!*balance)
            return std::unexpected(account::ai::error(
                "AI_TOKEN_EXHAUSTED", "AI 额度已用完，不能同步邮件并分析，也不能补全 AI 摘要和重要性"));
    }

    // The remote count is unsigned and is capped at INT64_MAX before the cast, which keeps the
    // stored number from becoming negative. The last member is empty because this job is not a
    // retry.
    store::NewJob fresh{*steps, *range, total, non_negative(*estimate, "inRange"),
                        static_cast<std::int64_t>(std::min<std::uint64_t>(to_fetch.missing, INT64_MAX)), std::nullopt};
    auto job = store::insert_job(state, *remote, fresh);
    if (!job) return std::unexpected(job.error());
    // This also drops the count stored a moment ago by the forced call above, so the page's next
    // question is counted anew.
    remote_count::forget_counts(state.db, team);
    json step_list = json::array();
    for (const auto& s : *steps) step_list.push_back(s);
    // Written after the insert because the record carries the new job's id, and a start that
    // failed leaves no audit.
    remote->audit("mail_tidy.start", "team", team,
                  json{{"job_id", job->id},
                       {"steps", step_list},
                       {"range", range->to_value()},
                       {"estimate", *estimate},
                       {"toFetch", to_fetch.missing}});
    // The row must exist before the loop wakes, or the runner could look for a job and find none.
    wake(state);
    return api::http::Resp::json(
        json{{"job", view::job_view(*job, std::nullopt)}, {"estimate", *estimate}, {"toFetch", to_fetch.to_value()}});
}

api::http::Result pause(const core::state::AppState& state) { return change_state(state, store::kPaused, "已暂停"); }

api::http::Result cancel(const core::state::AppState& state) { return change_state(state, store::kCancelled, "已取消"); }

api::http::Result resume(const core::state::AppState& state) {
    auto remote = scope::manager(state);
    if (!remote) return std::unexpected(remote.error());
    auto job = store::active_job(state, remote->scope.team_id);
    if (!job) return std::unexpected(conflict(kNoJob));
    // A running job is also active, so it gets its own message here instead of being resumed
    // again.
    if (job->state != store::kPaused) return std::unexpected(conflict("任务没有暂停"));
    // The note and the finish time are cleared together with the state, so the text left by the
    // pause does not stay on a running job.
    auto changed = store::update_active(state, job->id, "state = ?1, note = ?2, finished_at = ?3",
                                        {std::string(store::kRunning), nullptr, nullptr});
    if (!changed) return std::unexpected(local_failure(changed.error()));
    // The job stopped being active after it was read above, for example through a cancel from
    // another window.
    if (*changed == 0) return std::unexpected(conflict(kNoJob));
    auto answer = current_answer(state, *remote);
    // Raised even when building the answer failed, because the job is already running again in the
    // store.
    wake(state);
    return answer;
}

// Builds a new job from the last one's steps and range, limited to the ids that failed. Ids that
// failed only in grouping are also listed apart under groupOnlyIds.
api::http::Result retry_failed(const core::state::AppState& state) {
    auto remote = scope::manager(state);
    if (!remote) return std::unexpected(remote.error());
    const auto& team = remote->scope.team_id;
    if (store::active_job(state, team)) return std::unexpected(conflict(kBusy));
    if (auto settled = group::ensure_group_settled(state, *remote); !settled) return std::unexpected(settled.error());
    // No job is active at this point, so this is one that has already ended.
    auto last = store::current_job(state, team);
    if (!last) return std::unexpected(conflict("还没有整理过"));
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(local_failure(conn.error()));
    auto group_failed = group::group_failed_ids(*conn, last->id);
    if (!group_failed) return std::unexpected(local_failure(group_failed.error()));
    const auto group_only = retry_ids(last->failed_ids, *group_failed);
    std::vector<std::string> ids = last->failed_ids;
    ids.insert(ids.end(), group_only.begin(), group_only.end());
    if (ids.empty()) return std::unexpected(conflict("没有失败的邮件"));
    if (auto ready = require_ready(*remote, last->steps); !ready) return std::unexpected(ready.error());

    // With failed ids {a, b} and group failures {b, c} the job gets a, b, c: n is 3 for both the
    // total and the number in range, and nothing is to be fetched.
    const auto n = static_cast<std::int64_t>(ids.size());
    json group_only_json = json::array();
    for (const auto& id : group_only) group_only_json.push_back(id);
    // The last job's processed and changed numbers travel along in the retry's counters, since the
    // new job has a row of its own.
    store::NewJob retry{last->steps, last->scope, n, n, 0,
                        store::NewJob::Retry{ids, json{{"emails", n},
                                                       {"retryProcessed", last->processed},
                                                       {"retryChanged", store::counter(last->counters, "changed")},
                                                       {"retryFailed", n},
                                                       {"groupOnlyIds", std::move(group_only_json)}}}};
    auto job = store::insert_job(state, *remote, retry);
    if (!job) return std::unexpected(job.error());
    wake(state);
    return current_answer(state, *remote);
}

}  // namespace tidepost::tidy::requests
