/*
 * Uploads a log or crash record in two steps: a signed-in workflow call returns an upload URL,
 * then the bytes go there with a separate PUT. The URL is used only if it lies under the
 * configured storage origin, which is shared by all uploads and guarded by a mutex. An origin
 * override affects URL checks made after it is set.
 */
#include "account/upload.hpp"

#include "account/auth.hpp"
#include "api/http.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "server/net.hpp"
#include "server/zentrel.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>

namespace tidepost::account::upload {

namespace {

constexpr const char* kWorkflow = "desktop-upload-url";

std::mutex g_origin_mu;
std::string g_origin = "https://storage.googleapis.com";

std::string storage_origin() {
    std::lock_guard lock(g_origin_mu);
    return g_origin;
}

}  // namespace

bool set_storage_origin(std::string_view origin) {
    constexpr std::string_view scheme = "https://";
    if (!origin.starts_with(scheme)) return false;
    const auto host = origin.substr(scheme.size());
    if (host.empty() || host.find_first_of("/?#@\\ \t\r\n") != std::string_view::npos) return false;
    std::lock_guard lock(g_origin_mu);
    g_origin = std::string(origin);
    return true;
}

void storage_origin_from_env() {
    const char* value = std::getenv("TIDEPOST_STORAGE_URL");
    if (!value) return;
    std::string origin(core::util::trim(value));
    while (origin.ends_with('/')) origin.pop_back();
    if (set_storage_origin(origin))
        core::logging::write("[APP] 日志和崩溃记录改传到 {}（TIDEPOST_STORAGE_URL）", origin);
    else
        core::logging::write("[APP] TIDEPOST_STORAGE_URL 要是 https://域名，不用：{}", value);
}

std::expected<std::string, diagnostics::log_bundle::PutError> put(const core::state::AppState& state, Kind kind,
                                                                  const std::string& bytes) {
    using diagnostics::log_bundle::PutError;
    auto reply = account::auth::call_authed_reply(
        state, kWorkflow, nlohmann::json{{"kind", kind == Kind::log ? "log" : "crash"}, {"size", bytes.size()}});
    if (!reply) {
        // Only a missing sign-in sets the first PutError field; every other failure leaves it
        // false and carries a message.
        if (reply.error().code == "login_required") return std::unexpected(PutError{true, {}});
        return std::unexpected(PutError{false, reply.error().message});
    }
    const auto& body = reply->body;
    const auto* url = api::http::text_member(body, "upload_url");
    auto success = body.is_object() ? body.find("success") : body.end();
    bool usable = reply->status >= 200 && reply->status <= 299 && !server::zentrel::gateway_fault(body) &&
                  body.is_object() && success != body.end() && *success == true && url &&
                  url->starts_with(storage_origin() + "/");
    if (!usable) {
        std::string detail;
        if (auto* e = api::http::text_member(body, "error")) detail = *e;
        else if (auto* c = api::http::text_member(body, "code")) detail = *c;
        // The status here can be a 200, when success is not true or the URL does not match.
        return std::unexpected(PutError{false, fmt::format("{} 返回 HTTP {}：{}", kWorkflow, reply->status, detail)});
    }

    server::net::AgentOptions options;
    options.timeout = kind == Kind::log ? std::chrono::seconds(600) : std::chrono::seconds(60);
    options.max_idle = 0;
    server::net::Agent agent(std::move(options));
    server::net::Request put{"PUT", *url, {}, bytes};
    const auto& headers = api::http::member_or_null(body, "headers");
    // Headers from the reply go out with the PUT; values that are not strings are skipped.
    if (headers.is_object())
        for (auto it = headers.begin(); it != headers.end(); ++it)  // member names in byte order
            if (it->is_string()) put.headers.emplace_back(it.key(), it->get<std::string>());
    auto stored = agent.send(put);
    if (!stored) return std::unexpected(PutError{false, "连不上谷歌云存储：" + stored.error().message});
    if (stored->status < 200 || stored->status > 299)
        return std::unexpected(PutError{false, fmt::format("谷歌云存储返回 HTTP {}", stored->status)});
    // Reached only after storage answered 2xx. A reply without object yields an empty string, not
    // an error.
    return api::http::text_or_empty(body, "object");
}

}  // namespace tidepost::account::upload
