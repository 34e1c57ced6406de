// The server side of handling one e-mail: the e-mail as the state machine
// reads it, the optimistic write of its new handling state, the move of a
// conversation's unsettled peers in blocks, the search for those peers in
// the shared inbox feed, the reading of the state events the server records,
// the time parser used on them, and the audit record of an operation on one
// e-mail (the trash's). Everything here blocks on the caller's server access.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "labels/catalog/catalog.hpp"
#include "labels/handling/clock.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::labels::handling {

// The states the peers of a conversation may still be moved out of.
inline constexpr const char* kUnsettled[] = {"open", "triaging", "snoozed"};

// The e-mail as the state machine sees it.
struct HandlingEmail {
    std::string id;
    std::string handling_state = "triaging";  // also when the column is missing or not a text
    std::optional<std::string> state_actor_type;
    std::optional<std::string> action_type;
    std::optional<std::string> importance;

    // From an `email_messages` row; `id` is the id the caller asked for.
    static HandlingEmail from_row(std::string_view id, const nlohmann::json& row);
};

// Writes `state` on the e-mail with an update filtered by the state it was
// read with, as the caller ("user"), with the reason cut to 2000 characters;
// "done" carries `done_source` ("manual" without one), "snoozed" carries
// `snooze_until` (null without one); other states clear both. 409 "这封邮件
// 的状态刚刚变过，请刷新后再操作" when no row changed; a server failure as
// the page sees it.
std::expected<void, api::http::ApiError> set_state(const account::remote::Remote& remote, const HandlingEmail& email,
                                                   std::string_view state, std::string_view reason,
                                                   std::optional<std::string> done_source = std::nullopt,
                                                   std::optional<std::string> snooze_until = std::nullopt);

// Moves the peers still open, triaging or snoozed into `state` ("done" or
// "no_action"), at most 100 ids per request. The first failing request
// ends the move; the blocks sent before it stay moved. No ids, no request.
std::expected<void, api::http::ApiError> settle_peers(const account::remote::Remote& remote,
                                                      const std::vector<std::string>& ids, std::string_view state);

// The ids of the feed rows that count as peers of e-mail `id`: rows the
// caller may see by their labels whose `email_id` is a text other than `id`,
// in row order.
std::vector<std::string> conversation_peers(const catalog::Catalog& catalog, std::vector<nlohmann::json> rows,
                                            std::string_view id, std::string_view profile_id);

// The unsettled rest of the e-mail's conversation: a group of peer ids when
// `matter` is asked and peers exist, none otherwise (no conversation, one
// tied to a workflow run, only alert rows, no peer the caller may see).
// With `batch` and peers: 409 "conversation_needs_scope". The catalogue
// is read only when a feed row without an alert remains.
using Group = std::optional<std::vector<std::string>>;
std::expected<Group, api::http::ApiError> grouped_peers(const account::remote::Remote& remote, std::string_view id,
                                                        bool matter, bool batch);

// The e-mail's latest state event (into `into` when given), or none.
std::expected<std::optional<nlohmann::json>, api::http::ApiError> last_state_event(
    const account::remote::Remote& remote, std::string_view id, std::optional<std::string_view> into = std::nullopt);

// A JSON text that is an RFC 3339 time, in UTC; none for anything else.
std::optional<Time> parse_time(const nlohmann::json& value);

// Writes the audit record `action` ("email.delete", ...) of an e-mail row:
// resource "email_message" with the row's id, changes {subject,
// sender_address} as the row has them. A failure is only logged.
void audit_email(const account::remote::Remote& remote, std::string_view action, const nlohmann::json& row);

}  // namespace tidepost::labels::handling
