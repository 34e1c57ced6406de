/*
 * Hands e-mails to the server's queue and follows each one through a local item row until its
 * queue job has ended. group_one enqueues and writes the item as pending or failed;
 * refresh_group_items later reads the queue rows by dedupe key, and decide turns each into the
 * item's next status. Only pending items are refreshed, so an item that has left pending stays as
 * it is unless record_group_item writes it again. The item table is the shared state:
 * unsettled_group_job finds unfinished work in it, ensure_group_settled blocks a new start on it,
 * and group_progress_view counts it.
 */
#include "tidy/group.hpp"

#include "account/shell.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "server/zentrel.hpp"
#include "tidy/scope.hpp"

#include <algorithm>

namespace tidepost::tidy::group {

namespace {

using nlohmann::json;

constexpr std::size_t kErrorChars = 300;

// Built from the e-mail id alone, without the tidy-up job's id, so enqueuing the same e-mail
// again, even from another job, uses the same key. For id "m1" it is "work-claim:m1". Enqueue and
// refresh must build it the same way, or refresh finds no row and marks the item failed.
std::string dedupe_key(std::string_view email_id) { return "work-claim:" + std::string(email_id); }

std::string cut(std::string_view text) { return core::util::char_prefix(text, kErrorChars); }

// The status is a view, so decide fills it with literals and not with its local status string,
// which would be gone by the time the caller reads it.
struct Decision {
    std::string_view status;
    std::optional<std::string> error;
};

// Maps a queue row to an item status; a null row means the queue returned nothing for the key. The
// order matters: the id is compared before the status is read, so a completed row that belongs to
// another queue job is not taken as this item's success.
Decision decide(const json* row, std::optional<std::int64_t> recorded) {
    if (!row) return {"failed", "后台队列里找不到这封的任务"};
    // Skipped when no id was recorded, since then the key is all there is to match by. With 41
    // recorded and 57 in the row, the item fails even if 57 has completed. A row without a
    // readable id differs from a recorded one too.
    if (recorded && core::util::json_int64(api::http::member_or_null(*row, "id")) != recorded)
        return {"failed", "后台任务被别的操作替换，无法确认这一批的结果"};
    const std::string status = api::http::text_or_empty(*row, "status");
    if (status == "failed") {
        const auto* last = api::http::text_member(*row, "last_error");
        // Cut here because refresh_group_items writes this text straight to the table, without
        // going through record_group_item.
        return {"failed", cut(last ? std::string_view(*last) : std::string_view("后台处理失败"))};
    }
    if (status == "completed") return {"completed", std::nullopt};
    if (status == "cancelled") return {"cancelled", std::nullopt};
    // Any other status, a missing one included, keeps the item pending, so it is looked at again
    // in a later refresh.
    return {"pending", std::nullopt};
}

}  // namespace

Queued group_one(const core::state::AppState& state, const account::remote::Remote& remote, store::Job& job,
                 const json& row, const std::vector<std::string>& usable) {
    const std::string email_id = api::http::text_or_empty(row, "id");
    const std::string mailbox_id = api::http::text_or_empty(row, "mailbox_id");
    // An unusable mailbox ends here with only the counter changed: nothing is enqueued and no item
    // is written, so such mail does not show in the group progress.
    if (!store::contains(usable, mailbox_id)) {
        store::bump(job.counters, "unavailable", 1);
        return Queued::Unavailable;
    }
    json params{{"p_available_at", core::util::now_iso()},
                {"p_dedupe_key", dedupe_key(email_id)},
                {"p_email_message_id", email_id},
                {"p_job_type", "work_claim"},
                {"p_mailbox_id", api::http::member_or_null(row, "mailbox_id")},
                {"p_max_attempts", 5},
                {"p_organization_id", remote.scope.organization_id},
                {"p_payload", {{"reason", "tidy_group"}}},
                {"p_priority", 5},
                {"p_related_id", nullptr},
                {"p_team_id", remote.scope.team_id}};
    auto answer = remote.db->rpc(remote.token, "enqueue_worker_job", params);
    if (answer) {
        // An answer that is not an integer still counts as queued. The item is then stored without
        // a queue job id, and refresh matches it by key only.
        auto id = answer->is_number_integer() ? core::util::json_int64(*answer) : std::nullopt;
        record_group_item(state, job.id, email_id, id, "pending", std::nullopt);
        store::bump(job.counters, "queuedGroup", 1);
        return Queued::Queued;
    }
    // A failed enqueue becomes a failed item and not an error to the caller, so one bad e-mail
    // does not stop the page and its id can be read back through group_failed_ids.
    auto error = account::remote::db_error(std::move(answer.error()));
    core::logging::write("[TIDY] 邮件 {} 排认领失败：{}", email_id, error.message);
    record_group_item(state, job.id, email_id, std::nullopt, "failed", error.message);
    return Queued::Failed;
}

std::int64_t group_page(const core::state::AppState& state, const account::remote::Remote& remote, store::Job& job,
                        const std::vector<json>& rows) {
    const auto usable = scope::available_mailboxes(state);
    std::int64_t handed = 0;
    for (const auto& row : rows)
        if (group_one(state, remote, job, row, usable) != Queued::Unavailable) ++handed;
    return handed;
}

void record_group_item(const core::state::AppState& state, std::string_view job_id, std::string_view email_id,
                       std::optional<std::int64_t> queue_job_id, std::string_view status,
                       std::optional<std::string_view> error) {
    auto conn = state.db.conn();
    if (!conn) return;
    std::optional<std::string> text;
    if (error) text = cut(*error);
    // The conflict branch leaves created_at alone, so a rewritten item keeps its first creation
    // time and with it its place in the failed list of the progress view.
    auto written = conn->execute(
        "INSERT INTO mail_tidy_group_items (job_id, email_id, queue_job_id, status, error, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT (job_id, email_id) DO UPDATE SET "
        "queue_job_id = excluded.queue_job_id, status = excluded.status, error = excluded.error, "
        "updated_at = excluded.updated_at",
        job_id, email_id, queue_job_id, status, text, core::util::now_iso());
    if (!written) core::logging::write("[TIDY] 记归到一起的邮件 {} 失败：{}", email_id, written.error().text());
}

// The order makes refreshes take turns, because each look renews updated_at even if the item stays
// pending. With 250 pending items and a limit of 100, the third call returns the 50 not yet seen
// and then 50 from the first batch.
std::vector<std::string> pending_group_ids(core::db::Conn& conn, std::string_view job_id, std::size_t limit) {
    std::vector<std::string> out;
    auto st = conn.query(
        "SELECT email_id FROM mail_tidy_group_items WHERE job_id = ?1 AND status = 'pending' "
        "ORDER BY updated_at, email_id LIMIT ?2",
        job_id, static_cast<std::int64_t>(limit));
    if (!st) return out;
    for (;;) {
        auto row = st->step();
        if (!row || !*row) return out;
        out.push_back(st->text(0));
    }
}

// Passes read failures on, unlike pending_group_ids, so the caller can tell "nothing failed" from
// "could not be read".
core::db::Result<std::vector<std::string>> group_failed_ids(core::db::Conn& conn, std::string_view job_id) {
    auto st = conn.query(
        "SELECT email_id FROM mail_tidy_group_items WHERE job_id = ?1 AND status = 'failed' ORDER BY email_id", job_id);
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        out.push_back(st->text(0));
    }
}

