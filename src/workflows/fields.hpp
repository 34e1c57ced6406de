// The checks of a workflow body shared by creating, changing and previewing:
// the form of each key (`parse_fields`, no server call) and what the keys
// point to on the server (`check_references`: labels of the team, an active
// assignee, usable webhook channels).
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::workflows {

// The checked members of a body; absent when the body did not set them.
struct Fields {
    std::optional<std::string> name;  // trimmed
    std::optional<bool> enabled;
    std::optional<std::int64_t> priority;
    std::optional<std::vector<std::string>> label_keys;  // trimmed, repeats dropped
    std::optional<std::string> assignee_profile_id;
    std::optional<std::string> notify_via;
    std::optional<std::vector<std::string>> webhook_channel_ids;  // repeats dropped

    bool any() const;
};

inline constexpr std::int64_t kMaxPriority = 100000;

// Ten after the highest integer "priority" of `rows`, at most kMaxPriority;
// 10 when no row has one. (New workflows and assignment rules go last.)
std::int64_t priority_after(const std::vector<nlohmann::json>& rows);

// The body's members checked key by key; the first refusal's text in the
// request's language. Complete mode (`partial` false) requires "name",
// "labelKeys" and "assigneeProfileId" and defaults "notifyVia" to "auto".
std::expected<Fields, std::string> parse_fields(const nlohmann::json& body, bool partial, std::string_view lang);

// Whether every key names a label row of the caller's team (false for none).
std::expected<bool, api::http::ApiError> owns_labels(const account::remote::Remote& remote,
                                                     const std::vector<std::string>& keys);

// The assignee, the labels and the webhook channels, in that order; the
// first refusal (400) or server failure. `workflow_id` is given when an
// existing workflow is changed.
std::expected<void, api::http::ApiError> check_references(const account::remote::Remote& remote, std::string_view lang,
                                                          const Fields& fields,
                                                          const std::optional<std::string>& workflow_id);

}  // namespace tidepost::workflows
