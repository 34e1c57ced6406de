// The inbox item: one feed row shaped into the JSON object the page draws,
// with the local lookups it joins (mailbox addresses, local previews, the
// caller's read states), and the small row helpers the list and the detail
// share: id lists, visibility and alert filters, conversation heads, the
// soft work-link read and the Chinese names of handling states.
#pragma once

#include "account/remote.hpp"
#include "core/db.hpp"
#include "labels/catalog/catalog.hpp"
#include "works/links/links.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::inbox::items {

using Rows = std::vector<nlohmann::json>;
using Links = works::links::Links;
// Conversation id to its hidden member rows, newest first.
using Children = std::map<std::string, Rows>;

// The 32 feed columns every shaped read selects, joined by ",".
extern const std::string_view kFeedColumns;

struct Lookups {
    std::map<std::string, std::string, std::less<>> mailbox_emails;  // local mailbox id to address
    std::map<std::string, bool, std::less<>> read_states;           // e-mail id to the caller's read flag
    std::map<std::string, std::string, std::less<>> previews;       // e-mail id to the local preview
};

// The item of one row; never fails.
nlohmann::json shape_item(const nlohmann::json& row, const Lookups& lookups);

// Every local mailbox's address and the local previews of the rows (500 ids
// per query), with `read_states` taken over.
std::expected<Lookups, api::http::ApiError> local_lookups(core::db::Conn& conn,
                                                          std::map<std::string, bool, std::less<>> read_states,
                                                          const std::vector<const nlohmann::json*>& rows);

// The caller's read flags of `ids` (no request for none).
std::expected<std::map<std::string, bool, std::less<>>, api::http::ApiError> read_states(
    const account::remote::Remote& remote, const std::vector<std::string>& ids);

// The links, or an empty map after logging "[INBOX] 读邮件所属工作失败：…".
Links links_or_none(std::expected<Links, api::http::ApiError> result);

// The distinct work ids of the links, ascending by bytes.
std::vector<std::string> distinct_works(const Links& links);

// The timeline name of a handling state ("—" for none); "no_action" reads
// "历史归档" when `archive_form` and `row`'s `history_archived` is true.
std::string state_name(std::optional<std::string_view> state, const nlohmann::json& row, bool archive_form);

// Row filters, in place and in order: rows the viewer may see by their
// labels; rows without an alert.
void visible_rows(Rows& rows, const std::vector<labels::catalog::Label>& catalog, std::string_view viewer);
void without_alert_rows(Rows& rows);

// Id lists: the text `email_id`s of rows (rows without one skipped).
std::vector<std::string> page_ids(const Rows& rows);
std::vector<std::string> lookup_ids(const std::vector<const nlohmann::json*>& rows);
std::vector<std::string> child_ids(const Children& children);
// The e-mails of the links that are not among `known`.
std::vector<std::string> missing_ids(const Links& links, const std::vector<std::string>& known);
// The conversation ids of rows that head a conversation on the page.
std::vector<std::string> conversation_heads(const Rows& rows);

// `first` then `second`, each item id once (first wins; a missing id is "").
Rows unite_related(Rows first, Rows second);

}  // namespace tidepost::inbox::items
