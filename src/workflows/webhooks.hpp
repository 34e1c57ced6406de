// The external webhook channels a workflow announces its assignments on:
// the team's generic group channels that no alert rule owns, each
// workflow's chosen channels, the judgement of a requested list, and the
// replacement of one owner's targets (shared with the assignment rules,
// whose targets live in a table of their own).
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::workflows {

// Group channels of provider "generic" without an owning alert rule, in
// creation order (of the first 50 group channels of the team).
std::expected<std::vector<nlohmann::json>, api::http::ApiError> generic_channels(const account::remote::Remote& remote);

// Workflow id to its channel ids, oldest target first (first 1000 rows).
using Selections = std::map<std::string, std::vector<std::string>>;
std::expected<Selections, api::http::ApiError> webhook_selections(const account::remote::Remote& remote);

// Whether `id` names one of `channels` (rows of `generic_channels`) that is
// enabled, or that the owner targets already (`kept`).
bool usable_channel(const std::vector<nlohmann::json>& channels, const std::string& id,
                    const std::vector<std::string>& kept);

// The current targets when the list may be saved; none when it may not.
// An enabled generic channel may be chosen; a disabled one only when the
// workflow already targets it.
using Judgement = std::optional<std::vector<std::string>>;
std::expected<Judgement, api::http::ApiError> check_webhooks(const account::remote::Remote& remote,
                                                             const std::optional<std::string>& workflow_id,
                                                             const std::vector<std::string>& requested);

// Makes the workflow's targets the requested list. A list that may not be
// saved is refused (400); nothing is written then.
std::expected<void, api::http::ApiError> save_webhooks(const account::remote::Remote& remote, std::string_view lang,
                                                       std::string_view workflow_id,
                                                       const std::vector<std::string>& requested);

// One owner's target rows in `table` (owner column `owner_column`) made
// equal to `wanted`, given what it holds now: the missing channels are
// inserted first, then the unwanted ones deleted, so a failed insert leaves
// the earlier targets in place. A row carries the owner, the channel and the
// caller's organisation and team, and the caller's profile as `created_by`
// when `with_creator` (a workflow's targets have that column, an
// assignment rule's do not).
std::expected<void, api::http::ApiError> replace_targets(const account::remote::Remote& remote, std::string_view table,
                                                         std::string_view owner_column, std::string_view owner_id,
                                                         const std::vector<std::string>& current,
                                                         const std::vector<std::string>& wanted, bool with_creator);

}  // namespace tidepost::workflows
