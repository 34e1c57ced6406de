// One inbox entry per conversation and per work: the hidden members of the
// page's conversations are read and folded into their head item, then items
// whose e-mails belong to one work are merged under the work's first item.
#pragma once

#include "account/remote.hpp"
#include "inbox/items.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace tidepost::inbox::grouping {

using items::Children;
using items::Links;
using items::Rows;
// Work id to the shaped items of every loaded row of that work.
using WorkMap = std::map<std::string, Rows>;

// The hidden members of the conversations headed on the page that the
// viewer may see, by conversation, newest first; no read without heads.
std::expected<Children, api::http::ApiError> conversation_children(const account::remote::Remote& remote,
                                                                   const Rows& rows,
                                                                   const std::vector<labels::catalog::Label>& catalog);

// The item with its conversation folded in: "relatedEmails" the children
// newest first; on a head with children the subject, time, preview and
// summary speak for the whole conversation.
nlohmann::json conversation_head(const nlohmann::json& row, nlohmann::json item, Rows children);

// The shaped items of the linked rows, by work, each e-mail once.
WorkMap work_map(const std::vector<const nlohmann::json*>& rows, const Links& links, const items::Lookups& lookups);

// Items of one work merged under the first of them, in place of it.
Rows group_by_work(Rows items, const Links& links, const WorkMap& works);

// Newest first by "receivedAt" (stable; no time last).
void sort_by_time(Rows& items);

}  // namespace tidepost::inbox::grouping
