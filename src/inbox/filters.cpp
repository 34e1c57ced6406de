/*
 * Translates an inbox query into filter sets: the pairs inside a set must hold together, and the
 * rows of the sets are united by the reader. `filters_for` writes the conditions of the query into
 * one set, and `variants_for` multiplies that set by label keys, viewer filters, triage
 * alternatives and blocks of ids, in that order. `feed_query` and `feed_view` then turn a finished
 * set into a request and the view it is sent to.
 */
#include "inbox/filters.hpp"

#include "core/util.hpp"
#include "integrations/team_assign/match_rules.hpp"
#include "inbox/query.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::inbox::filters {

namespace {

using Catalog = std::vector<labels::catalog::Label>;

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += ',';
        out += i;
    }
    return out;
}

std::string level_importance(std::string_view level) {
    if (level == "P0") return "urgent";
    if (level == "P1") return "high";
    if (level == "P2") return "medium";
    if (level == "P3") return "low";
    return "none";
}

}  // namespace

// The operator is part of the key, so "importance.in" and "importance.eq" can stand side by side
// while a second "importance.in" replaces the first. The new pair goes to the end. `key` and
// `value` must not view text inside `filters`, since the erase runs before they are copied.
void set(FilterSet& filters, std::string_view key, std::string_view value) {
    std::erase_if(filters, [&](const Pair& p) { return p.first == key; });
    filters.emplace_back(key, value);
}

// Works on its own copy and compares whole keys, operator included.
FilterSet without(FilterSet filters, std::initializer_list<std::string_view> keys) {
    std::erase_if(filters, [&](const Pair& p) { return std::find(keys.begin(), keys.end(), p.first) != keys.end(); });
    return filters;
}

// Built on first use and constant afterwards, so the pointers `reason` hands out stay valid. The
// sets of one entry are alternatives; "needs_human" has four because its conditions cannot be
// joined into one "and" list.
const std::vector<Reason>& reasons() {
    static const std::vector<Reason> table = {
        {"suggested", "AI 建议无需处理",
         {{{"processing_status.eq", "completed"}, {"action_type.in", "fyi,noise"}, {"importance.in", "medium,low"}}}},
        {"needs_human", "需要人判断",
         {{{"processing_status.eq", "completed"}, {"action_type.is", "null"}},
          {{"processing_status.eq", "completed"}, {"action_type.in", "fyi,noise"}, {"importance.in", "urgent,high"}},
          {{"processing_status.eq", "completed"}, {"action_type.in", "reply_required,action_required"}},
          {{"processing_status.eq", "ignored"}}}},
        {"analyzing", "等 AI 分析", {{{"processing_status.in", "pending,processing"}}}},
        {"failed", "AI 初筛失败", {{{"processing_status.eq", "failed"}}}},
    };
    return table;
}

// Exact match; nullptr for a key that is not in the table.
const Reason* reason(std::string_view key) {
    for (const auto& r : reasons())
        if (r.key == key) return &r;
    return nullptr;
}

FilterSet team_filters(const account::remote::Scope& scope) {
    return {{"organization_id.eq", scope.organization_id}, {"team_id.eq", scope.team_id}};
}

