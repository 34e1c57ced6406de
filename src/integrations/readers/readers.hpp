// The reads of the alert integrations that other features show: the team's
// group channels, the organisation's IM apps and their states, and the
// members' IM accounts grouped by person. They sit below the mail
// workflows, which list members and webhook channels with them.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace tidepost::integrations::readers {

// The team's group channels, oldest first, at most 50.
std::expected<std::vector<nlohmann::json>, api::http::ApiError> list_channels(const account::remote::Remote& remote);

// The organisation's IM app rows (at most 10, server order).
std::expected<std::vector<nlohmann::json>, api::http::ApiError> list_im_apps(const account::remote::Remote& remote);

// {"feishu", "dingtalk", "wecom"}, each {"configured", "enabled"} from the
// first app row of that provider.
nlohmann::json im_app_statuses(const std::vector<nlohmann::json>& apps);

// Account rows grouped by person and provider: {"matchedBy", "matchedValue",
// "source"}. An account found through an app other than the organisation's
// app of its provider is left out (DingTalk accounts are always kept).
std::map<std::string, nlohmann::json> public_accounts(const std::vector<nlohmann::json>& accounts,
                                                      const std::vector<nlohmann::json>& apps);

}  // namespace tidepost::integrations::readers
