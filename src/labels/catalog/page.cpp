// GET /api/email-labels: the catalogue page in its management form, or the
// labels the caller may choose from.
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::labels::catalog {

// Connecting and loading the catalogue come before the query is looked at, so a failure of either
// is answered the same way for both forms.
api::http::Result list(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    auto catalog = load_catalog(*remote);
    if (!catalog) return std::unexpected(catalog.error());
    const auto& scope = remote->scope;
    // Only the exact value "1" selects the management form; an absent or different value gets the
    // choice list, in catalogue order.
    if (req.query("manage") != "1") return api::http::Resp::json({{"labels", visible_options(*catalog, scope.profile_id)}});

    // One flat list: a child whose sort order is lower than its parent's comes first.
    auto flat = *catalog;
    // Being stable, the sort leaves labels that tie under sorts_before in catalogue order.
    std::stable_sort(flat.begin(), flat.end(), sorts_before);
    auto labels = nlohmann::json::array();
    // No visible_to filter here, unlike the choice list: the management form carries members-only
    // labels too.
    for (const auto& l : flat) labels.push_back(l.managed(scope.profile_id));
    // The caller is the sole member listed, with a fixed role; the rights below come from
    // team_role instead.
    nlohmann::json member = {{"id", scope.profile_id},
                             {"name", scope.display_name},
                             {"email", scope.email ? nlohmann::json(*scope.email) : nlohmann::json(nullptr)},
                             {"role", "owner"}};
    // A "team_admin" gets canManage and canAct, a "member" canAct alone, another role neither.
    return api::http::Resp::json({{"ready", true},
                                  {"labels", std::move(labels)},
                                  {"members", nlohmann::json::array({std::move(member)})},
                                  {"currentProfileId", scope.profile_id},
                                  {"canManage", scope.team_role == "team_admin"},
                                  {"canAct", scope.team_role == "team_admin" || scope.team_role == "member"},
                                  {"canManageTenant", false},
                                  {"chainName", scope.space_name},
                                  {"limits", {{"name", kNameLimit}, {"description", kDescriptionLimit}, {"examples", kExamplesLimit}, {"total", kCatalogLimit}}}});
}

}  // namespace tidepost::labels::catalog