// Every condition goes through `set`, so two options that write the same key leave one pair: flow
// "none" and owner "unassigned" both ask for a null run id.
FilterSet filters_for(const query::InboxQuery& q, const account::remote::Scope& scope,
                      std::optional<std::string_view> label) {
    FilterSet f = team_filters(scope);
    set(f, "is_merged_email.eq", "false");
    set(f, "mail_workflow_is_merged.eq", "false");
    set(f, "conversation_hidden.eq", "false");
    if (!q.ids.empty()) set(f, "email_id.in", join(q.ids));
    // The state filter is left out when the query spans all states, and also for a tab that none
    // of the branches names.
    if (!q.spans_all_states()) {
        if (q.tab == "todo") set(f, "effective_display_state.in", "todo,unassigned,in_progress,overdue");
        else if (q.tab == "done") set(f, "effective_display_state.in", "done,cancelled");
        else if (q.tab == "triaging") set(f, "effective_display_state.eq", "triaging");
        else if (q.tab == "no_action") set(f, "effective_display_state.eq", "no_action");
    }
    if (q.failed) set(f, "processing_status.eq", "failed");
    if (q.archived) set(f, "history_archived.eq", "true");
    if (q.flow) {
        if (*q.flow == "none") set(f, "mail_workflow_run_id.is", "null");
        else set(f, "mail_workflow_id.eq", *q.flow);
    }
    // "unassigned" looks for rows without a run whose status is pending; otherwise the assignee is
    // matched, with "me" resolved to the profile of the scope, and only on assignment runs.
    if (q.owner) {
        if (*q.owner == "unassigned") {
            set(f, "mail_workflow_run_id.is", "null");
            set(f, "mail_workflow_status.eq", "pending");
        } else {
            set(f, "mail_workflow_assignee_profile_id.eq", *q.owner == "me" ? scope.profile_id : *q.owner);
            set(f, "mail_workflow_run_type.eq", "assignment");
        }
    }
    if (q.mailbox_id) set(f, "mailbox_id.eq", *q.mailbox_id);
    // Level and importance narrow each other. P1 with `important` gives "high", `important` alone
    // gives "urgent,high", and P2 alone gives "medium". P2 with `important` leaves the list empty,
    // and "none" is sent in place of an empty operand.
    if (q.level || q.important) {
        std::vector<std::string> list;
        if (q.level) {
            auto mapped = level_importance(*q.level);
            if (!q.important || mapped == "urgent" || mapped == "high") list.push_back(mapped);
        } else {
            list = {"urgent", "high"};
        }
        set(f, "importance.in", list.empty() ? "none" : join(list));
    }
    if (label) {
        if (*label == "__none__") {
            set(f, "labels_text.eq", ",,");
        } else {
            // "%" and "\" have a meaning in a like pattern and "," delimits keys in the column, so
            // they are dropped: "a%b,c" becomes "%,abc,%". The commas around the key stop "ab"
            // from matching "abc". A label with nothing left adds no filter.
            std::string key;
            for (char c : *label)
                if (c != '%' && c != '\\' && c != ',') key += c;
            auto trimmed = core::util::trim(key);
            if (!trimmed.empty()) set(f, "labels_text.like", "%," + std::string(trimmed) + ",%");
        }
    }
    if (!q.search.empty()) set(f, "thread_search_text.like", "%" + q.search + "%");
    // The range is half open: it starts with the first day and ends before the start of the day
    // after `to`, so the last day is included whole whatever its length in the time zone.
    if (q.from) set(f, "received_at.gte", query::zoned_day_start(q.time_zone, *q.from, 0));
    if (q.to) set(f, "received_at.lt", query::zoned_day_start(q.time_zone, *q.to, 1));
    return f;
}

// Each step multiplies the sets of the one before. A label with 3 keys, doubled for the viewer and
// split by the 4 sets of "needs_human", makes 24 sets; 250 distinct ids need 3 blocks and bring it
// to 72.
Variants variants_for(const query::InboxQuery& q, const account::remote::Scope& scope, const Catalog& catalog,
                      bool apply_label, bool split_reason) {
    Variants v;
    if (!apply_label || !q.label) {
        v.push_back(filters_for(q, scope, std::nullopt));
    } else if (*q.label == "__none__") {
        v.push_back(filters_for(q, scope, *q.label));
    } else {
        // Fewer than two matching keys need no union, so the label is then used as the query gave
        // it.
        auto keys = labels::catalog::match_keys(catalog, *q.label);
        if (keys.size() >= 2)
            for (const auto& k : keys) v.push_back(filters_for(q, scope, k));
        else
            v.push_back(filters_for(q, scope, *q.label));
    }
    v = with_viewer(std::move(v), catalog, scope.profile_id);
    if (split_reason && q.reason && q.tab == "triaging" && !q.spans_all_states()) {
        const auto* r = reason(*q.reason);
        Variants split;
        for (const auto& set : v)
            for (auto& each : with_variants(set, r->sets)) split.push_back(std::move(each));
        v = std::move(split);
    }
    // The limit is tested on the list as given, but the blocks are cut from distinct ids in
    // first-seen order: 150 ids with 100 distinct ones make a single block. An id left in twice
    // could land in two blocks.
    if (q.ids.size() > kIdsPerSet) {
        std::vector<std::string> ids;
        for (const auto& id : q.ids)
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        Variants chunked;
        for (const auto& set : v)
            for (std::size_t at = 0; at < ids.size(); at += kIdsPerSet) {
                auto copy = set;
                // The end is clamped for the last, shorter block: 250 ids are cut at 100, 200 and
                // 250.
                const auto end = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kIdsPerSet));
                const auto chunk = join(std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(at), end));
                for (auto& [key, value] : copy)
                    if (key == "email_id.in") value = chunk;  // in its place, as the whole list stood
                chunked.push_back(std::move(copy));
            }
        v = std::move(chunked);
    }
    return v;
}

