/*
 * Answers the workflow screen by joining several server reads into one JSON object. list settles
 * the caller's context, then either hands over to labels_view for the short answer or runs four
 * reads in parallel and follows them with the ones that come after. Both paths pass the workflow
 * rows and the label catalogue through resolve_label_references before showing them. The first
 * failed read ends the request with its error, so no partly filled answer is sent.
 */
#include "workflows/listing.hpp"

#include "core/util.hpp"
#include "integrations/readers/readers.hpp"
#include "integrations/team_assign/label_rules.hpp"
#include "workflows/members.hpp"
#include "workflows/records.hpp"
#include "workflows/repair.hpp"
#include "workflows/shapes.hpp"
#include "workflows/webhooks.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace tidepost::workflows {

using nlohmann::json;
using api::http::member_or_null;
using server::serverdb::Query;

std::expected<std::vector<json>, api::http::ApiError> sample_emails(const account::remote::Remote& remote,
                                                                  std::string_view columns, int days) {
    Query q;
    q.param("select", columns).filter("team_id", "eq", remote.scope.team_id);
    // With 0 or fewer days no lower bound is set, and the row limit alone bounds the sample.
    if (days > 0)
        q.filter("received_at", "gte",
                 core::util::iso_millis(std::chrono::system_clock::now() - std::chrono::hours(24) * days));
    q.filter("deleted_at", "is", "null").order("received_at.desc").param("limit", std::uint64_t{2000});
    return remote.rows("email_messages", q);
}

// Reads the catalogue on a second thread while the calling thread reads the rules. Both results
// are returned even if one failed, leaving the caller to decide which error matters.
LabelUsage label_usage(const account::remote::Remote& remote) {
    // A placeholder error, since the variable must hold something before the thread assigns the
    // real result.
    std::expected<labels::catalog::Catalog, api::http::ApiError> catalog = std::unexpected(api::http::ApiError(500, "并发请求崩溃了"));
    std::thread reader([&] {
        try {
            // Caught inside the thread because an exception leaving a std::thread's function ends
            // the whole process.
            catalog = labels::catalog::load_catalog(remote);
        } catch (...) {
            catalog = std::unexpected(api::http::ApiError(500, "并发请求崩溃了"));
        }
    });
    auto rules = remote.scope.personal ? list_workflows(remote) : integrations::team_assign::label_rules(remote);
    // `catalog` is written by the other thread, so it may be read only after this join.
    reader.join();
    return LabelUsage{std::move(rules), std::move(catalog)};
}

namespace {

api::http::Result labels_view(const account::remote::Remote& remote) {
    auto usage = label_usage(remote);
    // When both reads failed, the catalogue's error is the one reported.
    if (!usage.catalog) return std::unexpected(std::move(usage.catalog.error()));
    if (!usage.rules) return std::unexpected(std::move(usage.rules.error()));
    auto resolved = resolve_label_references(remote, *usage.catalog, std::move(*usage.rules), false);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    json entries = json::array();
    for (const auto& row : resolved->rows)
        entries.push_back({{"id", member_or_null(row, "id")}, {"labelKeys", present(row)["labelKeys"]}});
    return api::http::Resp::json({{"workflows", std::move(entries)}});
}

}  // namespace

api::http::Result list(const core::state::AppState& state, const api::http::Req& req, const account::remote::Remote* as) {
    auto remote = context(state, req, false, as);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // Decided before "days" is looked at, so the short view ignores that parameter and makes none
    // of the reads below.
    if (req.query("view") == "labels") return labels_view(*remote);
    const auto days_text = req.query("days");
    // The query text goes in as a JSON string and the default as the number 30; the normalised
    // value is both used for the sample and reported back as "days".
    const int days = normalise_days(days_text ? json(*days_text) : json(30));

    using account::remote::Rows;
    // The order of these tasks fixes the indices used below: IM apps 0, organization 1, workflows
    // 2, channels 3. A task added or moved here must be matched there, and in the size check.
    std::vector<account::remote::Task<Rows>> reads;
    reads.push_back([&]() { return integrations::readers::list_im_apps(*remote); });
    reads.push_back([&]() {
        Query q;
        q.param("select", "platform_cairn_enabled").filter("id", "eq", remote->scope.organization_id).param("limit", std::uint64_t{1});
        return remote->rows("organizations", q);
    });
    reads.push_back([&]() { return list_workflows(*remote); });
    reads.push_back([&]() { return generic_channels(*remote); });
    auto first = account::remote::parallel(std::move(reads));
    if (!first) return std::unexpected(std::move(first.error()));
    // Guards the fixed indexing that follows.
    if (first->size() != 4) return std::unexpected(api::http::ApiError(500, "读取工作流出错"));
    const auto& apps = (*first)[0];
    const auto& organization = (*first)[1];
    // Not const, unlike its neighbours, because the rows are moved into resolve_label_references;
    // afterwards they must be read from `resolved`.
    auto& workflows = (*first)[2];
    const auto& channels = (*first)[3];

    // Waits for the first batch because it takes the IM app rows as input.
    auto members = load_members(*remote, apps);
    if (!members) return std::unexpected(std::move(members.error()));
    auto selections = webhook_selections(*remote);
    if (!selections) return std::unexpected(std::move(selections.error()));
    auto catalog = labels::catalog::load_catalog(*remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    auto resolved = resolve_label_references(*remote, *catalog, std::move(workflows), false);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // These columns are what email_match has to work with; one it comes to need must be added to
    // this list.
    auto sample = sample_emails(*remote, "id,ai_labels,action_type,importance,processing_status", days);
    if (!sample) return std::unexpected(std::move(sample.error()));

    // Filled in the same loop, so entry i of "workflows" and entry i of "matching.workflows" come
    // from the same row.
    json listed = json::array(), inputs = json::array();
    for (const auto& row : resolved->rows) {
        auto w = present(row);
        // A workflow without an entry in the selections, or without a text id, shows an empty
        // array rather than null.
        json ids = json::array();
        if (const auto* id = api::http::text_member(row, "id"))
            if (auto it = selections->find(*id); it != selections->end()) ids = it->second;
        w["webhookChannelIds"] = std::move(ids);
        listed.push_back(std::move(w));
        inputs.push_back(match_input(row));
    }
    json options = json::array();
    for (const auto& c : channels) {
        // A missing hint becomes an empty string, while the other members of the option become
        // null when absent.
        const auto* hint = api::http::text_member(c, "webhook_hint");
        options.push_back({{"id", member_or_null(c, "id")},
                           {"name", member_or_null(c, "name")},
                           {"hint", hint ? *hint : std::string()},
                           {"enabled", member_or_null(c, "enabled")}});
    }
    json emails = json::array();
    for (const auto& e : *sample) emails.push_back(email_match(e));
    // True only for a literal true: no organization row, a null or any other value reads as not
    // configured.
    const bool cairn = !organization.empty() && member_or_null(organization.front(), "platform_cairn_enabled") == json(true);
    return api::http::Resp::json({{"workflows", std::move(listed)},
                                  {"members", std::move(*members)},
                                  {"webhookOptions", std::move(options)},
                                  {"imApps", integrations::readers::im_app_statuses(apps)},
                                  {"cairnConfigured", cairn},
                                  {"days", days},
                                  {"canManage", remote->scope.team_role == "team_admin"},
                                  {"repairableLabelReferences", resolved->changed},
                                  {"chainName", remote->scope.space_name},
                                  {"matching",
                                   {{"workflows", std::move(inputs)},
                                    {"emails", std::move(emails)},
                                    {"catalog", catalog_parents(*catalog)}}}});
}

}  // namespace tidepost::workflows
