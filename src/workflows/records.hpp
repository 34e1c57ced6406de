// What every mail workflow handler shares: the entry step (sign-in, the
// organisation's "workflow" app switch, the team-admin check), the two reads
// of the `mail_workflows` table, the message pairs chosen by the request's
// language, and the error builders for refusals and name clashes.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::workflows {

// A Chinese and an English text.
struct Pair {
    std::string_view zh;
    std::string_view en;
};

// The columns a workflow record is read with.
inline constexpr std::string_view kWorkflowColumns =
    "id,organization_id,team_id,name,enabled,priority,label_keys,only_action,min_importance,urgent_fyi_action,"
    "assignee_profile_id,notify_via,created_at,updated_at";

inline constexpr Pair kNotFound{"工作流不存在", "Workflow not found"};
inline constexpr Pair kInactiveAssignee{"负责人必须是在职成员", "The assignee must be an active member"};
inline constexpr Pair kBadWebhooks{"只能选启用中的外部系统 Webhook，最多 10 个",
                                   "Select up to 10 active external system webhooks"};

// The text of `pair` in the request's language.
std::string text(std::string_view lang, Pair pair);
// An error with that text and status, no code.
api::http::ApiError fail(std::string_view lang, long status, Pair pair);

// The caller's access for the active space after the app switch (and, with
// `admin_only`, the "team_admin" role) has been checked. `as` stands in for
// the connection (tests, and callers that hold one already).
std::expected<account::remote::Remote, api::http::ApiError> context(const core::state::AppState& state,
                                                                    const api::http::Req& req, bool admin_only,
                                                                    const account::remote::Remote* as = nullptr);

// One workflow of the caller's team, or none.
std::expected<std::optional<nlohmann::json>, api::http::ApiError> get_workflow(const account::remote::Remote& remote,
                                                                             std::string_view id);
// The team's workflows by priority, then creation (at most 200).
std::expected<std::vector<nlohmann::json>, api::http::ApiError> list_workflows(const account::remote::Remote& remote);

// A failed insert or update: 409 "同名工作流已存在" for a unique-key clash,
// else the shared server answer.
api::http::ApiError duplicate_or(std::string_view lang, server::serverdb::DbError e);

// The body's members: an object, or an empty one for an empty body, text
// that is not JSON, or JSON that is not an object.
nlohmann::json body_object(const api::http::Req& req);

}  // namespace tidepost::workflows
