#include "api/labels.hpp"

#include "api/shell.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::api::labels {

std::expected<void, http::ApiError> require_visible(const remote::Remote& remote, std::string_view id) {
    (void)remote;
    if (!shell::is_uuid(id)) return {};
    // The catalogue and its member-only labels arrive with the label work;
    // until then no label can hide an e-mail.
    return {};
}

nlohmann::json rpc_result(const nlohmann::json& reply, std::string_view function) {
    if (reply.is_array() && reply.size() == 1) return rpc_result(reply[0], function);
    if (reply.is_object()) {
        auto it = reply.find(function);
        if (it != reply.end()) return *it;
    }
    return reply;
}

}  // namespace tidepost::api::labels
