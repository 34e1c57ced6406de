/*
 * Sizes a tidy-up by counting on the server instead of fetching the mail itself. estimate checks
 * the request and passes its steps and range to estimate_for, which prepares up to ten queries,
 * runs them in parallel, then reads the two arrival edges through edge_time in a second parallel
 * batch. Position in the counts list is what ties a query to its figure, so the filling and the
 * unpacking must change together. Overlaps with the grouping step are then removed by arithmetic,
 * with no further request.
 */
#include "tidy/estimate.hpp"

#include "tidy/scope.hpp"

#include <algorithm>
#include <functional>
#include <optional>

namespace tidepost::tidy::estimate {

namespace {

using nlohmann::json;
using server::serverdb::Query;

constexpr std::string_view kTable = "email_messages";

Query untagged(Query q, const store::Range& range) {
    if (range.untagged_only) q.filter("ai_labels", "eq", "[]");
    return q;
}

// Grouping takes open mail whose state actor is not a user. The untagged filter is left out here;
// callers add it where they need it.
Query grouped(Query q) {
    q.filter("handling_state", "eq", "open").filter("state_actor_type", "neq", "user");
    return q;
}

// Rows of the relabel step: processed by the AI, labels never edited by hand.
Query relabel_filters(const account::remote::Remote& remote, const store::Range& range) {
    auto q = scope::in_range(remote, range);
    q.filter("processing_status", "eq", "completed").filter("labels_edited_at", "is", "null");
    return untagged(q, range);
}

}  // namespace

// Sorting by arrival and taking one row makes "received_at.asc" give the oldest and
// "received_at.desc" the newest. The query is copied first because both edge tasks share the same
// base.
std::expected<json, api::http::ApiError> edge_time(const account::remote::Remote& remote, const Query& query,
                                                   std::string_view order) {
    Query q = query;
    q.param("select", "received_at").order(order).param("limit", std::uint64_t{1});
    auto rows = remote.rows(kTable, q);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return json(nullptr);
    return api::http::member_or_null(rows->front(), "received_at");
}

std::expected<json, api::http::ApiError> estimate_for(const core::state::AppState& state,
                                                      const account::remote::Remote& remote,
                                                      const std::vector<std::string>& steps, const store::Range& range) {
    const bool relabel = store::contains(steps, "relabel");
    const bool analyze = store::contains(steps, "analyze");
    const bool group = store::contains(steps, "group");
    const auto base = scope::in_range(remote, range);

    // Available mailboxes narrowed to the chosen ones; an empty choice keeps them all. Without the
    // group step the list stays empty.
    std::vector<std::string> usable;
    if (group) {
        for (auto& id : scope::available_mailboxes(state))
            if (range.mailbox_ids.empty() || store::contains(range.mailbox_ids, id)) usable.push_back(std::move(id));
    }
    // With no usable mailbox, counts 5 to 7 are left out and become 0, so no query goes out with
    // an empty mailbox list.
    const bool mailbox_ok = !usable.empty();
    auto on_usable = [&](Query q) {
        q.is_in("mailbox_id", usable);
        return q;
    };

    // The nine counts, and a tenth for "in range" below: a count whose
    // condition does not hold is 0 without a request.
    std::vector<std::optional<Query>> counts(10);
    counts[0] = untagged(base, range);
    if (relabel) counts[1] = relabel_filters(remote, range);
    if (analyze) counts[2] = scope::analyze_targets(remote, range);
    if (group) counts[3] = grouped(base);
    // Completed mail in the range that relabelling passes over because its labels were edited by
    // hand.
    if (relabel) {
        auto q = base;
        q = untagged(q, range);
        q.filter("processing_status", "eq", "completed").filter("labels_edited_at", "is", "not.null");
        counts[4] = q;
    }
    if (group && mailbox_ok) counts[5] = on_usable(grouped(base));
    if (relabel && group && mailbox_ok) counts[6] = on_usable(grouped(relabel_filters(remote, range)));
    if (analyze && group && mailbox_ok) counts[7] = on_usable(grouped(scope::analyze_targets(remote, range)));
    // Pending mail is outside relabel_filters, which demands "completed"; it is reported as
    // waiting only when relabelling was chosen without analysis.
    if (relabel && !analyze) {
        auto q = base;
        q.filter("processing_status", "eq", "pending").filter("labels_edited_at", "is", "null");
        counts[8] = untagged(q, range);
    }
    // Grouping ignores "untagged only", so mail with labels that is grouped
    // is in range too: the untagged ones among it are already in the scope.
    if (group && range.untagged_only) counts[9] = grouped(untagged(base, range));

    std::vector<account::remote::Task<std::int64_t>> tasks;
    for (const auto& q : counts) {
        // The query is captured by copy; remote is only borrowed, so the tasks must finish before
        // this function returns.
        tasks.push_back([&remote, q]() -> std::expected<std::int64_t, api::http::ApiError> {
            if (!q) return 0;
            Query asked = *q;
            asked.param("select", "id");
            auto n = remote.db->count(remote.token, kTable, asked);
            if (!n) return std::unexpected(account::remote::db_error(std::move(n.error())));
            return static_cast<std::int64_t>(std::min<std::uint64_t>(*n, INT64_MAX));
        });
    }
    auto n = account::remote::parallel(std::move(tasks));
    if (!n) return std::unexpected(n.error());

    std::vector<account::remote::Task<json>> edges;
    for (std::string_view order : {"received_at.asc", "received_at.desc"})
        edges.push_back([&remote, &base, order] { return edge_time(remote, base, order); });
    auto edge = account::remote::parallel(std::move(edges));
    if (!edge) return std::unexpected(edge.error());

    const auto& c = *n;
    const std::int64_t scope_n = c[0], relabel_n = c[1], analyze_n = c[2], group_in_range = c[3], manual = c[4],
                       group_n = c[5], relabel_group = c[6], analyze_group = c[7], waiting = c[8],
                       group_untagged = c[9];
    // total counts an e-mail once per step; emails takes the overlaps with grouping off again.
    // Relabel 100, analyze 40 and group 60 with overlaps 30 and 10 give total 200 and emails 160.
    // The counts are separate requests and mail may change between them, hence the floors at 0.
    const std::int64_t total = relabel_n + analyze_n + group_n;
    const std::int64_t emails =
        std::max<std::int64_t>(0, std::max<std::int64_t>(0, total - relabel_group) - analyze_group);
    // Every e-mail some step may touch: the scope, plus the labelled ones the
    // grouping takes when only untagged mail is re-categorised.
    const std::int64_t in_range =
        group && range.untagged_only ? scope_n + std::max<std::int64_t>(0, group_in_range - group_untagged) : scope_n;
    // With those numbers estimateSeconds is (120 + 200 + 15) / 4 = 83 in whole-number division,
    // and long turns true only from 5001 in a single step. unavailable is the groupable mail
    // outside the usable mailboxes.
    return json{{"scope", scope_n},
                {"inRange", in_range},
                {"relabel", relabel_n},
                {"analyze", analyze_n},
                {"group", group_n},
                {"manual", manual},
                {"waiting", waiting},
                {"unavailable", std::max<std::int64_t>(0, group_in_range - group_n)},
                {"total", total},
                {"emails", emails},
                {"aiEmails", analyze_n},
                {"long", std::max({relabel_n, analyze_n, group_n}) > 5000},
                {"estimateSeconds", (3 * analyze_n + 2 * relabel_n + group_n / 4) / 4},
                {"earliest", (*edge)[0]},
                {"latest", (*edge)[1]}};
}

api::http::Result estimate(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = scope::manager(state);
    if (!remote) return std::unexpected(remote.error());
    auto body = scope::query_body(req);
    auto steps = scope::read_steps(scope::split_list(req, "steps"));
    if (!steps) return std::unexpected(steps.error());
    auto range = scope::read_range(body);
    if (!range) return std::unexpected(range.error());
    auto e = estimate_for(state, *remote, *steps, *range);
    if (!e) return std::unexpected(e.error());
    return api::http::Resp::json(std::move(*e));
}

}  // namespace tidepost::tidy::estimate
