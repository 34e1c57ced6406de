// The AI guidance page's overview (GET /api/ai-guidance): the team, the
// active version and the draft with the draft's publish state, the pending
// suggestions, the visible labels and the option lists and limits the
// page's forms need; and the guard the page's changing routes begin with.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace tidepost::guidance::page {

inline constexpr std::size_t kRescreenLimit = 200;
inline constexpr std::size_t kTestLimit = 5;

// The caller's server access when the team role is exactly "team_admin";
// else 403 "只有管理员可以修改 AI 智能优化".
std::expected<account::remote::Remote, api::http::ApiError> manager(const core::state::AppState& state);

using Names = std::map<std::string, std::string, std::less<>>;

// The display names of the versions' creators and publishers (the active
// row first); a failed read is logged and gives none.
Names profile_names(const account::remote::Remote& remote, const std::vector<nlohmann::json>& rows);

// One version row as the page shows it, with its publish state.
nlohmann::json present(const nlohmann::json& row, const Names& names);

// The suggestion kinds a user can report, [{"value", "label"}].
nlohmann::json suggestion_kinds();

api::http::Result overview(const core::state::AppState& state);

}  // namespace tidepost::guidance::page
