/*
 * Reads and writes the stored suggestion of one team and label through the remote account. Both
 * directions build their filter with the same helper, so they address the same row. A write tries
 * an update first, inserts when nothing was updated, and updates again if the insert collides. No
 * error reaches the caller: it is logged, and a read then returns nothing.
 */
#include "workflows/suggest/cache.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::workflows::suggest {

using nlohmann::json;
using server::serverdb::Query;

namespace {

constexpr std::string_view kTable = "mail_workflow_suggestions";


void log_write_failure(const server::serverdb::DbError& e) {
    core::logging::write("[SUGGEST_CACHE] 写入失败：{}", core::util::char_prefix(e.text(), 200));
}

// Builds a fresh query per call, so the column list that read_cache adds does not reach the
// updates.
Query row_of(const account::remote::Remote& remote, std::string_view label_key) {
    Query q;
    q.filter("team_id", "eq", remote.scope.team_id).filter("label_key", "eq", label_key);
    return q;
}

}  // namespace

std::optional<json> read_cache(const account::remote::Remote& remote, std::string_view label_key) {
    auto q = row_of(remote, label_key);
    q.param("select", "id,fingerprint,suggestion,reply,replies,updated_at");
    auto row = remote.row(kTable, q);
    if (!row) {
        core::logging::write("[SUGGEST_CACHE] 读取失败：{}", core::util::char_prefix(row.error().message, 200));
        return std::nullopt;
    }
    return std::move(*row);
}

bool cache_fresh(const json& updated_at, std::chrono::system_clock::time_point now) {
    if (!updated_at.is_string()) return false;
    auto at = core::util::parse_rfc3339(updated_at.get_ref<const std::string&>());
    if (!at) return false;
    // The limit is inclusive, and a time after `now` gives a negative age, which passes too.
    return now - *at <= kCacheLifetime;
}

void write_cache(const account::remote::Remote& remote, std::string_view label_key, std::string_view fingerprint,
                 const Suggestion& suggestion, std::string_view reply, const std::vector<std::string>& replies) {
    // One reading of the clock serves both times, so a newly inserted row has equal created_at and
    // updated_at.
    const auto now = core::util::now_iso();
    json row = {{"fingerprint", fingerprint},
                {"suggestion", suggestion.present()},
                {"reply", reply},
                {"replies", replies},
                {"created_by", remote.scope.profile_id},
                {"updated_at", now}};
    auto update = [&]() { return remote.db->write(remote.token, "PATCH", kTable, row_of(remote, label_key), row); };
    auto updated = update();
    if (!updated) return log_write_failure(updated.error());
    // An update that succeeds but returns no rows is the sign that the row has yet to be inserted.
    if (!updated->empty()) return;

    // Works on a copy so that `row` stays without created_at; the second update then leaves the
    // creation time of the other desktop's row alone.
    json inserted = row;
    inserted["organization_id"] = remote.scope.organization_id;
    inserted["team_id"] = remote.scope.team_id;
    inserted["label_key"] = label_key;
    inserted["created_at"] = now;
    auto added = remote.insert(kTable, inserted);
    if (added) return;
    if (!added.error().is_conflict()) return log_write_failure(added.error());
    // another desktop inserted the row in between: replace its content
    auto again = update();
    // An empty result is not followed by another insert, so the sequence ends after three writes
    // at the latest.
    if (!again) log_write_failure(again.error());
}

}  // namespace tidepost::workflows::suggest
