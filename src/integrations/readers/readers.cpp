/*
 * Reads group channels and IM app rows for the remote's team or organisation, and shapes rows
 * already read into what other features show. The two list functions query the server and pass its
 * error on; im_app_statuses and public_accounts only transform their arguments, both using
 * first_app to settle which row stands for a provider.
 */
#include "integrations/readers/readers.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::integrations::readers {

using nlohmann::json;
using api::http::member_or_null;

std::expected<std::vector<json>, api::http::ApiError> list_channels(const account::remote::Remote& remote) {
    server::serverdb::Query q;
    q.param("select",
            "id,team_id,provider,name,enabled,events,min_level,cairn_group_id,cairn_group_code,encrypted_webhook_url,"
            "webhook_hint,encrypted_secret,owner_rule_id,owner_fallback")
        .filter("team_id", "eq", remote.scope.team_id)
        .order("created_at.asc")
        .param("limit", std::uint64_t{50});
    return remote.rows("mail_alert_group_channels", q);
}

std::expected<std::vector<json>, api::http::ApiError> list_im_apps(const account::remote::Remote& remote) {
    server::serverdb::Query q;
    q.param("select", "provider,enabled,app_key,agent_id,secret_hint,last_tested_at,last_test_error")
        .filter("organization_id", "eq", remote.scope.organization_id)
        .param("limit", std::uint64_t{10});
    return remote.rows("organization_im_apps", q);
}

namespace {
// The pointer refers into `apps`, so it is valid only while that vector is unchanged.
const json* first_app(const std::vector<json>& apps, const json& provider) {
    for (const auto& a : apps)
        if (member_or_null(a, "provider") == provider) return &a;
    return nullptr;
}
}  // namespace

json im_app_statuses(const std::vector<json>& apps) {
    json out = json::object();
    for (const char* provider : {"feishu", "dingtalk", "wecom"}) {
        const json* app = first_app(apps, json(provider));
        // A provider without a row still gets an entry, with both flags false.
        out[provider] = {{"configured", app != nullptr},
                         {"enabled", app != nullptr && member_or_null(*app, "enabled") == json(true)}};
    }
    return out;
}

std::map<std::string, json> public_accounts(const std::vector<json>& accounts, const std::vector<json>& apps) {
    std::map<std::string, json> out;
    for (const auto& row : accounts) {
        const json& provider = member_or_null(row, "provider");
        const json& profile = member_or_null(row, "profile_id");
        // Both values become map keys below, and get<std::string>() would throw on anything but a
        // string.
        if (!provider.is_string() || !profile.is_string()) continue;
        if (provider != json("dingtalk")) {
            const json* app = first_app(apps, provider);
            // An account with key "a1" is dropped when the app now has "b2". With no app row for
            // the provider there is nothing to compare, so the account stays.
            if (app && member_or_null(*app, "app_key") != member_or_null(row, "app_key")) continue;
        }
        // A second row for the same person and provider replaces the first. Any source other than
        // "auto" is shown as "manual".
        out[profile.get<std::string>()][provider.get<std::string>()] = {
            {"matchedBy", member_or_null(row, "matched_by")},
            {"matchedValue", member_or_null(row, "matched_value")},
            {"source", member_or_null(row, "source") == json("auto") ? "auto" : "manual"}};
    }
    return out;
}

}  // namespace tidepost::integrations::readers
