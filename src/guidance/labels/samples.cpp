/*
 * Reads the team's mail as samples and holds back what the caller may not see. Both readers start
 * from the same team query and apply the same label check to the rows after the read, so the
 * catalogue passed in must be loaded first.
 */
#include "guidance/labels/samples.hpp"

#include "screening/label_ai/helpers.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::guidance::label_design {

using nlohmann::json;

namespace {

// Judges by the row's "ai_labels", so that column has to be among those selected.
bool visible(const account::remote::Remote& remote, const labels::catalog::Catalog& catalog, const json& row) {
    return labels::catalog::email_visible_to(catalog, api::http::member_or_null(row, "ai_labels"), remote.scope.profile_id);
}

}  // namespace

std::expected<std::vector<json>, api::http::ApiError> visible_recent(const account::remote::Remote& remote,
                                                                     const labels::catalog::Catalog& catalog,
                                                                     std::size_t limit) {
    auto q = screening::label_ai::team_emails(remote);
    q.param("select", screening::label_ai::kSampleColumns).order("received_at.desc").param("limit", std::uint64_t{limit});
    auto rows = remote.rows("email_messages", q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // The limit was applied by the query, before this step, and hidden rows are not replaced: 60
    // read with 8 hidden leave 52, still newest first.
    std::erase_if(*rows, [&](const json& row) { return !visible(remote, catalog, row); });
    return std::move(*rows);
}

std::expected<std::optional<json>, api::http::ApiError> visible_email(const account::remote::Remote& remote,
                                                                      const labels::catalog::Catalog& catalog,
                                                                      std::string_view id) {
    auto q = screening::label_ai::team_emails(remote);
    q.param("select", screening::label_ai::kSampleColumns).filter("id", "eq", id);
    auto row = remote.row("email_messages", q);
    if (!row) return std::unexpected(std::move(row.error()));
    // Hidden mail gives the same empty result as mail that does not exist, so callers cannot tell
    // them apart.
    if (*row && !visible(remote, catalog, **row)) return std::optional<json>();
    return std::move(*row);
}

}  // namespace tidepost::guidance::label_design
