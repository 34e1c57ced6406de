/*
 * Maps label keys no longer in the catalogue to the surviving label by following merge records,
 * and optionally stores the result. Resolution works on the rows in memory first; only rows whose
 * key list really changed are then written, in parallel, each guarded by the `updated_at` it was
 * read with. The repair handler feeds it the team's workflows and the catalogue and reports the
 * number of rows written.
 */
#include "workflows/repair.hpp"

#include "core/page_text.hpp"
#include "core/util.hpp"
#include "workflows/records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tidepost::workflows {

using nlohmann::json;
using server::serverdb::Query;

std::expected<Resolved, api::http::ApiError> resolve_label_references(const account::remote::Remote& remote,
                                                                      const labels::catalog::Catalog& catalog,
                                                                      std::vector<json> rows, bool write) {
    std::unordered_set<std::string> known;
    for (const auto& l : catalog) known.insert(l.key);
    // One pass over all keys decides whether the merge records are needed at all; a single unknown
    // key is enough to read them.
    bool stale = false;
    for (const auto& r : rows)
        for (const auto& k : core::page_text::label_keys_of(api::http::member_or_null(r, "label_keys")))
            stale = stale || !known.contains(k);
    if (!stale) return Resolved{std::move(rows), 0};

    Query q;
    q.filter("organization_id", "eq", remote.scope.organization_id)
        .filter("team_id", "eq", remote.scope.team_id)
        .param("select", "changes")
        .filter("action", "eq", "email_label.merge")
        .order("created_at.desc")
        .param("limit", std::uint64_t{200});
    auto merges = remote.rows("audit_logs", q);
    if (!merges) return std::unexpected(std::move(merges.error()));
    std::unordered_map<std::string, std::string> into;
    for (const auto& m : *merges) {
        const auto& changes = api::http::member_or_null(m, "changes");
        const auto* source = api::http::text_member(changes, "source");
        const auto* target = api::http::text_member(changes, "target");
        if (source && target) into.emplace(*source, *target);  // the newest merge of a key wins
    }
    // Follows merges until a known key is reached. With a merged into b, b into c, and only c
    // known, a gives b and then c. `seen` ends a loop such as a into b and b into a. When the
    // chain stops at an unknown key, the original key is returned, not the halfway one, so nothing
    // is lost.
    auto resolve = [&](const std::string& key) {
        std::string at = key;
        std::unordered_set<std::string> seen;
        while (!known.contains(at) && !seen.contains(at)) {
            auto next = into.find(at);
            if (next == into.end()) break;
            seen.insert(at);
            at = next->second;
        }
        return known.contains(at) ? at : key;
    };

    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto keys = core::page_text::label_keys_of(api::http::member_or_null(rows[i], "label_keys"));
        std::vector<std::string> out;
        for (const auto& k : keys) {
            auto r = resolve(k);
            // Two keys may lead to the same label: with a merged into c, the list a, c becomes
            // just c. The first position is kept.
            if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
        }
        // Has to be compared before the next line moves `out` away. The resolved list is stored in
        // the row either way.
        if (out != keys) changed.push_back(i);
        rows[i]["label_keys"] = std::move(out);
    }
    // When only reading, the count is the number of rows that would differ.
    if (!write) return Resolved{std::move(rows), changed.size()};

    const auto now = core::util::now_iso();
    // The tasks refer to `rows` and `now` by reference and copy only the index, so `rows` must not
    // be moved or resized before `parallel` returns.
    std::vector<account::remote::Task<bool>> writes;
    for (auto i : changed) {
        writes.push_back([&, i]() -> std::expected<bool, api::http::ApiError> {
            const auto& row = rows[i];
            Query w;
            w.filter("id", "eq", api::http::text_or_empty(row, "id")).filter("team_id", "eq", remote.scope.team_id);
            // Only over the version that was read: a manager's change made
            // meanwhile is not overwritten with keys computed before it.
            const auto& read_at = api::http::member_or_null(row, "updated_at");
            // A null time needs the "is" filter, since an SQL equality never matches null.
            if (read_at.is_string()) w.filter("updated_at", "eq", read_at.get_ref<const std::string&>());
            else w.filter("updated_at", "is", "null");
            auto done = remote.update("mail_workflows", w, {{"label_keys", row["label_keys"]}, {"updated_at", now}});
            if (!done) return std::unexpected(std::move(done.error()));
            // An empty answer means that no row matched the filters, so this one was not written.
            return !done->empty();
        });
    }
    auto written = account::remote::parallel(std::move(writes));
    if (!written) return std::unexpected(std::move(written.error()));
    // The returned rows carry resolved keys even where the write was skipped; only the count tells
    // what was stored.
    return Resolved{std::move(rows), static_cast<std::size_t>(std::count(written->begin(), written->end(), true))};
}

api::http::Result repair_label_references(const core::state::AppState& state, const api::http::Req& req,
                                          const account::remote::Remote* as) {
    // The `true` limits the repair to team admins, because it changes stored workflows.
    auto remote = context(state, req, true, as);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto rows = list_workflows(*remote);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto catalog = labels::catalog::load_catalog(*remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    auto resolved = resolve_label_references(*remote, *catalog, std::move(*rows), true);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return api::http::Resp::json({{"success", true}, {"repaired", resolved->changed}});
}

}  // namespace tidepost::workflows
