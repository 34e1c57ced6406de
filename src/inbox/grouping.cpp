/*
 * Folds e-mails that belong together into single inbox entries. `conversation_children` reads the
 * hidden members of the page's conversations, `conversation_head` puts them under their item as
 * "relatedEmails", and `group_by_work` then merges items that share a work, adding the e-mails
 * `work_map` collected. Grouping looks for links inside "relatedEmails" too, so the conversations
 * must be folded in first.
 */
#include "inbox/grouping.hpp"

#include "core/util.hpp"
#include "inbox/filters.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <set>

namespace tidepost::inbox::grouping {

namespace {

using nlohmann::json;
using api::http::member_or_null;
using api::http::text_member;
using api::http::text_or_empty;
using Time = std::optional<std::chrono::system_clock::time_point>;

Time time_of(const json& item) {
    const auto* t = text_member(item, "receivedAt");
    if (!t) return std::nullopt;
    return core::util::parse_rfc3339(*t);
}

// a is newer than b (a time beats none).
bool newer(const Time& a, const Time& b) {
    // Two items without a time are not newer than each other, so the stable sort keeps their
    // order.
    if (!a) return false;
    if (!b) return true;
    return *a > *b;
}

// The result points into `links`, not into the item, so it stays usable after the item has been
// moved.
const std::string* work_of(const Links& links, const json& item) {
    auto it = links.find(text_or_empty(item, "id"));
    return it == links.end() ? nullptr : &it->second;
}

}  // namespace

void sort_by_time(Rows& items) {
    std::vector<Time> times;
    times.reserve(items.size());
    for (const auto& i : items) times.push_back(time_of(i));
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return newer(times[x], times[y]); });
    Rows sorted;
    sorted.reserve(items.size());
    for (auto i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

// `filters_for` excludes hidden rows from the page, so the members are fetched here by the
// conversation ids of the heads. A failed read is returned as the error, not as a page without
// children.
std::expected<Children, api::http::ApiError> conversation_children(const account::remote::Remote& remote, const Rows& rows,
                                                                   const std::vector<labels::catalog::Label>& catalog) {
    Children out;
    const auto heads = items::conversation_heads(rows);
    if (heads.empty()) return out;
    server::serverdb::Query q;
    q.param("select", items::kFeedColumns)
        .filter("team_id", "eq", remote.scope.team_id)
        .filter("conversation_hidden", "eq", true)
        .filter("conversation_run_id", "is", "null")
        .order("received_at.desc")
        .param("limit", std::uint64_t{1000});
    auto found = remote.rows_in(filters::kFeed, "conversation_id", heads, q);
    if (!found) return std::unexpected(found.error());
    // Must run before the grouping, so that rows the viewer may not see are neither listed nor
    // counted in "emailCount".
    items::visible_rows(*found, catalog, remote.scope.profile_id);
    for (auto& r : *found)
        if (const auto* c = text_member(r, "conversation_id")) {
            // `c` points into `r`, so its text is copied before the row is moved away.
            const std::string key = *c;
            out[key].push_back(std::move(r));
        }
    return out;
}

// Without a conversation or without children the item keeps its own subject, time and preview and
// merely gains the list.
json conversation_head(const json& row, json item, Rows children) {
    sort_by_time(children);
    if (item["conversation"].is_null() || children.empty()) {
        item["relatedEmails"] = std::move(children);
        return item;
    }
    // The latest e-mail: greatest time among the item then the children,
    // the last of equals; the last child when nothing has a time.
    const json* latest = nullptr;
    Time best;
    auto consider = [&](const json& e) {
        auto t = time_of(e);
        // With ">=" the later one considered wins a tie, so a child with the same time as the head
        // item supplies the preview and summary.
        if (t && (!best || *t >= *best)) {
            best = t;
            latest = &e;
        }
    };
    consider(item);
    for (const auto& c : children) consider(c);
    // Nothing had a usable time; `children` cannot be empty here because of the early return
    // above.
    if (!latest) latest = &children.back();
    // `latest` may point at `item` itself or into `children`, and both are changed below, so its
    // values are copied out first.
    json preview = member_or_null(*latest, "bodyPreview");
    json summary = member_or_null(member_or_null(*latest, "ai"), "summary");
    json received = member_or_null(row, "conversation_latest_at");
    if (received.is_null()) received = member_or_null(*latest, "receivedAt");

    if (const auto* s = text_member(row, "conversation_subject"); s && !s->empty()) item["subject"] = *s;
    item["receivedAt"] = std::move(received);
    item["bodyPreview"] = std::move(preview);
    // A summary is written only onto an existing object; an item without AI data keeps its null.
    if (item["ai"].is_object()) item["ai"]["summary"] = std::move(summary);
    // Counted before `children` is moved in the next step; the one added is the head: 3 children
    // give 4.
    item["conversation"]["emailCount"] = children.size() + 1;
    item["relatedEmails"] = std::move(children);
    return item;
}

// The first row of an e-mail wins, and a repeat is found before `shape_item` is called. Rows
// without a text id or without a link are passed over.
WorkMap work_map(const std::vector<const json*>& rows, const Links& links, const items::Lookups& lookups) {
    WorkMap out;
    for (const auto* r : rows) {
        const auto* id = text_member(*r, "email_id");
        if (!id) continue;
        auto link = links.find(*id);
        if (link == links.end()) continue;
        auto& list = out[link->second];
        if (std::any_of(list.begin(), list.end(), [&](const json& i) { return text_or_empty(i, "id") == *id; })) continue;
        list.push_back(items::shape_item(*r, lookups));
    }
    return out;
}

// An item's own link decides its work; failing that, the first linked e-mail among its related
// ones does. Items with no work pass through unchanged and in order.
Rows group_by_work(Rows items, const Links& links, const WorkMap& works) {
    Rows out;
    // Work id and the position of its head in `out`; positions stay right when `out` grows, which
    // references to its elements would not.
    std::vector<std::pair<std::string, std::size_t>> groups;
    for (auto& item : items) {
        const std::string* work = work_of(links, item);
        if (!work) {
            const auto& related = member_or_null(item, "relatedEmails");
            if (related.is_array())
                for (const auto& r : related)
                    if ((work = work_of(links, r))) break;
        }
        if (!work) {
            out.push_back(std::move(item));
            continue;
        }
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == *work; });
        if (g == groups.end()) {
            if (!item["relatedEmails"].is_array()) item["relatedEmails"] = json::array();
            groups.emplace_back(*work, out.size());
            out.push_back(std::move(item));
            continue;
        }
        // The absorbed item's own list is taken out and appended after it, which keeps the nesting
        // one level deep: head A with [b] and item C with [d] become A with [b, C, d].
        json related = item.contains("relatedEmails") && item["relatedEmails"].is_array() ? std::move(item["relatedEmails"]) : json::array();
        item.erase("relatedEmails");
        auto& head = out[g->second]["relatedEmails"];
        head.push_back(std::move(item));
        for (auto& r : related) head.push_back(std::move(r));
    }
    for (const auto& [work, at] : groups) {
        auto& head = out[at];
        // The head's id counts as seen from the start, so it is not listed under itself. Page
        // items are taken before those in `works`: A with [b, C, d] and a work holding A, C and e
        // give b, C, d, e and an "emailCount" of 5.
        std::set<std::string, std::less<>> seen{text_or_empty(head, "id")};
        Rows merged;
        auto take = [&](const json& e) {
            if (seen.insert(text_or_empty(e, "id")).second) merged.push_back(e);
        };
        for (const auto& e : head["relatedEmails"]) take(e);
        if (auto it = works.find(work); it != works.end())
            for (const auto& e : it->second) take(e);
        sort_by_time(merged);
        // Conversation members that are not linked to this work stay in the list but get no "work"
        // mark.
        for (auto& e : merged)
            if (const auto* w = work_of(links, e); w && *w == work) e["work"] = {{"id", work}, {"emailCount", 1}};
        head["work"] = {{"id", work}, {"emailCount", merged.size() + 1}};
        head["relatedEmails"] = std::move(merged);
    }
    return out;
}

}  // namespace tidepost::inbox::grouping
