/*
 * Answers the settings page's requests about an organisation's IM apps. Each handler first gets a
 * remote from tenant_admin and returns its error before doing anything else. Listing and deletion
 * work directly on the organization_im_apps rows, while save and test pass the request body to the
 * desktop-im-app workflow and then read the row again, so the page gets the stored state and not
 * what it sent. Rows reach the page only through public_im_app.
 */
#include "integrations/im_apps.hpp"

#include "integrations/calls.hpp"
#include "integrations/readers/readers.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::integrations {

using nlohmann::json;
using api::http::member_or_null;
using server::serverdb::Query;

namespace {

// The order here is also the order of the apps in the list answer.
constexpr const char* kProviders[] = {"feishu", "dingtalk", "wecom"};
constexpr std::string_view kBadProvider = "请选择飞书、钉钉或企业微信";

api::http::ApiError bad_provider() { return api::http::ApiError(400, std::string(kBadProvider)); }

// Without a row, or when text_member finds no text, the result is "" and not null, so these
// members are strings in every case.
json text_or_blank(const json* row, const char* name) {
    const auto* t = row ? api::http::text_member(*row, name) : nullptr;
    return t ? json(*t) : json("");
}

}  // namespace

// Compares as JSON values, so null, a number or "Feishu" with a capital fails. Callers rely on
// this: once it returns true, get<std::string>() on the value cannot throw.
bool is_im_provider(const json& value) {
    for (const char* p : kProviders)
        if (value == json(p)) return true;
    return false;
}

// Only a JSON true counts as enabled; 1 or "true" gives false. Without a row both test members are
// null.
json public_im_app(std::string_view provider, const json* row) {
    return {{"provider", std::string(provider)},
            {"configured", row != nullptr},
            {"enabled", row != nullptr && member_or_null(*row, "enabled") == json(true)},
            {"appKey", text_or_blank(row, "app_key")},
            {"agentId", text_or_blank(row, "agent_id")},
            {"secretHint", text_or_blank(row, "secret_hint")},
            {"lastTestedAt", row ? member_or_null(*row, "last_tested_at") : json()},
            {"lastTestError", row ? member_or_null(*row, "last_test_error") : json()}};
}

std::expected<json, api::http::ApiError> read_im_app(const account::remote::Remote& remote, std::string_view provider) {
    Query q;
    q.param("select", "provider,enabled,app_key,agent_id,secret_hint,last_tested_at,last_test_error")
        .filter("organization_id", "eq", remote.scope.organization_id)
        .filter("provider", "eq", provider);
    auto row = remote.row("organization_im_apps", q);
    if (!row) return std::unexpected(std::move(row.error()));
    // A successful read may still hold no row. That is not an error: the null pointer yields an
    // app with "configured" false.
    return public_im_app(provider, *row ? &**row : nullptr);
}

api::http::Result im_apps(const core::state::AppState& state) {
    auto remote = tenant_admin(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto rows = readers::list_im_apps(*remote);
    if (!rows) return std::unexpected(std::move(rows.error()));
    json apps = json::array();
    for (const char* provider : kProviders) {
        // Stays null when no row names this provider, so the page still gets an entry for it. With
        // duplicate rows the first one wins.
        const json* chosen = nullptr;
        for (const auto& r : *rows)
            if (member_or_null(r, "provider") == json(provider)) {
                chosen = &r;
                break;
            }
        apps.push_back(public_im_app(provider, chosen));
    }
    return api::http::Resp::json({{"apps", std::move(apps)}});
}

api::http::Result im_app_save(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = tenant_admin(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    const json body = body_json(req);
    const json& provider = member_or_null(body, "provider");
    // Checked before the workflow runs, so an unknown provider never reaches it.
    if (!is_im_provider(provider)) return std::unexpected(bad_provider());
    auto answer = run(state, "desktop-im-app", workflow_input(req.body, "save"));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status >= 400)
        return std::unexpected(
            api::http::ApiError(error_status(answer->status), answer_error(answer->body, "保存失败，请稍后重试", false)));
    auto app = read_im_app(*remote, provider.get<std::string>());
    if (!app) return std::unexpected(std::move(app.error()));
    const auto& cleared = member_or_null(answer->body, "accountsCleared");
    std::uint64_t count = 0;
    // The JSON library keeps signed and unsigned integers apart, so both kinds are accepted. 3
    // gives 3; -1, 2.5, "3" or a missing member leaves 0.
    if (cleared.is_number_unsigned() || (cleared.is_number_integer() && cleared.get<std::int64_t>() >= 0))
        count = cleared.get<std::uint64_t>();
    return api::http::Resp::json({{"app", std::move(*app)}, {"accountsCleared", count}});
}

api::http::Result im_app_test(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = tenant_admin(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    const json body = body_json(req);
    if (member_or_null(body, "action") != json("test")) return std::unexpected(api::http::ApiError(400, "不支持的操作"));
    const json& provider = member_or_null(body, "provider");
    if (!is_im_provider(provider)) return std::unexpected(bad_provider());
    auto answer = run(state, "desktop-im-app", workflow_input(req.body, "test"));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // read again whatever the outcome: the page shows the time and error just recorded
    auto app = read_im_app(*remote, provider.get<std::string>());
    if (!app) return std::unexpected(std::move(app.error()));
    if (answer->status < 400) return api::http::Resp::json({{"ok", true}, {"app", std::move(*app)}});
    // A status of 1000 or more cannot be sent as an HTTP status, so it goes out as 200 with the
    // error in the body: 1003 becomes 200, 422 stays 422.
    return api::http::Resp::json({{"error", answer_error(answer->body, "测试失败，请稍后重试", false)}, {"app", std::move(*app)}},
                                 answer->status >= 1000 ? 200 : answer->status);
}

api::http::Result im_app_delete(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = tenant_admin(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto provider = req.query("provider");
    if (!provider || !is_im_provider(json(*provider))) return std::unexpected(bad_provider());
    Query q;
    // Both filters are needed: the provider alone would not limit the removal to this
    // organisation.
    q.filter("organization_id", "eq", remote->scope.organization_id).filter("provider", "eq", *provider);
    auto removed = remote->remove("organization_im_apps", q);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return api::http::Resp::json({{"success", true}});
}

}  // namespace tidepost::integrations
