// The billing pages' local API: the organisation's invoice and tax details
// (GET and PATCH /api/billing/profile), the token overview (GET
// /api/billing/overview), starting a token-pack checkout on the payment
// provider's hosted page (POST /api/billing/checkout) and the outcome of a
// checkout session (GET /api/billing/checkout-result). Only the owner of the
// active space's organisation may use them. Payments run on the server's
// billing workflows; this side checks the caller, shapes the bodies, passes
// on only https links and maps workflow failures to local API errors.
// Nothing is written locally.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

namespace tidepost::feed::billing {

// A successful workflow reply: its HTTP status and its body without "success".
struct Reply {
    std::uint16_t status = 200;
    nlohmann::json body;
};

// The page's view of one `organization_billing_profiles` row: exactly the
// eleven members the pages read, texts defaulted to "" where the page
// requires one and other values passed through (null when missing).
nlohmann::json present_profile(const nlohmann::json& row);

// Calls a billing workflow as the signed-in user. Success is a 2xx reply
// without a gateway fault and with "success": true. A refusal with one of the
// billing codes and a message keeps its status, message and code; any other
// refusal ("success": false) goes through `business_error`; everything else
// is 502 "tidepost 服务暂时不可用，请稍后再试" (logged).
std::expected<Reply, api::http::ApiError> run(const core::state::AppState& state, std::string_view workflow,
                                              nlohmann::json body);

// The request body's JSON object, or 400 "请求内容必须是 JSON 对象".
std::expected<nlohmann::json, api::http::ApiError> body_object(const api::http::Req& req);

// The address normalised when the value is a text that parses as an absolute
// https address, else null.
nlohmann::json https_url(const nlohmann::json& value);

// GET /api/billing/profile: {"profile": view or null}.
api::http::Result profile(const core::state::AppState& state);
// PATCH /api/billing/profile: {"profile": the server's saved profile}.
api::http::Result save_profile(const core::state::AppState& state, const api::http::Req& req);
// GET /api/billing/overview: the server's overview with invoice links and
// profile cleaned.
api::http::Result overview(const core::state::AppState& state);
// POST /api/billing/checkout {"priceId"}: the server's reply with "url" (an
// https page) and "clientSecret" (the same address).
api::http::Result checkout(const core::state::AppState& state, const api::http::Req& req);
// GET /api/billing/checkout-result?session_id=…: the server's reply.
api::http::Result checkout_result(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::feed::billing
