/*
 * Reads the organisation's app switches and reduces them to a sorted list of enabled ids, passing
 * a failed read on unchanged.
 */
#include "account/apps.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::account::apps {

std::expected<remote::Rows, api::http::ApiError> rows(const account::remote::Remote& remote) {
    server::serverdb::Query q;
    q.param("select", "app_id,enabled").filter("organization_id", "eq", remote.scope.organization_id).param("limit", 50);
    return remote.rows("organization_app_purchases", q);
}

std::expected<std::vector<std::string>, api::http::ApiError> enabled_ids(const account::remote::Remote& remote) {
    auto all = rows(remote);
    if (!all) return std::unexpected(std::move(all.error()));
    std::vector<std::string> ids;
    for (const auto& r : *all) {
        // The object test comes first because value() throws on other JSON types. A missing
        // `enabled` reads as null and counts as off.
        if (!r.is_object() || r.value("enabled", nlohmann::json()) != true) continue;
        auto it = r.find("app_id");
        if (it != r.end() && it->is_string()) ids.push_back(it->get<std::string>());
    }
    // Sorting makes the result independent of row order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace tidepost::account::apps
