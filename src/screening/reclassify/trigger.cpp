/*
 * Merges requests to decide labels again into one local job row per team and wakes the processing
 * loop after a delay. `trigger` calls `record`, which reads, unites and writes the row in one
 * transaction, and schedules the wake-up only when that succeeded. The timer is passed in as a
 * function, so a caller can replace the runtime's own.
 */
#include "screening/reclassify/trigger.hpp"

#include "api/http.hpp"
#include "core/db.hpp"
#include "core/logging.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tidepost::screening::reclassify {

namespace {

// Records the request; the error's text on failure.
std::expected<void, std::string> record(const core::db::Db& db, const account::remote::Remote& remote, const Scope& scope) {
    auto conn = db.conn();
    if (!conn) return std::unexpected(conn.error().text());
    // Immediate mode takes the write lock before the read, so no other writer can change the row
    // between reading its lists and storing the merged ones.
    auto tx = core::db::Tx::begin(*conn, core::db::Tx::Mode::Immediate);
    if (!tx) return std::unexpected(tx.error().text());
    const auto& team = remote.scope.team_id;
    auto read = conn->query("SELECT label_keys, subjects, include_untagged FROM zul_reclassify_jobs WHERE team_id = ?1", team);
    if (!read) return std::unexpected(read.error().text());
    auto found = read->step();
    if (!found) return std::unexpected(found.error().text());
    const std::string now = core::util::now_iso();
    core::db::Result<int> written = 0;
    if (!*found) {
        written = conn->execute(
            "INSERT INTO zul_reclassify_jobs (team_id, organization_id, label_keys, subjects, include_untagged, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
            team, remote.scope.organization_id, union_list("[]", scope.label_keys, kMaxKeys),
            union_list("[]", scope.subjects, kMaxSubjects), scope.include_untagged, now);
    } else {
        const auto keys = union_list(read->text(0), scope.label_keys, kMaxKeys);
        const auto subjects = union_list(read->text(1), scope.subjects, kMaxSubjects);
        const bool untagged = read->int64(2) != 0 || scope.include_untagged;
        // The merged values are built before this, while the row can still be read; the reset ends
        // the read before the same row is written.
        read->reset();
        // Clearing the cursor restarts the walk, since newly added keys or subjects can concern
        // e-mails it has already passed. Renewing updated_at restarts the quiet time and makes the
        // guard of a round in progress stop matching.
        written = conn->execute(
            "UPDATE zul_reclassify_jobs SET label_keys = ?2, subjects = ?3, include_untagged = ?4, cursor = NULL, updated_at = ?5 "
            "WHERE team_id = ?1",
            team, keys, subjects, untagged, now);
    }
    if (!written) return std::unexpected(written.error().text());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error().text());
    return {};
}

}  // namespace

std::string union_list(std::string_view stored, const std::vector<std::string>& added, std::size_t max) {
    std::set<std::string> all;
    auto parsed = api::http::read_json(stored).value_or(nlohmann::json());
    if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const nlohmann::json& v) { return v.is_string(); }))
        for (const auto& v : parsed) all.insert(v.get<std::string>());
    for (const auto& text : added)
        if (!text.empty()) all.insert(text);
    auto out = nlohmann::json::array();
    // The set is sorted, so the cut goes by order and not by age: stored ["b","a"] with added "c"
    // and "a" and a max of 2 gives ["a","b"].
    for (const auto& text : all) {
        if (out.size() >= max) break;
        out.push_back(text);
    }
    return core::util::json_text(out);
}

Schedule runtime_schedule() {
    return [](std::chrono::milliseconds delay, std::function<void()> job) { core::rt::after(delay, std::move(job)); };
}

void trigger(const core::state::AppState& state, const account::remote::Remote& remote, const Scope& scope) {
    trigger(state, remote, scope, runtime_schedule());
}

void trigger(const core::state::AppState& state, const account::remote::Remote& remote, const Scope& scope,
             const Schedule& schedule) {
    if (scope.empty() || !state.gateway) return;
    if (auto ok = record(state.db, remote, scope); !ok) {
        core::logging::write("[ZUL] 记重分类任务失败：{}", ok.error());
        return;
    }
    // The job runs after this call has returned, so it captures its own copy of the wake handle
    // instead of a reference to state.
    schedule(kWakeDelay, [wake = state.process_wake] {
        if (wake) wake->raise();
    });
}

}  // namespace tidepost::screening::reclassify