std::expected<void, api::http::ApiError> refresh_group_items(const core::state::AppState& state,
                                                             const account::remote::Remote& remote,
                                                             std::string_view job_id) {
    std::vector<std::string> ids;
    // The connection lives only inside this statement and is not held during the server request
    // below; a new one is taken for the updates.
    if (auto conn = state.db.conn()) ids = pending_group_ids(*conn, job_id, kRefreshBatch);
    if (ids.empty()) return {};
    std::vector<std::string> keys;
    for (const auto& id : ids) keys.push_back(dedupe_key(id));
    auto query = remote.in_team();
    query.param("select", "id,dedupe_key,status,last_error").is_in("dedupe_key", keys).param("limit", kRefreshBatch);
    auto rows = remote.rows("worker_jobs", query);
    if (!rows) return std::unexpected(rows.error());

    auto conn = state.db.conn();
    if (!conn) return {};
    const auto now = core::util::now_iso();
    for (const auto& id : ids) {
        const auto key = dedupe_key(id);
        auto found = std::find_if(rows->begin(), rows->end(),
                                  [&](const json& r) { return api::http::text_or_empty(r, "dedupe_key") == key; });
        // Stays empty when the column is null or the read fails, and decide then leaves out the id
        // comparison.
        std::optional<std::int64_t> recorded;
        if (auto st = conn->query(
                "SELECT queue_job_id FROM mail_tidy_group_items WHERE job_id = ?1 AND email_id = ?2", job_id, id)) {
            if (auto row = st->step(); row && *row) recorded = st->int64_opt(0);
        }
        // The update applies to a still pending item only, so a status settled in the meantime is
        // not overwritten. It runs for unchanged items as well, which moves them to the back of
        // the refresh order.
        auto d = decide(found == rows->end() ? nullptr : &*found, recorded);
        (void)conn->execute(
            "UPDATE mail_tidy_group_items SET status = ?3, error = ?4, updated_at = ?5 "
            "WHERE job_id = ?1 AND email_id = ?2 AND status = 'pending'",
            job_id, id, d.status, d.error, now);
    }
    return {};
}

