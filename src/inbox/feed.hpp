// One page of feed rows for the variants of a query, in the inbox order: a
// single set is paged by the server; several are read at once, united (each
// e-mail once, as the earlier set gave it), sorted and paged here, so the
// page matches what the server would give for the united sets.
#pragma once

#include "account/remote.hpp"
#include "inbox/filters.hpp"
#include "inbox/query.hpp"

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

namespace tidepost::inbox::feed {

using Rows = std::vector<nlohmann::json>;

inline constexpr std::string_view kOrder = "conversation_sort_at.desc,email_id.desc";
inline constexpr std::string_view kDeadlineOrder = "mail_workflow_deadline_sort_key.asc";

// The rows of the query's page; `select` gains the deadline key column with
// the deadline sort. `placed`, when given, is called once per set as soon as
// that set's read has its place at the table API client's gate (from the
// thread that sends it; see `server::serverdb::GatePlaceWatch`).
std::expected<Rows, api::http::ApiError> fetch_feed(const account::remote::Remote& remote,
                                                    const filters::Variants& variants, const query::InboxQuery& q,
                                                    std::string_view select,
                                                    const std::function<void()>& placed = {});

// The rows of every result in order, each `email_id` kept once (a missing
// id counts as "").
Rows merge_feed(std::vector<Rows> results);

// The inbox order of two rows: newest conversation first (instants compared
// across offsets; rows whose time does not parse after every parsed one,
// greatest text first), then the greater `email_id`; with the deadline sort
// the deadline key text ascending, missing first. A strict weak ordering.
std::weak_ordering compare_feed(const nlohmann::json& a, const nlohmann::json& b, bool deadline_sort);

// Stable sort of rows in the inbox order, each row's key made once.
void sort_feed(Rows& rows, bool deadline_sort);

}  // namespace tidepost::inbox::feed
