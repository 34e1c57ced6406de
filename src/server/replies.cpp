/*
 * Turns the status and body of a gateway answer into a JSON value or a typed error. Both functions
 * try the parser first and measure nesting depth only after it fails, which lets the error text
 * tell JSON that is too deep from text that is not JSON.
 */
#include "server/replies.hpp"

#include "api/http.hpp"
#include "core/util.hpp"

#include <fmt/core.h>

namespace tidepost::server::replies {

// The status does not decide the outcome here: a 500 whose body parses still returns its value, so
// judging the status is left to the caller.
std::expected<nlohmann::json, server::zentrel::Error> workflow_reply(std::string_view name, std::uint16_t status,
                                                                     std::string_view body) {
    if (auto parsed = api::http::read_json(body)) return std::move(*parsed);
    if (!core::util::json_depth_within(body))
        return std::unexpected(server::zentrel::Error{
            fmt::format("Zentrel 工作流 {} 返回 HTTP {}，内容嵌套太深（超过 {} 层）", name, status, core::util::kMaxJsonDepth), ""});
    return std::unexpected(server::zentrel::Error{
        fmt::format("Zentrel 工作流 {} 返回 HTTP {}，内容不是 JSON：{}", name, status, core::util::char_prefix(body, 200)), ""});
}

std::expected<nlohmann::json, server::serverdb::DbError> table_answer(std::uint16_t status, std::string_view body) {
    status = server::serverdb::ServerDb::gateway_status(status, body);
    if (status < 200 || status > 299) return std::unexpected(server::serverdb::DbError{status, std::string(body)});
    // Must come before the parser, which would report a blank body as not JSON.
    if (core::util::trim(body).empty()) return nullptr;
    if (auto parsed = api::http::read_json(body)) return std::move(*parsed);
    if (!core::util::json_depth_within(body))
        return std::unexpected(
            server::serverdb::DbError{status, fmt::format("返回的 JSON 嵌套太深（超过 {} 层）", core::util::kMaxJsonDepth), true});
    return std::unexpected(server::serverdb::DbError{status, "返回的不是 JSON：" + core::util::char_prefix(body, 200)});
}

}  // namespace tidepost::server::replies
