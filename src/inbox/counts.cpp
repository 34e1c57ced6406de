/*
 * Computes the inbox's totals, label counts, triage reason counts and overview statistics without
 * changing any data. A selection becomes one or more filter sets, each set is counted by its own
 * request, and the results are added up. A label that stands for several keys goes through the
 * facet function instead, which counts label groups over all sets in one call. Requests run in
 * parallel and borrow the caller's objects by reference, so those must outlive the parallel call.
 * The first error ends a calculation, and no partial totals are returned.
 */
#include "inbox/counts.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace tidepost::inbox::counts {

namespace {

using nlohmann::json;
using filters::FilterSet;
using filters::Variants;
using account::remote::Task;

// A member holding a non-negative integer, else 0.
std::uint64_t count_of(const json& value) {
    // A parsed 7 is unsigned and leaves here; a 7 built from a signed value passes the next test.
    // A -1, 3.0, "7" or null ends as 0.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return 0;
}

std::uint64_t facet(const json& reply, const char* member, const std::string& key) {
    const auto& m = api::http::member_or_null(reply, member);
    // An empty key means the member is itself the number, as with "untagged". Otherwise the member
    // is an object of counts by label, and a label it lacks counts as 0.
    if (key.empty()) return count_of(m);
    return count_of(api::http::member_or_null(m, key.c_str()));
}

struct Entry {
    std::string key;
    std::uint64_t count;
};

FilterSet exclusions(const account::remote::Scope& scope) {
    auto f = filters::team_filters(scope);
    filters::set(f, "is_merged_email.eq", "false");
    filters::set(f, "mail_workflow_is_merged.eq", "false");
    filters::set(f, "conversation_hidden.eq", "false");
    return f;
}

}  // namespace

std::expected<std::uint64_t, api::http::ApiError> count_feed(const account::remote::Remote& remote, const FilterSet& set) {
    auto q = filters::feed_query(set);
    // Only the count is used, so one column is enough. The view is chosen from the same set that
    // supplies the filters, and the two must stay paired.
    q.param("select", "email_id");
    auto n = remote.db->count(remote.token, filters::feed_view(set), q);
    if (!n) return std::unexpected(account::remote::db_error(std::move(n.error())));
    return *n;
}

std::expected<std::uint64_t, api::http::ApiError> count_sets(const account::remote::Remote& remote, const Variants& sets) {
    std::vector<Task<std::uint64_t>> tasks;
    // Each task holds a reference to an element of `sets`, so the vector must stay unchanged until
    // parallel returns.
    for (const auto& s : sets) tasks.push_back([&remote, &s] { return count_feed(remote, s); });
    auto counts = account::remote::parallel(std::move(tasks));
    if (!counts) return std::unexpected(counts.error());
    std::uint64_t sum = 0;
    // A plain sum with no check for overlap: sets of 3 and 4 rows give 7 even when one mail is in
    // both, so callers must pass sets that do not overlap.
    for (auto c : *counts) sum += c;
    return sum;
}

namespace {

// The sets and the label group a selection whose label has two or more
// keys is counted by, through the facet function; none for any other
// selection, which is counted set by set.
struct FacetCount {
    json variants;
    json group;
};
std::optional<FacetCount> facet_count(const query::InboxQuery& q, const Catalog& catalog, const Variants& variants) {
    // "__none__" selects mail without labels and so has no keys to group. It is counted set by
    // set, like a label with a single key.
    if (!q.label || *q.label == "__none__") return std::nullopt;
    auto keys = labels::catalog::match_keys(catalog, *q.label);
    if (keys.size() < 2) return std::nullopt;
    FacetCount out{json::array(), {{"label", *q.label}, {"matchKeys", keys}}};
    for (const auto& v : variants) {
        // The group's matchKeys take over the label match, so the text filter on labels is
        // removed. Variants that differed only in that filter are now equal, and keeping both
        // would pass the same set twice.
        auto o = filters::as_variant(filters::without(v, {"labels_text.like"}));
        if (std::find(out.variants.begin(), out.variants.end(), o) == out.variants.end()) out.variants.push_back(std::move(o));
    }
    return out;
}

// The label groups of the label counts: each label the viewer may see, with
// its own key and the keys of its visible children.
json label_groups(const account::remote::Remote& remote, const Catalog& catalog) {
    const auto& viewer = remote.scope.profile_id;
    std::vector<const labels::catalog::Label*> visible;
    for (const auto& l : catalog)
        if (l.visible_to(viewer)) visible.push_back(&l);
    auto groups = json::array();
    for (const auto* l : visible) {
        // Only direct children are added. With A the parent of B and B the parent of C, the groups
        // are A: [A, B], B: [B, C] and C: [C]. A child the viewer may not see adds nothing to its
        // parent's match keys.
        auto match = json::array({l->key});
        for (const auto* c : visible)
            if (c->parent_key && *c->parent_key == l->key) match.push_back(c->key);
        groups.push_back({{"label", l->key}, {"matchKeys", std::move(match)}});
    }
    return groups;
}

// The entries, largest first (ties in group order), as the answer lists them.
json sorted_entries(std::vector<Entry> entries) {
    // The "__none__" entry is sorted by count along with the labels and has no fixed place.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.count > b.count; });
    auto out = json::array();
    for (const auto& e : entries) out.push_back({{"label", e.key}, {"count", e.count}});
    return out;
}

}  // namespace

