// The server filters of an inbox selection. A selection is a list of filter
// sets (variants) whose rows are united: a label with child labels, labels
// only some members see and triage reasons that stand for several
// alternatives cannot be written as one "and" list. Here: the filter set of
// a query, its variants, the feed view a set is read from, the sets as table
// API queries and as the JSON objects server functions take, and the team's
// flows the page lists.
#pragma once

#include "account/remote.hpp"
#include "inbox/query.hpp"
#include "labels/catalog/catalog.hpp"
#include "server/serverdb.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::inbox::filters {

// One (column "." operator, operand) pair; a set holds each key once.
using Pair = std::pair<std::string, std::string>;
using FilterSet = std::vector<Pair>;
using Variants = std::vector<FilterSet>;

// Removes every pair with `key` and appends (key, value).
void set(FilterSet& filters, std::string_view key, std::string_view value);
// The set without the pairs of `keys`.
FilterSet without(FilterSet filters, std::initializer_list<std::string_view> keys);

inline constexpr std::string_view kFeed = "inbox_mail_workflow_feed";
inline constexpr std::string_view kLabelFeed = "inbox_mail_workflow_label_feed";

// One entry of the triage reason table.
struct Reason {
    std::string_view key;
    std::string_view label;
    Variants sets;
};
// "suggested", "needs_human", "analyzing", "failed", in this order.
const std::vector<Reason>& reasons();
const Reason* reason(std::string_view key);

// [(organization_id.eq, organisation), (team_id.eq, team)].
FilterSet team_filters(const account::remote::Scope& scope);

// The filter set of a query, with `label` as its label filter.
FilterSet filters_for(const query::InboxQuery& q, const account::remote::Scope& scope,
                      std::optional<std::string_view> label);

// The most e-mail ids one set lists: a longer id list is read in sets of
// this many ids each, so no request's address grows past what servers take.
inline constexpr std::size_t kIdsPerSet = 100;

// The variants of a query: the label expanded to its children when
// `apply_label`, widened by the viewer's label visibility, split by the
// triage reason when `split_reason` (only on the plain triaging tab), and
// each set split into one per `kIdsPerSet` ids of a longer id list (the
// ids told apart, so the sets never share an e-mail).
Variants variants_for(const query::InboxQuery& q, const account::remote::Scope& scope,
                      const std::vector<labels::catalog::Label>& catalog, bool apply_label, bool split_reason);

// Each set twice (viewer filter unset, then listing the viewer) when some
// label is members-only; otherwise unchanged.
Variants with_viewer(Variants variants, const std::vector<labels::catalog::Label>& catalog, std::string_view profile_id);

// One copy of `base` per static set, with that set's pairs set into it.
Variants with_variants(const FilterSet& base, const Variants& sets);

// The table API query of a set: each key split at its last "."; a key
// without "." adds nothing.
server::serverdb::Query feed_query(const FilterSet& filters);

// The set as one JSON object (key to text; a later pair wins), and a list of them.
nlohmann::json as_variant(const FilterSet& filters);
nlohmann::json as_variants(const Variants& variants);

// The label feed when a key filters the label viewers, else the feed.
std::string_view feed_view(const FilterSet& filters);

// The team's assignment rules as {"id", "name", "enabled", "labelKeys"};
// empty in a personal space or when the read fails.
nlohmann::json team_flows(const account::remote::Remote& remote);

}  // namespace tidepost::inbox::filters
