/*
 * Serves the billing pages from two sources: `profile` reads a database row through `Remote`, and
 * the other handlers call a server workflow through `run`. Each handler first calls
 * `owned_organization`, before it reads the request or contacts a workflow, and returns a failure
 * as it stands. `run` sorts replies into success, refusal and fault, so the handlers shape
 * successful bodies only. No state is kept between calls.
 */
#include "feed/billing.hpp"

#include "account/auth.hpp"
#include "account/remote.hpp"
#include "account/shell.hpp"
#include "config/web_url.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "diagnostics/analytics.hpp"
#include "server/serverdb.hpp"
#include "server/zentrel.hpp"

#include <array>
#include <optional>
#include <string>

namespace tidepost::feed::billing {

using nlohmann::json;

namespace {

constexpr std::string_view kOwnerOnly = "仅账号所有者可访问";
constexpr std::string_view kOwnerSaves = "仅账号所有者可修改账单资料";
constexpr std::string_view kOwnerBuys = "仅账号所有者可购买流量包";
constexpr std::string_view kUnavailable = "tidepost 服务暂时不可用，请稍后再试";
constexpr std::string_view kCheckoutWorkflow = "desktop-billing-checkout";
// A refusal with one of these codes keeps the server's own message and code, which lets the page
// tell them apart; other codes go through `business_error`.
constexpr std::array<std::string_view, 3> kBillingCodes = {"STRIPE_NOT_CONFIGURED", "STRIPE_OPERATION_FAILED",
                                                           "BILLING_RETURN_URL_MISSING"};

// The organisation the signed-in user owns in the active space, or 403 with
// the route's own text; a failed look-up is the answer.
std::expected<std::string, api::http::ApiError> owned_organization(const core::state::AppState& state,
                                                                   std::string_view refusal) {
    // Two levels: a failed look-up returns its own error, while a look-up that succeeds without an
    // organisation means the user is not the owner and gives 403.
    auto org = account::shell::own_organization(state);
    if (!org) return std::unexpected(std::move(org.error()));
    if (!*org) return std::unexpected(api::http::ApiError(403, std::string(refusal)));
    return std::move(**org);
}

// For columns the page needs as text: null, a missing column or a non-text value becomes "".
json text_or_blank(const json& row, const char* column) {
    const auto* text = api::http::text_member(row, column);
    return text ? json(*text) : json("");
}

// Accepts null, so that `run` can pass on the result of a look-up for a missing code.
bool billing_code(const std::string* code) {
    if (!code) return false;
    for (auto known : kBillingCodes)
        if (*code == known) return true;
    return false;
}

// Keeps the workflow's own status, so a 201 from the server stays a 201 for the page.
api::http::Result answer(Reply reply) { return api::http::Resp::json(std::move(reply.body), reply.status); }

}  // namespace

// Takes database column names and gives the page's names. A row lacking both "legal_name" and
// "city" yields "legalName": "" but "city": null.
json present_profile(const json& row) {
    return {{"legalName", text_or_blank(row, "legal_name")},
            {"countryCode", text_or_blank(row, "country_code")},
            {"taxIdType", api::http::member_or_null(row, "tax_id_type")},
            {"taxIdValue", api::http::member_or_null(row, "tax_id_value")},
            {"addressLine1", text_or_blank(row, "address_line1")},
            {"addressLine2", api::http::member_or_null(row, "address_line2")},
            {"city", api::http::member_or_null(row, "city")},
            {"state", api::http::member_or_null(row, "state")},
            {"postalCode", api::http::member_or_null(row, "postal_code")},
            {"billingEmail", api::http::member_or_null(row, "billing_email")},
            {"contactName", api::http::member_or_null(row, "contact_name")}};
}

std::expected<Reply, api::http::ApiError> run(const core::state::AppState& state, std::string_view workflow, json body) {
    // An error here means there was no reply to judge; replies with an error status come through
    // and are sorted below.
    auto reply = account::auth::call_authed_reply(state, workflow, std::move(body));
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto& success = api::http::member_or_null(reply->body, "success");
    // Checked besides the status, since a fault reported in the body must not pass as success
    // under a 2xx status.
    const bool fault = server::zentrel::gateway_fault(reply->body).has_value();
    // `success` is compared as JSON: the text "true" or the number 1 does not count.
    if (reply->status >= 200 && reply->status <= 299 && !fault && success == true) {
        Reply out{reply->status, std::move(reply->body)};
        // `success` refers into the body that was just moved and loses its member here, so it must
        // not be read from this point on.
        out.body.erase("success");
        return out;
    }
    // Needs an explicit false; a reply without the member falls through to the 502 below.
    if (success == false) {
        const auto* code = api::http::text_member(reply->body, "code");
        const auto* error = api::http::text_member(reply->body, "error");
        // A 503 with "STRIPE_NOT_CONFIGURED" and a message reaches the page as 503 with both.
        // Without a message the same reply goes to `business_error`, as there would be no text to
        // show.
        if (billing_code(code) && error && !error->empty()) {
            core::logging::write("[BILLING] {} 返回 HTTP {}：{}", workflow, reply->status, *code);
            return std::unexpected(api::http::ApiError(reply->status, *error).with_code(*code));
        }
        return std::unexpected(account::auth::business_error(workflow, *reply));
    }
    // Left over are replies without a boolean "success", or with true but a non-2xx status or a
    // gateway fault. Their text, or else their code, goes to the log, while the page gets the
    // general message.
    std::string detail;
    if (const auto* e = api::http::text_member(reply->body, "error")) detail = *e;
    else if (const auto* c = api::http::text_member(reply->body, "code")) detail = *c;
    core::logging::write("[BILLING] {} 返回 HTTP {}：{}", workflow, reply->status, detail);
    return std::unexpected(api::http::ApiError(502, std::string(kUnavailable)));
}

std::expected<json, api::http::ApiError> body_object(const api::http::Req& req) {
    auto body = req.json();
    // Valid JSON is not enough: an array or a bare text is refused too, because the callers look
    // up and erase members.
    if (!body || !body->is_object()) return std::unexpected(api::http::ApiError(400, "请求内容必须是 JSON 对象"));
    return std::move(*body);
}

json https_url(const json& value) {
    if (!value.is_string()) return nullptr;
    auto url = config::web_url::parse(value.get<std::string>());
    if (!url || url->scheme != "https") return nullptr;
    // Returns the parser's spelling rather than the text received, so the page gets exactly the
    // address that was checked.
    return url->serialized;
}

api::http::Result profile(const core::state::AppState& state) {
    auto org = owned_organization(state, kOwnerOnly);
    if (!org) return std::unexpected(std::move(org.error()));
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // A failed read is an error, but an owner without a stored row is a normal case and gets
    // "profile": null.
    auto row = remote->row("organization_billing_profiles",
                           server::serverdb::Query().param("select", "*").filter("organization_id", "eq", *org));
    if (!row) return std::unexpected(std::move(row.error()));
    return api::http::Resp::json({{"profile", *row ? present_profile(**row) : json(nullptr)}});
}

api::http::Result save_profile(const core::state::AppState& state, const api::http::Req& req) {
    auto org = owned_organization(state, kOwnerSaves);
    if (!org) return std::unexpected(std::move(org.error()));
    auto body = body_object(req);
    if (!body) return std::unexpected(std::move(body.error()));
    // The call layer names the caller and the active space; the page's body
    // must not pick another space (or token) for this privileged workflow.
    body->erase("space_id");
    body->erase("access_token");
    auto reply = run(state, "desktop-billing-profile-save", std::move(*body));
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Builds a new body, so other members of the server's reply do not reach the page; a missing
    // profile becomes null.
    Reply out{reply->status, {{"profile", api::http::member_or_null(reply->body, "profile")}}};
    return answer(std::move(out));
}

api::http::Result overview(const core::state::AppState& state) {
    auto org = owned_organization(state, kOwnerOnly);
    if (!org) return std::unexpected(std::move(org.error()));
    auto reply = run(state, "desktop-billing-overview", json::object());
    if (!reply) return std::unexpected(std::move(reply.error()));
    json body = reply->body.is_object() ? std::move(reply->body) : json::object();
    // Ensures the member exists, so the page finds null rather than nothing when the server sent
    // no orders.
    if (!body.contains("orders")) body["orders"] = nullptr;
    if (body["orders"].is_array()) {
        for (auto& order : body["orders"]) {
            if (!order.is_object()) continue;
            // Both links are set on each order object, even where the server left one out: an
            // order without "invoicePdfUrl" gets null there. Entries that are not objects stay as
            // they are.
            for (const char* link : {"hostedInvoiceUrl", "invoicePdfUrl"})
                order[link] = https_url(api::http::member_or_null(order, link));
        }
    }
    const auto& profile = api::http::member_or_null(body, "profile");
    // The server's profile is expected with column names such as "legal_name" and is replaced by
    // the page's view; anything but an object becomes null.
    body["profile"] = profile.is_object() ? present_profile(profile) : json(nullptr);
    return api::http::Resp::json(std::move(body));
}

api::http::Result checkout(const core::state::AppState& state, const api::http::Req& req) {
    auto org = owned_organization(state, kOwnerBuys);
    if (!org) return std::unexpected(std::move(org.error()));
    auto body = body_object(req);
    if (!body) return std::unexpected(std::move(body.error()));
    const auto* price = api::http::text_member(*body, "priceId");
    // A missing or non-text price is sent as "", leaving its refusal to the workflow.
    const std::string price_id = price ? *price : std::string();
    auto reply = run(state, kCheckoutWorkflow, {{"price_id", price_id}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto* url = api::http::text_member(reply->body, "url");
    // A success reply is still useless without a page to open, so a missing or non-https address
    // becomes a 502 with a billing code the page also gets from `run`.
    if (!url || !url->starts_with("https://")) {
        core::logging::write("[BILLING] {} 没有回 https 付款页地址", kCheckoutWorkflow);
        return std::unexpected(api::http::ApiError(502, "暂时无法创建支付，请稍后重试。").with_code("STRIPE_OPERATION_FAILED"));
    }
    reply->body["clientSecret"] = *url;
    // Points into the reply's body, so the event has to be built before the body is moved into the
    // answer.
    const auto* order = api::http::text_member(reply->body, "orderId");
    diagnostics::analytics::track_json("checkout_started",
                                       {{"price_id", price_id}, {"order_id", order ? json(*order) : json(nullptr)}});
    return answer(std::move(*reply));
}

api::http::Result checkout_result(const core::state::AppState& state, const api::http::Req& req) {
    auto org = owned_organization(state, kOwnerOnly);
    if (!org) return std::unexpected(std::move(org.error()));
    // A missing session id becomes "" and is still sent, so the workflow decides what to answer.
    const std::string session(core::util::trim(req.query("session_id").value_or("")));
    auto reply = run(state, "desktop-billing-checkout-result", {{"session_id", session}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return answer(std::move(*reply));
}

}  // namespace tidepost::feed::billing