std::expected<std::uint64_t, api::http::ApiError> count_variants(const account::remote::Remote& remote,
                                                                 const query::InboxQuery& q, const Catalog& catalog,
                                                                 filters::Variants variants, bool include_merged) {
    // This must come before the facet choice, because facet_count copies the variants into its
    // request. The parameter is a copy, so the caller's sets keep their filters.
    if (include_merged)
        for (auto& v : variants) v = filters::without(std::move(v), {"is_merged_email.eq", "mail_workflow_is_merged.eq", "conversation_hidden.eq"});
    if (auto facet_of = facet_count(q, catalog, variants)) {
        auto reply = labels::catalog::facet_counts(remote, facet_of->variants, json::array({facet_of->group}));
        if (!reply) return std::unexpected(reply.error());
        // The group was sent under *q.label, so its count is found under that name. The label is
        // present here because facet_count returns nothing without one.
        return facet(*reply, "counts", *q.label);
    }
    return count_sets(remote, variants);
}

std::expected<json, api::http::ApiError> label_counts(const account::remote::Remote& remote, const query::InboxQuery& q,
                                                      const Catalog& catalog, std::uint64_t* selection_total) {
    const auto groups = label_groups(remote, catalog);
    std::vector<Entry> entries;
    // For an explicit id list the labels are counted here from the fetched rows, using only the
    // team and the ids; the selection's other filters are not applied. `selection_total` is left
    // unwritten on this path.
    if (!q.ids.empty()) {
        auto query = remote.in_team();
        query.param("select", "email_id,ai_labels").param("limit", std::uint64_t{500});
        // in chunks: a long id list would not fit one request's address
        auto rows = remote.rows_in(filters::kFeed, "email_id", q.ids, query);
        if (!rows) return std::unexpected(rows.error());
        std::vector<std::vector<std::string>> lists;
        for (const auto& r : *rows) lists.push_back(labels::catalog::string_list(api::http::member_or_null(r, "ai_labels")));
        for (const auto& g : groups) {
            const auto match = labels::catalog::string_list(g["matchKeys"]);
            std::uint64_t n = 0;
            // A mail adds at most 1 to a group however many of its keys match, but it may count in
            // several groups. Labels [A, B] with B a child of A add 1 to A and 1 to B, so the
            // entries can add up to more than the number of mails.
            for (const auto& list : lists)
                if (std::any_of(list.begin(), list.end(), [&](const std::string& k) {
                        return std::find(match.begin(), match.end(), k) != match.end();
                    }))
                    ++n;
            entries.push_back({g["label"].get<std::string>(), n});
        }
        // Only an empty label list counts as untagged. A mail whose labels are all outside the
        // visible groups appears in no entry.
        entries.push_back({"__none__", static_cast<std::uint64_t>(std::count_if(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); }))});
        return sorted_entries(std::move(entries));
    }
    // total_in_label_counts repeats this variants_for call with the same arguments to predict what
    // is counted here. Change both together, or it will approve a total taken over different sets.
    auto variants = filters::variants_for(q, remote.scope, catalog, false, true);
    auto reply = labels::catalog::facet_counts(remote, filters::as_variants(variants), groups);
    if (!reply) return std::unexpected(reply.error());
    for (const auto& g : groups) {
        const auto& key = g["label"].get_ref<const std::string&>();
        entries.push_back({key, facet(*reply, "counts", key)});
    }
    entries.push_back({"__none__", facet(*reply, "untagged", "")});
    // This saves a separate count of the selection. A label that is not among the groups would
    // read as 0, so the value is only meaningful when total_in_label_counts answered true. Without
    // a label the target is left unwritten.
    if (selection_total && q.label) *selection_total = facet(*reply, "counts", *q.label);
    return sorted_entries(std::move(entries));
}

// Tells whether label_counts, for the same selection, already yields the total that count_variants
// would request. That holds when the selection's group is among the label groups and both calls
// cover the same sets.
bool total_in_label_counts(const account::remote::Remote& remote, const query::InboxQuery& q, const Catalog& catalog,
                           const Variants& variants) {
    if (!q.ids.empty()) return false;
    auto facet_of = facet_count(q, catalog, variants);
    if (!facet_of) return false;
    const auto groups = label_groups(remote, catalog);
    // The JSON values are compared whole, including the order of match keys and of variants. A
    // difference in order alone gives false, which means the total is not taken from the label
    // counts.
    return std::find(groups.begin(), groups.end(), facet_of->group) != groups.end() &&
           filters::as_variants(filters::variants_for(q, remote.scope, catalog, false, true)) == facet_of->variants;
}