// The copies of one variant stay next to each other, which matters to `merge_feed`, where the
// earlier set's row is kept.
Variants with_viewer(Variants variants, const Catalog& catalog, std::string_view profile_id) {
    auto pairs = labels::catalog::viewer_filters(catalog, profile_id);
    if (!pairs) return variants;
    Variants out;
    out.reserve(variants.size() * 2);
    for (const auto& v : variants)
        for (const auto& [key, value] : *pairs) {
            auto copy = v;
            set(copy, key, value);
            out.push_back(std::move(copy));
        }
    return out;
}

// A pair of the static set replaces the base pair with the same key. An empty `sets` gives no
// variants, which `fetch_feed` answers with an empty page.
Variants with_variants(const FilterSet& base, const Variants& sets) {
    Variants out;
    out.reserve(sets.size());
    for (const auto& s : sets) {
        auto copy = base;
        for (const auto& [k, v] : s) set(copy, k, v);
        out.push_back(std::move(copy));
    }
    return out;
}

server::serverdb::Query feed_query(const FilterSet& filters) {
    server::serverdb::Query q;
    for (const auto& [key, value] : filters) {
        // The last dot separates the operator, so a column part that itself has dots stays whole:
        // "a.b.eq" gives "a.b" and "eq".
        auto dot = key.rfind('.');
        if (dot == std::string::npos) continue;
        q.filter(std::string_view(key).substr(0, dot), std::string_view(key).substr(dot + 1), std::string_view(value));
    }
    return q;
}

// A JSON object orders its members by key, so the order of the pairs is not kept.
nlohmann::json as_variant(const FilterSet& filters) {
    auto out = nlohmann::json::object();
    for (const auto& [k, v] : filters) out[k] = v;
    return out;
}

nlohmann::json as_variants(const Variants& variants) {
    auto out = nlohmann::json::array();
    for (const auto& v : variants) out.push_back(as_variant(v));
    return out;
}

// Any operator on the viewers column selects the label feed, but the bare prefix with nothing
// after the dot does not.
std::string_view feed_view(const FilterSet& filters) {
    static constexpr std::string_view prefix = "label_viewers_text.";
    for (const auto& [k, v] : filters)
        if (k.size() > prefix.size() && k.starts_with(prefix)) return kLabelFeed;
    return kFeed;
}

// A personal space returns before the rules are read, and a failed read gives the same empty list,
// so the caller gets no error to handle.
nlohmann::json team_flows(const account::remote::Remote& remote) {
    auto out = nlohmann::json::array();
    if (remote.scope.personal) return out;
    auto rules = integrations::team_assign::match_rules(remote);
    if (!rules) return out;
    for (const auto& r : *rules)
        out.push_back({{"id", api::http::member_or_null(r, "id")},
                       {"name", api::http::member_or_null(r, "name")},
                       {"enabled", api::http::member_or_null(r, "enabled")},
                       {"labelKeys", api::http::member_or_null(r, "labelKeys")}});
    return out;
}

}  // namespace tidepost::inbox::filters
