// The questions every tidy-up request and phase asks alike: may the caller
// act on the team's tidy-up, which steps and which range a request asks
// for, which server e-mails a range covers and which of them the analyze
// step targets, and which mailboxes of this desktop a job may use. No state.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "mail/mailbox.hpp"
#include "server/serverdb.hpp"
#include "tidy/store.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <vector>

namespace tidepost::tidy::scope {

// The caller's server access, only for the team role "team_admin" (403
// "只有团队管理者可以整理邮件" otherwise); connection refusals as they come.
std::expected<account::remote::Remote, api::http::ApiError> manager(const core::state::AppState& state);

// The known step names of the array, in the fixed order, each once; 400
// "请至少勾选一项整理内容" when none is left.
std::expected<std::vector<std::string>, api::http::ApiError> read_steps(const nlohmann::json& steps);

// The range of a request body ("mailboxIds", "days", "untaggedOnly"); 400
// "邮箱编号不对" for an id that is not a UUID, 400 "时间范围只能选最近 30 天、最近 90 天或全部"
// for a "days" other than 30, 90, "all", null or absent.
std::expected<store::Range, api::http::ApiError> read_range(const nlohmann::json& body);

// The body the GET requests (estimate, remote count) make of their query:
// "days" ("all" when absent, else a signed decimal number, 0 when it is
// not one), "mailboxIds" (split at ",", trimmed, empty pieces dropped) and
// "untaggedOnly" ("1" or "true").
nlohmann::json query_body(const api::http::Req& req);
// A comma-separated query parameter as an array of trimmed, non-empty texts.
nlohmann::json split_list(const api::http::Req& req, std::string_view name);

// The server e-mails of the range: organisation, team, not deleted, since,
// mailboxes.
server::serverdb::Query in_range(const account::remote::Remote& remote, const store::Range& range);
// The range's e-mails the analyze step hands to AI analysis.
server::serverdb::Query analyze_targets(const account::remote::Remote& remote, const store::Range& range);

// Ids of the mailboxes the processing steps may use, in cache order.
std::vector<std::string> available_mailboxes(const core::state::AppState& state);
// The usable mailboxes of the range, sorted by id.
std::vector<mail::MailboxAccess> fetch_mailboxes(const mail::MailboxCache* cache, const store::Range& range);

// The fetched messages AI screening will see: first + second when the steps
// hold "analyze" or "group", else 0.
std::uint64_t screened_fetch(const std::vector<std::string>& steps, std::uint64_t first, std::uint64_t second);

}  // namespace tidepost::tidy::scope
