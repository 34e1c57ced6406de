/*
 * Keeps tidy-up jobs in mail_tidy_jobs and converts between its rows and Job values. Reading is
 * lenient: read_job and Range::from_value replace missing or wrongly shaped JSON members with
 * defaults instead of failing. Writing goes through insert_job, which adds a job and prunes old
 * ones in one transaction, or through update_active, which set_state builds on and which touches
 * unfinished jobs only. A Job is a copy, so changing it in memory leaves the table as it was until
 * one of the writes is made.
 */
#include "tidy/store.hpp"

#include "core/util.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

namespace tidepost::tidy::store {

namespace {

using nlohmann::json;

constexpr std::string_view kBusy = "已经有一个整理任务在进行，请先看当前任务";
constexpr std::int64_t kKeepFinished = 5;

std::vector<std::string> text_members(const json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& v : value)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

json text_array(const std::vector<std::string>& items) {
    json out = json::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// The query must select kColumns, since read_job reads by position, and take the team id as its
// single parameter. A database failure and an empty result both give none, so none does not prove
// that the team has no job.
std::optional<Job> first_job(const core::state::AppState& state, std::string_view sql, std::string_view team_id) {
    auto conn = state.db.conn();
    if (!conn) return std::nullopt;
    auto st = conn->query(sql, team_id);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return read_job(*st);
}

}  // namespace

bool finished(std::string_view state) { return state == kDone || state == kFailed || state == kCancelled; }

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

json Range::to_value() const {
    return json{{"mailboxIds", text_array(mailbox_ids)},
                {"since", since ? json(*since) : json(nullptr)},
                {"untaggedOnly", untagged_only}};
}

Range Range::from_value(const json& value) {
    Range r;
    if (!value.is_object()) return r;
    // An empty text counts as no lower bound. If it were kept, the range filter, which tests only
    // whether a value is present, would compare received_at with an empty instant.
    if (auto it = value.find("since"); it != value.end() && it->is_string() && !it->get<std::string>().empty())
        r.since = it->get<std::string>();
    if (auto it = value.find("mailboxIds"); it != value.end()) r.mailbox_ids = text_members(*it);
    if (auto it = value.find("untaggedOnly"); it != value.end()) r.untagged_only = it->is_boolean() && it->get<bool>();
    return r;
}

json empty_counters() {
    json c = json::object();
    for (const char* key : {"changed", "unchanged", "unmatched", "failed", "skippedManual", "queuedAnalysis", "queuedGroup",
                            "unavailable", "checked", "fetched", "fetchFailed", "fetchPlanned", "fetchTaken"})
        c[key] = 0;
    return c;
}

std::int64_t counter(const json& counters, std::string_view key) {
    if (!counters.is_object()) return 0;
    auto it = counters.find(key);
    if (it == counters.end()) return 0;
    // The unsigned case has to come first, because nlohmann's is_number_integer is also true for
    // unsigned values and a signed read would wrap large ones. A value of 2^63 gives 0 here;
    // below, -3 and 2.5 give 0 too.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
    return 0;
}

void bump(json& counters, std::string_view key, std::int64_t amount) {
    if (!counters.is_object()) counters = json::object();
    // Going through counter repairs a bad value on the way: a stored text "x" bumped by 1 becomes
    // 1, and a missing key starts from 0.
    counters[std::string(key)] = counter(counters, key) + amount;
}

Job read_job(const core::db::Stmt& row) {
    Job j;
    // The indexes follow the order of kColumns. A column inserted in the middle of that list
    // shifts each index after it, so both places must change together.
    j.id = row.text(0);
    j.profile_id = row.text(1);
    j.steps = text_members(core::util::json_column(row.text_opt(2), json::array()));
    j.scope = Range::from_value(core::util::json_column(row.text_opt(3), json::object()));
    j.state = row.text(4);
    j.phase = row.text(5);
    j.cursor_id = row.text_opt(6);
    j.total = row.int64(7);
    j.processed = row.int64(8);
    j.counters = empty_counters();
    auto stored = core::util::json_column(row.text_opt(9), json::object());
    // Stored members win over the zeros, and keys outside the defaults come through as well:
    // {"changed": 4, "emails": 20} yields changed 4, emails 20 and the other twelve tallies at 0.
    if (stored.is_object())
        for (auto it = stored.begin(); it != stored.end(); ++it) j.counters[it.key()] = it.value();
    j.failed_ids = text_members(core::util::json_column(row.text_opt(10), json::array()));
    j.note = row.text_opt(11);
    j.created_at = row.text(12);
    j.finished_at = row.text_opt(13);
    return j;
}

std::optional<Job> active_job(const core::state::AppState& state, std::string_view team_id) {
    // No ordering is needed, because the unique index allows a team one unfinished job. The column
    // list is constant, so the text is built once.
    static const std::string sql = fmt::format(
        "SELECT {} FROM mail_tidy_jobs WHERE team_id = ?1 AND state IN ('running', 'paused')", kColumns);
    return first_job(state, sql, team_id);
}

std::optional<Job> current_job(const core::state::AppState& state, std::string_view team_id) {
    if (auto active = active_job(state, team_id)) return active;
    // This query has no state filter, so a job started just after the first lookup is still found
    // as the newest one.
    static const std::string sql =
        fmt::format("SELECT {} FROM mail_tidy_jobs WHERE team_id = ?1 ORDER BY created_at DESC LIMIT 1", kColumns);
    return first_job(state, sql, team_id);
}

std::expected<Job, api::http::ApiError> insert_job(const core::state::AppState& state,
                                                   const account::remote::Remote& remote, const NewJob& job) {
    const auto id = core::util::new_id();
    const auto now = core::util::now_iso();
    json counters = empty_counters();
    counters["emails"] = std::max<std::int64_t>(0, job.emails);
    counters["fetchPlanned"] = std::max<std::int64_t>(0, job.planned);
    std::string phase(kFetch);
    json failed = json::array();
    if (job.retry) {
        // A retry goes through its list of ids only; it never fetches.
        phase = kRetry;
        // The retry's counters replace the whole object, including the "emails" and "fetchPlanned"
        // set above, so the retry must carry those it wants kept. The total still comes from
        // job.total.
        counters = job.retry->counters;
        failed = text_array(job.retry->ids);
    }

    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError(500, "读本机库失败：" + conn.error().text()));
    auto fail = [](const core::db::Error& e) {
        // Only the unique index of unfinished jobs means "busy"; any other
        // refusal (a trigger, a check) is a failure of the store.
        if (e.code == SQLITE_CONSTRAINT_UNIQUE) return api::http::ApiError(409, std::string(kBusy));
        return api::http::ApiError(500, "记整理任务失败：" + e.text());
    };
    // Immediate mode takes SQLite's write lock at the start, so the insert and the pruning do not
    // have to upgrade a read lock midway. There is no prior look for an unfinished job: the unique
    // index decides, and of two simultaneous requests only one can insert.
    auto tx = core::db::Tx::begin(*conn, core::db::Tx::Mode::Immediate);
    if (!tx) return std::unexpected(fail(tx.error()));
    const auto& scope = remote.scope;
    auto inserted = conn->execute(
        "INSERT INTO mail_tidy_jobs (id, team_id, organization_id, profile_id, steps, scope, state, phase, total, "
        "counters, failed_ids, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'running', ?7, ?8, ?9, ?10, ?11, ?11)",
        id, scope.team_id, scope.organization_id, scope.profile_id, core::util::json_text(text_array(job.steps)),
        core::util::json_text(job.range.to_value()), phase, std::max<std::int64_t>(0, job.total),
        core::util::json_text(counters), core::util::json_text(failed), now);
    if (!inserted) return std::unexpected(fail(inserted.error()));
    // Keep the history short: the newest finished jobs, and every job whose
    // grouping has not settled (the settling check and the page need it).
    (void)conn->execute(
        "DELETE FROM mail_tidy_jobs WHERE team_id = ?1 AND state NOT IN ('running', 'paused') "
        "AND id NOT IN (SELECT id FROM mail_tidy_jobs WHERE team_id = ?1 AND state NOT IN ('running', 'paused') "
        "ORDER BY created_at DESC LIMIT ?2) "
        "AND NOT EXISTS (SELECT 1 FROM mail_tidy_group_items g WHERE g.job_id = mail_tidy_jobs.id AND g.status = 'pending')",
        scope.team_id, kKeepFinished);
    // A failed pruning does not stop the commit. With seven finished jobs, the two oldest go
    // unless they hold a pending group item.
    if (auto done = tx->commit(); !done) return std::unexpected(fail(done.error()));
    // The read uses a connection of its own, so it sees the new row only after the commit. It also
    // gives the caller the counters as read_job merges them. The id check catches the case where
    // the new job has already ended and another took its place.
    auto stored = active_job(state, scope.team_id);
    if (!stored || stored->id != id) return std::unexpected(api::http::ApiError(500, "记整理任务失败"));
    return *stored;
}

core::db::Result<int> update_active(const core::state::AppState& state, std::string_view job_id,
                                    std::string_view assignments, const std::vector<Value>& params) {
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(conn.error());
    const int n = static_cast<int>(params.size());
    // The assignments become part of the SQL text, so they must be fixed text from the code, with
    // values passed in params and numbered from ?1. With three params, updated_at is ?4 and the id
    // ?5. The state test sits in the same statement as the change, so a job cancelled a moment
    // earlier is not altered and the count is 0.
    auto st = conn->prepare(fmt::format("UPDATE mail_tidy_jobs SET {}, updated_at = ?{} WHERE id = ?{} AND state IN "
                                        "('running', 'paused')",
                                        assignments, n + 1, n + 2));
    if (!st) return std::unexpected(st.error());
    for (int i = 0; i < n; ++i)
        std::visit([&](const auto& v) { st->bind(i + 1, v); }, params[static_cast<std::size_t>(i)]);
    st->bind(n + 1, core::util::now_iso());
    st->bind(n + 2, job_id);
    return st->run();
}

core::db::Result<int> set_state(const core::state::AppState& state, std::string_view job_id, std::string_view new_state,
                                std::optional<std::string_view> note) {
    // Without a note the column is set to null, so the note of an earlier pause does not outlive a
    // resume.
    Value note_value = note ? Value(std::string(*note)) : Value(nullptr);
    // A finished state is final: update_active no longer matches the row afterwards, so a later
    // call cannot reopen the job or move its finishing time.
    Value finished_at = finished(new_state) ? Value(core::util::now_iso()) : Value(nullptr);
    return update_active(state, job_id, "state = ?1, note = ?2, finished_at = ?3",
                         {std::string(new_state), note_value, finished_at});
}

}  // namespace tidepost::tidy::store
