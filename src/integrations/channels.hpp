// The team's group channels on the alert settings page: the list with each
// channel's uses (assignment rules, mail workflows, alert flows), and
// testing, creating, changing (handed to the server workflows, which hold
// the webhook addresses and secrets) and deleting one. What leaves for the
// page is the public shape: a hint of the address and two flags, never the
// encrypted address or secret.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace tidepost::integrations {

// The page's view of one channel row.
nlohmann::json public_channel(const nlohmann::json& row);

// Channel id to its uses {"team", "rule"}: at most 10 each, equal ones once.
// A source that cannot be read counts as none.
std::map<std::string, std::vector<nlohmann::json>> channel_usage(const account::remote::Remote& remote,
                                                                 const std::vector<std::string>& ids);

// Whether `id` (a JSON value) is a UUID naming a Cairn channel of the team.
std::expected<bool, api::http::ApiError> is_cairn_channel(const account::remote::Remote& remote, const nlohmann::json& id);

// GET, POST, PATCH and DELETE /api/alerts/channels.
api::http::Result channels(const core::state::AppState& state);
api::http::Result channel_post(const core::state::AppState& state, const api::http::Req& req);
api::http::Result channel_patch(const core::state::AppState& state, const api::http::Req& req);
api::http::Result channel_delete(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::integrations
