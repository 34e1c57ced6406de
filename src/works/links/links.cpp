/*
 * Turns the team's link rows into a map keyed by e-mail, whichever of the two columns was
 * filtered.
 */
#include "works/links/links.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::works::links {

std::expected<Links, api::http::ApiError> work_links(const account::remote::Remote& remote, std::string_view column,
                                                     const std::vector<std::string>& values) {
    Links out;
    if (values.empty()) return out;
    server::serverdb::Query q;
    // The team filter sits in the query handed to `rows_in`, next to its column filter.
    q.param("select", "email_id,work_id").filter("team_id", "eq", remote.scope.team_id).param("limit", std::uint64_t{1000});
    auto rows = remote.rows_in("work_emails", column, values, q);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
        const auto* email = api::http::text_member(row, "email_id");
        const auto* work = api::http::text_member(row, "work_id");
        // With a `work_id` filter, several e-mails of one work each keep their own entry.
        if (email && work) out[*email] = *work;
    }
    return out;
}

}  // namespace tidepost::works::links
