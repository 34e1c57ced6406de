/*
 * Finds untagged mail one page at a time: `untagged_ids` turns the search text into filter sets,
 * `untagged_tasks` makes one capped read per set, the reads run in parallel, and `batch_of` merges
 * their rows into one ascending batch. The last id of a batch is the cursor that continues it, so
 * the reads and the merge must use the same size and the same order.
 */
#include "inbox/untagged.hpp"

#include "inbox/query.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::inbox::untagged {

using nlohmann::json;
using Rows = std::vector<json>;

std::uint64_t page_size(std::uint64_t requested) { return requested == 0 ? 1 : std::min(requested, kMaxBatch); }

std::vector<account::remote::Task<Rows>> untagged_tasks(const account::remote::Remote& remote,
                                                        const filters::Variants& variants, std::uint64_t size,
                                                        const std::optional<std::string>& cursor) {
    std::vector<account::remote::Task<Rows>> tasks;
    // The tasks keep references to `remote`, the set and `cursor`, so these must outlive the run;
    // `untagged_ids` holds `variants` in a local for that reason.
    for (const auto& set : variants)
        tasks.push_back([&remote, &set, size, &cursor] {
            auto q = filters::feed_query(set);
            q.param("select", "email_id").order("email_id.asc").param("limit", size);
            if (cursor) q.filter("email_id", "gt", *cursor);
            return remote.rows(filters::feed_view(set), q);
        });
    return tasks;
}

std::vector<std::string> untagged_ids_of(const std::vector<Rows>& results) {
    std::vector<std::string> ids;
    for (const auto& rows : results)
        for (const auto& row : rows)
            if (const auto* id = api::http::text_member(row, "email_id")) ids.push_back(*id);
    return ids;
}

Batch batch_of(const std::vector<Rows>& results, std::uint64_t size) {
    // Judged on the raw reads, before merging, because a full read may have more behind it. With
    // size 2, reads {a, c} and {b} merge to a, b, c and are cut to a, b with `done` false; c
    // returns after cursor b. No reads at all give an empty batch that is done.
    const bool all_short = std::all_of(results.begin(), results.end(), [&](const Rows& r) { return r.size() < size; });
    Batch b;
    b.ids = untagged_ids_of(results);
    std::sort(b.ids.begin(), b.ids.end());
    b.ids.erase(std::unique(b.ids.begin(), b.ids.end()), b.ids.end());
    b.done = all_short && b.ids.size() <= size;
    if (b.ids.size() > size) b.ids.resize(size);
    return b;
}

std::expected<Batch, api::http::ApiError> untagged_ids(const account::remote::Remote& remote,
                                                       std::string_view query_text,
                                                       const std::optional<std::string>& cursor,
                                                       std::uint64_t requested) {
    auto q = query::InboxQuery::from_search(query_text);
    // Set after parsing, so that it replaces a label taken from the text.
    q.label = "__none__";
    auto zone = query::organization_time_zone(remote);
    if (!zone) return std::unexpected(zone.error());
    q.time_zone = *zone;
    auto catalog = labels::catalog::load_catalog_cached(remote);
    if (!catalog) return std::unexpected(catalog.error());
    const auto variants = filters::variants_for(q, remote.scope, *catalog, true, true);
    const auto size = page_size(requested);
    auto results = account::remote::parallel(untagged_tasks(remote, variants, size, cursor));
    if (!results) return std::unexpected(results.error());
    return batch_of(*results, size);
}

}  // namespace tidepost::inbox::untagged
