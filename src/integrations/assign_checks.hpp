// The record of a team assignment rule and the checks every write of one
// passes: the manager gate, the body's fields, the plug-ins and labels it
// names, its webhook channels and the uniqueness of its name; and the
// option lists the rule editor offers (plug-ins, labels).
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::integrations::team_assign {

// The checked members of a create or change body; absent when not given.
struct Fields {
    std::optional<std::string> name;  // trimmed
    std::optional<bool> enabled;
    std::optional<std::vector<std::string>> app_ids;
    std::optional<std::vector<std::string>> label_keys;
    std::optional<std::int64_t> priority;
    std::optional<std::string> assignee_profile_id;  // lower case
    std::optional<std::vector<std::string>> webhook_channel_ids;
};

inline constexpr std::int64_t kMaxPriority = 100000;
inline constexpr std::string_view kNoConditions = "至少选择 1 类邮件（分类或插件）";
inline constexpr std::string_view kBadWebhooks = "只能选启用中的外部系统 Webhook，最多 10 个";

// The caller's access when the active space is a team and the caller its
// administrator: 400 in the personal space, 403 for any other role.
std::expected<account::remote::Remote, api::http::ApiError> manage(const core::state::AppState& state);

// The body's fields (full: a create; else a change), or the first refusal.
std::expected<Fields, api::http::ApiError> parse(const nlohmann::json& body, bool partial);

// "appIds" or "labelKeys": distinct trimmed texts, at most 50 given.
std::expected<std::optional<std::vector<std::string>>, api::http::ApiError> parse_list(const nlohmann::json& body,
                                                                                       const char* key);

// Plug-ins switched on in the space (or already on the rule), labels of the team.
std::expected<void, api::http::ApiError> check_conditions(const account::remote::Remote& remote, const Fields& fields,
                                                          const std::vector<std::string>& kept_apps);

// Enabled generic channels of the team (or disabled ones already on the rule).
std::expected<void, api::http::ApiError> check_webhooks(const account::remote::Remote& remote,
                                                        const std::vector<std::string>& requested,
                                                        const std::vector<std::string>& kept);

// Whether another rule of the team has `name`, both trimmed of Unicode white
// space and fully lower-cased.
std::expected<bool, api::http::ApiError> name_taken(const account::remote::Remote& remote, std::string_view name,
                                                    const std::optional<std::string>& except_id = std::nullopt);

// Rule id to its webhook channel ids, oldest target first.
using Selections = std::map<std::string, std::vector<std::string>>;
std::expected<Selections, api::http::ApiError> rule_selections(const account::remote::Remote& remote);

// {"appId", "appName"} per plug-in switched on in the active space.
std::expected<nlohmann::json, api::http::ApiError> app_options(const account::remote::Remote& remote);
// {"key", "name", "color", "parentKey"} per enabled label, catalogue order.
std::expected<nlohmann::json, api::http::ApiError> label_options(const account::remote::Remote& remote);

}  // namespace tidepost::integrations::team_assign