// Older jobs with pending items come up only once the newer ones have none left.
std::optional<std::string> unsettled_group_job(const core::state::AppState& state, std::string_view team_id) {
    auto conn = state.db.conn();
    if (!conn) return std::nullopt;
    auto st = conn->query(
        "SELECT j.id FROM mail_tidy_jobs j WHERE j.team_id = ?1 AND EXISTS (SELECT 1 FROM mail_tidy_group_items g "
        "WHERE g.job_id = j.id AND g.status = 'pending') ORDER BY j.created_at DESC LIMIT 1",
        team_id);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->text(0);
}

// Each call does one batch for one job; larger backlogs are worked off over repeated calls. Errors
// end in the log, as there is no caller to report them to.
void refresh_group_progress(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) {
        core::logging::write("[TIDY] 查归到一起的后台进度没成：{}", remote.error().message);
        return;
    }
    auto job = unsettled_group_job(state, remote->scope.team_id);
    if (!job) return;
    if (auto done = refresh_group_items(state, *remote, *job); !done)
        core::logging::write("[TIDY] 查归到一起的后台进度没成：{}", done.error().message);
}

std::expected<void, api::http::ApiError> ensure_group_settled(const core::state::AppState& state,
                                                              const account::remote::Remote& remote) {
    auto job = unsettled_group_job(state, remote.scope.team_id);
    if (!job) return {};
    (void)refresh_group_items(state, remote, *job);
    // This second look decides, whatever the refresh returned. If 150 items were pending, one
    // refresh covers 100 of them, so at least 50 remain and the answer is 409. An older job with
    // pending items has the same effect once the latest one is settled.
    if (unsettled_group_job(state, remote.scope.team_id))
        return std::unexpected(
            api::http::ApiError(409, "上一次整理排给后台的“归到一起”还没处理完，请等它完成后再开始"));
    return {};
}

std::optional<json> group_progress_view(core::db::Conn& conn, std::string_view job_id, bool refreshed,
                                        bool background) {
    auto st = conn.query("SELECT status, COUNT(*) FROM mail_tidy_group_items WHERE job_id = ?1 GROUP BY status", job_id);
    if (!st) return std::nullopt;
    std::int64_t total = 0, completed = 0, failed = 0, cancelled = 0;
    for (;;) {
        auto row = st->step();
        if (!row) return std::nullopt;
        if (!*row) break;
        const auto status = st->text(0);
        const auto n = st->int64(1);
        total += n;
        if (status == "completed") completed += n;
        else if (status == "failed") failed += n;
        else if (status == "cancelled") cancelled += n;
    }
    // The grouped query gives no rows for a job without items, so a view with a total of 0 is not
    // produced.
    if (total == 0) return std::nullopt;
    json failed_ids = json::array();
    // This list is capped while the failed count is not, so 620 failures show as 620 with 500 ids.
    // If this read fails, the counts are still returned with the ids read so far.
    if (auto ids = conn.query(
            "SELECT email_id FROM mail_tidy_group_items WHERE job_id = ?1 AND status = 'failed' "
            "ORDER BY created_at, email_id LIMIT ?2",
            job_id, static_cast<std::int64_t>(kFailedShown))) {
        for (;;) {
            auto row = ids->step();
            if (!row || !*row) break;
            failed_ids.push_back(ids->text(0));
        }
    }
    // Taken as the remainder, so an unknown status counts as pending and keeps the job unsettled.
    // A total of 10 with 6 completed, 1 failed and 1 cancelled leaves 2 pending.
    const std::int64_t pending = total - completed - failed - cancelled;
    return json{{"total", total},         {"completed", completed}, {"pending", pending},
                {"failed", failed},       {"cancelled", cancelled}, {"failedIds", std::move(failed_ids)},
                {"settled", pending == 0}, {"refreshed", refreshed}, {"backgroundEnabled", background}};
}

bool background_enabled(const core::state::AppState& state) {
    if (!state.gateway) return false;
    // Tests whether an override is present, not its value: an override of false also wins over the
    // account's setting.
    if (auto forced = state.gateway->desktop_screening()) return *forced;
    return account::shell::server_screening(state);
}

}  // namespace tidepost::tidy::group
