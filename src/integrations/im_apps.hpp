// The organisation's IM apps (Feishu, DingTalk, WeCom) on the tenant
// settings page: listed and deleted here, saved and tested through the
// server workflow that keeps the app secret. The page sees only the
// public shape of an app, with the server's hint of the secret.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string_view>

namespace tidepost::integrations {

// The page's view of a provider's app row (none: not configured).
nlohmann::json public_im_app(std::string_view provider, const nlohmann::json* row);

// The public app of `provider` as stored now.
std::expected<nlohmann::json, api::http::ApiError> read_im_app(const account::remote::Remote& remote,
                                                              std::string_view provider);

// GET, PUT, POST and DELETE /api/tenant/im-apps.
api::http::Result im_apps(const core::state::AppState& state);
api::http::Result im_app_save(const core::state::AppState& state, const api::http::Req& req);
api::http::Result im_app_test(const core::state::AppState& state, const api::http::Req& req);
api::http::Result im_app_delete(const core::state::AppState& state, const api::http::Req& req);

// Whether `value` is exactly "feishu", "dingtalk" or "wecom".
bool is_im_provider(const nlohmann::json& value);

}  // namespace tidepost::integrations
