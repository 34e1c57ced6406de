/*
 * Produces one page of feed rows for a list of filter sets. `fetch_feed` lets the server sort and
 * page a single set; with several it reads the head of each set in parallel, drops repeated
 * e-mails with `merge_feed`, orders the union with `sort_feed` and cuts the page out of it. The
 * local comparison has to agree with the order text sent to the server, because the rows each read
 * returns were picked by that text.
 */
#include "inbox/feed.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <numeric>
#include <optional>
#include <set>
#include <string>

namespace tidepost::inbox::feed {

namespace {

std::string text_of(const nlohmann::json& row, const char* column) { return api::http::text_or_empty(row, column); }

// What a row sorts by, read once.
struct Key {
    // Empty when the text does not parse; `compare_keys` then falls back to `text`.
    std::optional<std::chrono::system_clock::time_point> at;  // parsed `conversation_sort_at`
    std::string text;                                          // its text, or the deadline key
    std::string id;
};

// With the deadline sort `at` and `id` stay empty, so rows with equal deadline keys tie and the
// stable sort leaves them in merged order.
Key key_of(const nlohmann::json& row, bool deadline_sort) {
    Key k;
    if (deadline_sort) {
        k.text = text_of(row, "mail_workflow_deadline_sort_key");
        return k;
    }
    k.text = text_of(row, "conversation_sort_at");
    k.at = core::util::parse_rfc3339(k.text);
    k.id = text_of(row, "email_id");
    return k;
}

// `less` means nearer the top of the page. Instants are compared, not their spelling:
// "2024-05-01T10:00:00+02:00" is 08:00 UTC and so comes after "2024-05-01T09:00:00Z", though its
// text is greater.
std::weak_ordering compare_keys(const Key& a, const Key& b, bool deadline_sort) {
    if (deadline_sort) return a.text <=> b.text;
    // Parsed and unparsed rows are kept in two separate blocks; mixing instant and text
    // comparisons across them could form a cycle, which `std::stable_sort` does not allow.
    if (a.at.has_value() != b.at.has_value()) return a.at ? std::weak_ordering::less : std::weak_ordering::greater;
    if (a.at) {
        if (*a.at != *b.at) return *a.at > *b.at ? std::weak_ordering::less : std::weak_ordering::greater;
    } else if (a.text != b.text) {
        return a.text > b.text ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    if (a.id == b.id) return std::weak_ordering::equivalent;
    return a.id > b.id ? std::weak_ordering::less : std::weak_ordering::greater;
}

}  // namespace

std::weak_ordering compare_feed(const nlohmann::json& a, const nlohmann::json& b, bool deadline_sort) {
    return compare_keys(key_of(a, deadline_sort), key_of(b, deadline_sort), deadline_sort);
}

void sort_feed(Rows& rows, bool deadline_sort) {
    std::vector<Key> keys;
    keys.reserve(rows.size());
    for (const auto& r : rows) keys.push_back(key_of(r, deadline_sort));
    std::vector<std::size_t> order(rows.size());
    // Positions are sorted instead of rows, so the comparator reads just the prepared keys and
    // each row is moved once, after the order is settled.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return compare_keys(keys[x], keys[y], deadline_sort) < 0;
    });
    Rows sorted;
    sorted.reserve(rows.size());
    for (auto i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

Rows merge_feed(std::vector<Rows> results) {
    Rows out;
    std::set<std::string, std::less<>> seen;
    for (auto& rows : results)
        for (auto& row : rows)
            if (seen.insert(text_of(row, "email_id")).second) out.push_back(std::move(row));
    return out;
}

std::expected<Rows, api::http::ApiError> fetch_feed(const account::remote::Remote& remote,
                                                    const filters::Variants& variants, const query::InboxQuery& q,
                                                    std::string_view select,
                                                    const std::function<void()>& placed) {
    if (variants.empty()) return Rows{};
    // `key_of` reads this column when several sets are sorted here, so it must be selected along
    // with the caller's columns.
    const std::string columns = q.deadline_sort ? std::string(select) + ",mail_workflow_deadline_sort_key" : std::string(select);
    const auto order = q.deadline_sort ? kDeadlineOrder : kOrder;
    auto base = [&](const filters::FilterSet& set) {
        auto query = filters::feed_query(set);
        query.param("select", columns).order(order);
        return query;
    };
    if (variants.size() == 1) {
        auto query = base(variants.front());
        query.param("limit", q.limit).param("offset", q.offset);
        server::serverdb::GatePlaceWatch watch(placed);
        return remote.rows(filters::feed_view(variants.front()), query);
    }
    std::vector<account::remote::Task<Rows>> tasks;
    // The tasks hold references to the sets and to `base`, which itself refers to `columns` and
    // `order`; these must stay alive until `parallel` has returned.
    for (const auto& set : variants)
        tasks.push_back([&remote, &set, &base, &q, &placed] {
            auto query = base(set);
            // The whole page may come from one set, so each read starts at the top and covers
            // everything up to the page's end: offset 40 with limit 20 asks for 60 rows. A sum
            // that would overflow is held at the maximum.
            query.param("limit", q.offset > UINT64_MAX - q.limit ? UINT64_MAX : q.offset + q.limit);
            server::serverdb::GatePlaceWatch watch(placed);
            return remote.rows(filters::feed_view(set), query);
        });
    auto results = account::remote::parallel(std::move(tasks));
    if (!results) return std::unexpected(results.error());
    auto rows = merge_feed(std::move(*results));
    sort_feed(rows, q.deadline_sort);
    // An offset past the end is pulled back to the row count, which gives an empty page: with 45
    // rows, offset 40 and limit 20 yield rows 40 to 44, offset 60 yields none.
    const auto from = std::min<std::uint64_t>(q.offset, rows.size());
    const auto to = std::min<std::uint64_t>(rows.size(), from + q.limit);
    return Rows(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(from)),
                std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(to)));
}

}  // namespace tidepost::inbox::feed
