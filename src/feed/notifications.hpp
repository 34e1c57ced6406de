// The in-app notification list: the page's list (GET /api/notifications) and
// its marking as read (POST /api/notifications/read), and the shared reads of
// the caller's notification rows that the change watcher uses too: the
// queries that select the caller's rows, the newest rows, rows by id and the
// unread count, which also sets the tray's count. The server writes the rows;
// this program only reads them and sets read_at.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "server/serverdb.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::feed::notifications {

// What one mark-read request marks: every unread notification of the
// caller's scopes, or the unread ones among 1 to 100 distinct ids (in the
// order given).
struct ReadTarget {
    bool all = false;
    std::vector<std::string> ids;
};

// The columns the list and the watcher read.
inline constexpr std::string_view kListColumns = "id,kind,title,body,link,read_at,created_at";

// The base queries that select the caller's notifications: one in a team
// space (profile, organisation, team); in the personal space also the
// organisation's notifications without a team.
std::vector<server::serverdb::Query> scopes(const account::remote::Remote& remote);

// `scopes` narrowed to the unread rows.
std::vector<server::serverdb::Query> unread_scopes(const account::remote::Remote& remote);

// The newest rows of all scopes together, newest first (rows without a text
// created_at last), at most `limit`; with `after`, only rows created after it.
std::expected<account::remote::Rows, api::http::ApiError> rows_in_scope(const account::remote::Remote& remote,
                                                                        std::size_t limit,
                                                                        const std::optional<std::string>& after);

// The rows of the caller's scopes with those ids, `columns` selected, in
// scope order.
std::expected<account::remote::Rows, api::http::ApiError> rows_by_id(const account::remote::Remote& remote,
                                                                     const std::vector<std::string>& ids,
                                                                     std::string_view columns);

// The sum of the exact counts of `queries` on `notifications`; the first
// failure ends it.
std::expected<std::uint64_t, api::http::ApiError> count_in_scope(const account::remote::Remote& remote,
                                                                 std::vector<server::serverdb::Query> queries);

// The number of unread notifications of the caller's scopes; on success the
// tray shows it. A failure leaves the tray as it was.
std::expected<std::uint64_t, api::http::ApiError> unread_count(const account::remote::Remote& remote);

// The list's "after" parameter as an RFC 3339 moment for the created_at
// filter, or none when it does not read as one (the list then has no filter).
std::optional<std::string> after_moment(std::string_view text);

// The mark-read body: {"all": true}, or {"ids": [1 to 100 UUID texts]}
// (repeats dropped, first kept). Anything else is 400 "请求参数不正确".
std::expected<ReadTarget, api::http::ApiError> read_target(const api::http::Req& req);

// GET /api/notifications: {"items", "unreadCount", "serverTime"}.
api::http::Result list(const core::state::AppState& state, const api::http::Req& req);

// POST /api/notifications/read: {"success": true, "unreadCount"}.
api::http::Result mark_read(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::feed::notifications
