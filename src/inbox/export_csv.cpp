/*
 * Runs the export as one chain in which a failed step ends the request: zone and catalogue, total
 * and team name, rows, names, audit row, CSV text. The count and the row reading get the same
 * variants, so both describe one selection. Names are looked up only for ids found in the rows, so
 * the rows must be read first. The audit row records how many rows were read, so it comes after
 * the reading, and before any text is built.
 */
#include "inbox/export_csv.hpp"

#include "account/remote.hpp"
#include "api/timing.hpp"
#include "inbox/counts.hpp"
#include "inbox/export_rows.hpp"
#include "inbox/feed.hpp"
#include "inbox/filters.hpp"
#include "inbox/query.hpp"
#include "labels/catalog/catalog.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::inbox::export_csv {

namespace {

using nlohmann::json;
using api::http::ApiError;
using account::remote::Remote;
using export_rows::Names;
using export_rows::Rows;
using server::serverdb::Query;

// The selection's rows in pages of 500, at most `cap` of them; a short page
// ends the reading.
std::expected<Rows, ApiError> read_rows(const Remote& remote, const filters::Variants& variants, query::InboxQuery q,
                                        std::uint64_t cap) {
    Rows rows;
    // The request's own offset and limit are replaced, so an export starts at the first row
    // whatever page the list shows. q is a copy, so the caller's query stays as it was.
    q.offset = 0;
    q.limit = kPageRows;
    // With a cap of 1200 the pages start at 0, 500 and 1000. With a cap of 1000, two full pages
    // end the loop without a third request.
    while (q.offset < cap) {
        auto page = feed::fetch_feed(remote, variants, q, export_rows::kExportColumns);
        if (!page) return std::unexpected(page.error());
        const bool full = page->size() == kPageRows;
        rows.insert(rows.end(), std::make_move_iterator(page->begin()), std::make_move_iterator(page->end()));
        if (!full) break;
        q.offset += kPageRows;
    }
    if (rows.size() > kMaxRows) rows.resize(kMaxRows);
    return rows;
}

// No ids means no request. A rule that the server does not return is missing from the map, and
// workflow_cell then writes its text for a deleted one.
std::expected<Names, ApiError> rule_names(const Remote& remote, const Rows& rows) {
    const auto ids = export_rows::rule_ids(rows);
    if (ids.empty()) return Names{};
    Query q;
    q.param("select", "id,name").filter("team_id", "eq", remote.scope.team_id).param("limit", std::uint64_t{500});
    auto found = remote.rows_in("mail_alert_rules", "id", ids, q);
    if (!found) return std::unexpected(found.error());
    return export_rows::rule_names(*found);
}

// Works like rule_names for the owners; owner_cell writes a general word for an id the reply
// lacks.
std::expected<Names, ApiError> member_names(const Remote& remote, const Rows& rows) {
    const auto ids = export_rows::owner_ids(rows);
    if (ids.empty()) return Names{};
    Query q;
    q.param("select", "id,display_name,email").param("limit", std::uint64_t{1000});
    auto found = remote.rows_in("profiles", "id", ids, q);
    if (!found) return std::unexpected(found.error());
    return export_rows::member_names(*found);
}

}  // namespace

api::http::Result get(const core::state::AppState& state, const api::http::Req& req) {
    api::timing::Steps timer("收件箱导出");
    auto connected = account::remote::connect(state);
    if (!connected) return std::unexpected(connected.error());
    const Remote& remote = *connected;
    const auto& scope = remote.scope;

    auto q = query::InboxQuery::from_req(req);
    auto zone = query::organization_time_zone(remote);
    if (!zone) return std::unexpected(zone.error());
    // Must be set before variants_for reads q. The same zone later formats the time cells and the
    // stamp in the file name.
    q.time_zone = *zone;
    auto catalog = labels::catalog::load_catalog_cached(remote);
    if (!catalog) return std::unexpected(catalog.error());
    const auto variants = filters::variants_for(q, scope, *catalog, true, true);
    timer.mark("时区和分类目录");

    // the size of the selection beside the team's name
    std::vector<account::remote::Task<json>> tasks{
        [&]() -> std::expected<json, ApiError> {
            auto n = counts::count_variants(remote, q, *catalog, variants, false);
            if (!n) return std::unexpected(n.error());
            return json(*n);
        },
        [&]() -> std::expected<json, ApiError> {
            Query tq;
            tq.param("select", "name").filter("id", "eq", scope.team_id);
            auto team = remote.row("teams", tq);
            if (!team) return std::unexpected(team.error());
            return *team ? api::http::member_or_null(**team, "name") : json(nullptr);
        },
    };
    // The results are taken by index, so the order of the tasks matters: the total first, the
    // team's name second. Both are wrapped as json because the tasks share one result type.
    auto both = account::remote::parallel(std::move(tasks));
    if (!both) return std::unexpected(both.error());
    const std::uint64_t total = (*both)[0].get<std::uint64_t>();
    // A missing team or a name that is not text is recorded as null and does not stop the export.
    json chain = (*both)[1].is_string() ? (*both)[1] : json(nullptr);
    timer.mark("总数和团队");

    Rows rows;
    // An empty selection skips the reading but still gives an audit row and a file with just the
    // header line.
    if (total > 0) {
        auto read = read_rows(remote, variants, q, std::min(total, kMaxRows));
        if (!read) return std::unexpected(read.error());
        rows = std::move(*read);
    }
    timer.mark(fmt::format("读 {} 行", rows.size()));

    auto rules = rule_names(remote, rows);
    if (!rules) return std::unexpected(rules.error());
    auto members = member_names(remote, rows);
    if (!members) return std::unexpected(members.error());
    timer.mark("流程和成员名");

    // capped compares the count with the rows really read: a total of 3200 with 2000 rows gives
    // true. It is also true when rows left the selection between count and reading, as with 10
    // counted and 9 read.
    json changes = {{"chain", std::move(chain)},
                    {"filters", export_rows::export_filters(req.query_params)},
                    {"rows", rows.size()},
                    {"total", total},
                    {"capped", total > rows.size()}};
    auto audit = remote.insert(
        "audit_logs", account::remote::audit_row(scope, "inbox.export", "monitoring_chain", scope.team_id, std::move(changes)));
    if (!audit) return std::unexpected(account::remote::db_error(std::move(audit.error())));
    timer.mark("审计");

    // The header goes in first, since export_lines appends to the list.
    std::vector<std::string> lines{export_rows::header_line(req.lang)};
    export_rows::export_lines(rows, *rules, *members, q.time_zone, req.lang, lines);
    return api::http::Resp::file(export_rows::csv_file(lines), "text/csv; charset=utf-8",
                                 export_rows::file_name(req.lang, q.time_zone, std::chrono::system_clock::now()), false);
}

}  // namespace tidepost::inbox::export_csv
