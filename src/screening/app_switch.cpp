/*
 * Answers from the read memo where it can and otherwise asks the server function, passing a
 * failure of either on to the caller.
 */
#include "screening/app_switch.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace tidepost::screening::app_switch {

std::expected<bool, api::http::ApiError> app_enabled(const account::remote::Remote& remote) {
    static constexpr std::string_view kFunction = "organization_app_enabled";
    // Organisation and app are both part of the key, so one organisation's answer cannot be served
    // to another.
    const std::string key = "organization_app_purchases|" + remote.scope.organization_id + "|" + std::string(kAppId);
    auto value = account::remote::cached(remote, key, kMemo, [&]() -> std::expected<nlohmann::json, api::http::ApiError> {
        auto reply = remote.rpc(kFunction, nlohmann::json{{"p_organization_id", remote.scope.organization_id},
                                                          {"p_app_id", std::string(kAppId)}});
        if (!reply) return std::unexpected(std::move(reply.error()));
        // Comparing with true reduces the reply to a plain boolean before it is kept: null, 1 or
        // the text "true" all become false.
        return nlohmann::json(server::serverdb::rpc_result(*reply, kFunction) == true);
    });
    if (!value) return std::unexpected(std::move(value.error()));
    return *value == true;
}

}  // namespace tidepost::screening::app_switch
