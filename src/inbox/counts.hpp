// The numbers beside the inbox rows, counted on the server's feed views
// without fetching rows: the size of a selection, the per-label and
// per-reason counts, and the space's statistics block.
#pragma once

#include "account/remote.hpp"
#include "inbox/filters.hpp"
#include "inbox/query.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace tidepost::inbox::counts {

using Catalog = std::vector<labels::catalog::Label>;

// The exact number of feed rows of one set.
std::expected<std::uint64_t, api::http::ApiError> count_feed(const account::remote::Remote& remote,
                                                             const filters::FilterSet& set);
// The sum over sets counted at once (the sets must not overlap).
std::expected<std::uint64_t, api::http::ApiError> count_sets(const account::remote::Remote& remote,
                                                             const filters::Variants& sets);

// The number of distinct e-mails of the selection; with `include_merged`
// merged e-mails and hidden conversation members count too. A label with
// children is counted by the server's facet function.
std::expected<std::uint64_t, api::http::ApiError> count_variants(const account::remote::Remote& remote,
                                                                 const query::InboxQuery& q, const Catalog& catalog,
                                                                 filters::Variants variants, bool include_merged);

// [{"label", "count"}] over the labels the caller may see plus "__none__",
// largest first (ties in catalogue order, "__none__" last among them). With
// `selection_total`, for a query for which `total_in_label_counts` holds,
// it also sets the count of the query's selection from the same reply.
std::expected<nlohmann::json, api::http::ApiError> label_counts(const account::remote::Remote& remote,
                                                                const query::InboxQuery& q, const Catalog& catalog,
                                                                std::uint64_t* selection_total = nullptr);

// True when the label counts' call counts the selection of `variants` (the
// query's variants) as well: the selection is counted by the facet function
// with its label's group, and the label counts send the same sets and a
// group of that label with the same keys. The selection's count is then
// that group's count in the label counts' reply, and one call serves both.
bool total_in_label_counts(const account::remote::Remote& remote, const query::InboxQuery& q, const Catalog& catalog,
                           const filters::Variants& variants);

// {"reasonCounts": [{"key", "label", "count"}], "suggestedTotal"}; empty
// without a read outside the plain triaging tab. The reasons are counted at
// once.
std::expected<nlohmann::json, api::http::ApiError> reason_counts(const account::remote::Remote& remote,
                                                                 const query::InboxQuery& q, const Catalog& catalog);

// {"todo", "mine", "overdue", "triaging", "todayNew", "weekDone",
// "unassigned", "archived"} for the space; days in `zone`.
std::expected<nlohmann::json, api::http::ApiError> stats(const account::remote::Remote& remote, const Catalog& catalog,
                                                         std::string_view zone,
                                                         std::chrono::system_clock::time_point now);

// The week's first instant: the day start less one day per day after Monday.
std::string week_start(std::string_view zone, std::chrono::system_clock::time_point now);

}  // namespace tidepost::inbox::counts
