// The work record as the works pages read it and the one JSON shape a work
// is handed to the page in (the work view): the bare view of one row, the
// owner names and e-mail summaries added to a page of views in batched
// reads, one work of the caller's space, and the owner filter of the list
// and the workbench summary.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::works {

// The select list of every read of whole work rows.
inline constexpr std::string_view kWorkColumns =
    "id,organization_id,team_id,app_id,matter_key,title,next_step,status,due_at,fields,field_changes,suggest_close,"
    "suggest_close_reason,email_count,last_email_at,user_touched_at,created_at,updated_at,closed_at,closed_by,"
    "close_note,owner_profile_id,level,enforcement";

// Now plus 72 hours: the end of the "due soon" range.
inline constexpr std::int64_t kDueHorizonMs = 259'200'000;

// The refusal of a bad owner parameter.
inline constexpr std::string_view kBadOwner = "负责人只能是 me、unassigned 或成员编号";

// The RFC 3339 instant of `value` in whole milliseconds, when it is a text that parses.
std::optional<std::int64_t> instant_ms(const nlohmann::json& value);

// The bare view of one work row at `now` (milliseconds): no names, no
// plug-in presentation, no summary. Never fails.
nlohmann::json view(const nlohmann::json& row, std::int64_t now);

// The name shown for a person: display_name trimmed, else email trimmed, else "".
std::string profile_label(const nlohmann::json& profile);

// Sets "ownerName" of the views from one batched profiles read; nothing in
// the personal space; a failed read is logged and the names stay null.
void name_owners(const account::remote::Remote& remote, std::vector<nlohmann::json>& views);
// The same in two steps, for a page that reads the names beside its other
// reads: the names by profile id (none in the personal space or when the
// read failed, logged), then written into the views. The ids are read from
// `member` of each item: "ownerId" of views, "owner_profile_id" of rows.
std::map<std::string, std::string> owner_names(const account::remote::Remote& remote,
                                               const std::vector<nlohmann::json>& views,
                                               const char* member = "ownerId");
void put_owner_names(std::vector<nlohmann::json>& views, const std::map<std::string, std::string>& names);

// The work row of the caller's space with that id, or none.
std::expected<std::optional<nlohmann::json>, api::http::ApiError> get_work(const account::remote::Remote& remote,
                                                                           std::string_view id);

// The "owner" query parameter: none (absent, empty or "all"), "me",
// "unassigned" or a member's UUID; anything else 400.
std::expected<std::optional<std::string>, api::http::ApiError> parse_owner(const api::http::Req& req);

// The query with the owner filter added (nothing in the personal space).
server::serverdb::Query with_owner(server::serverdb::Query query, const account::remote::Remote& remote,
                                   const std::optional<std::string>& owner);

// Work id to the AI summary of its newest linked e-mail that has one (first
// 300 characters); works without one are absent.
std::expected<std::map<std::string, std::string>, api::http::ApiError> summaries_of(
    const account::remote::Remote& remote, const std::vector<std::string>& work_ids);

// The first non-blank ai_summary of e-mails given newest first, trimmed and
// cut to 300 characters.
std::optional<std::string> latest_summary(const std::vector<nlohmann::json>& emails);

// The search text without "%", "_" and "\".
std::string normalize_query(std::string_view text);

// Milliseconds since the epoch as an ISO timestamp with milliseconds.
std::string iso_of(std::int64_t ms);

}  // namespace tidepost::works