std::expected<json, api::http::ApiError> reason_counts(const account::remote::Remote& remote, const query::InboxQuery& q,
                                                       const Catalog& catalog) {
    // Outside the triaging tab, or when the query spans all states, the answer is an empty list
    // and 0 without any request.
    if (q.tab != "triaging" || q.spans_all_states()) return json{{"reasonCounts", json::array()}, {"suggestedTotal", 0}};
    const auto base = filters::variants_for(q, remote.scope, catalog, true, false);
    // the reasons are counted at once; the first failing one in table order is the answer
    std::vector<Task<std::uint64_t>> tasks;
    for (const auto& r : filters::reasons()) {
        Variants sets;
        // Each base set is combined with the reason's own sets, and the results are pooled into
        // one list that yields one number per reason.
        for (const auto& b : base)
            for (auto& v : filters::with_variants(b, r.sets)) sets.push_back(std::move(v));
        // `sets` lives for one loop pass only, so it is moved into the task. The other captures
        // are references to the function's arguments, which outlast the parallel call.
        tasks.push_back([&remote, &q, &catalog, sets = std::move(sets)] { return count_variants(remote, q, catalog, sets, false); });
    }
    auto counts = account::remote::parallel(std::move(tasks));
    if (!counts) return std::unexpected(counts.error());
    auto list = json::array();
    std::uint64_t suggested = 0;
    for (std::size_t i = 0; i < counts->size(); ++i) {
        // Results are matched to reasons by position, so tasks must be added in table order with
        // none skipped.
        const auto& r = filters::reasons()[i];
        if (r.key == "suggested") suggested = (*counts)[i];
        list.push_back({{"key", r.key}, {"label", r.label}, {"count", (*counts)[i]}});
    }
    // With another reason selected the suggested total is reported as 0, while the list still
    // carries its real count.
    const bool show = !q.reason || *q.reason == "suggested";
    return json{{"reasonCounts", std::move(list)}, {"suggestedTotal", show ? suggested : 0}};
}

std::string week_start(std::string_view zone, std::chrono::system_clock::time_point now) {
    const auto today = query::local_today(zone, now);
    // The day's start comes back as text and is parsed into a time point so that days can be
    // subtracted from it.
    const auto day_start = core::util::parse_rfc3339(query::zoned_day_start(zone, today, 0));
    const auto weekday = std::chrono::weekday(std::chrono::sys_days(today)).iso_encoding();  // 1 Monday .. 7 Sunday
    // Goes back weekday - 1 spans of 86400 seconds: Wednesday is 3, so 172800 seconds are
    // subtracted, while Monday is 1 and subtracts nothing.
    return core::util::iso_millis(*day_start - std::chrono::seconds(86400) * (weekday - 1));
}

std::expected<json, api::http::ApiError> stats(const account::remote::Remote& remote, const Catalog& catalog,
                                               std::string_view zone, std::chrono::system_clock::time_point now) {
    const auto& scope = remote.scope;
    const auto day_start = query::zoned_day_start(zone, query::local_today(zone, now), 0);
    auto todo = exclusions(scope);
    filters::set(todo, "effective_display_state.in", "todo,unassigned,in_progress,overdue");
    auto triaging = exclusions(scope);
    filters::set(triaging, "effective_display_state.eq", "triaging");
    // Counts by time of receipt whatever the state. Unlike the sets built on exclusions, it adds
    // no filter on merged or hidden mail.
    auto today_new = filters::team_filters(scope);
    filters::set(today_new, "received_at.gte", day_start);
    auto week_done = filters::team_filters(scope);
    filters::set(week_done, "effective_display_state.eq", "done");
    filters::set(week_done, "has_run.eq", "false");
    filters::set(week_done, "mail_workflow_is_merged.eq", "false");
    // The week is measured by when the state last changed, so mail received earlier but done this
    // week counts.
    filters::set(week_done, "state_changed_at.gte", week_start(zone, now));
    auto archived = exclusions(scope);
    filters::set(archived, "effective_display_state.eq", "archived");

    std::vector<Variants> sets;
    for (auto* s : {&todo, &triaging, &today_new, &week_done, &archived})
        sets.push_back(filters::with_viewer({*s}, catalog, scope.profile_id));
    // Each statistic counts its one or two sets at once inside its own task:
    // `parallel` starts threads of its own, so the nesting never waits on a pool.
    std::vector<Task<std::uint64_t>> tasks;
    // `sets` is filled completely before this loop, because the tasks refer to its elements and a
    // later push_back could move them.
    for (const auto& s : sets) tasks.push_back([&remote, &s] { return count_sets(remote, s); });
    auto n = account::remote::parallel(std::move(tasks));
    if (!n) return std::unexpected(n.error());
    const auto& c = *n;
    // the zone whose day and week the counts take, so the page can say so where its own day differs
    return json{{"todo", c[0]},       {"mine", 0},          {"overdue", 0},     {"triaging", c[1]},
                {"todayNew", c[2]},   {"weekDone", c[3]},   {"unassigned", 0},  {"archived", c[4]},
                {"timeZone", std::string(zone)}};
}

}  // namespace tidepost::inbox::counts
