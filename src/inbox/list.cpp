#include "inbox/list.hpp"

#include "account/shell.hpp"
#include "api/timing.hpp"
#include "core/util.hpp"
#include "inbox/counts.hpp"
#include "inbox/feed.hpp"
#include "inbox/filters.hpp"
#include "inbox/grouping.hpp"
#include "inbox/health.hpp"
#include "inbox/items.hpp"
#include "inbox/query.hpp"
#include "inbox/side.hpp"
#include "works/links/links.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace tidepost::inbox::list {

namespace {

using nlohmann::json;
using api::http::ApiError;
using account::remote::Remote;
using items::Links;
using items::Rows;
using ReadStates = std::map<std::string, bool, std::less<>>;

json meta_tabs() {
    return json::array({{{"key", "all"}, {"label", "全部"}},
                        {{"key", "todo"}, {"label", "待办"}},
                        {{"key", "triaging"}, {"label", "待判定"}},
                        {{"key", "no_action"}, {"label", "无需处理"}},
                        {{"key", "done"}, {"label", "已完成"}}});
}

json level_labels() {
    return {{"P0", {{"name", "立即"}, {"color", "rose"}}},
            {"P1", {{"name", "当天"}, {"color", "orange"}}},
            {"P2", {{"name", "3 天内"}, {"color", "sky"}}},
            {"P3", {{"name", "1 周内"}, {"color", "slate"}}}};
}

core::db::Result<json> space_mailboxes(core::db::Conn& conn, const account::remote::Scope& scope) {
    const std::string sql = "SELECT id, email FROM mailbox_connections WHERE status != 'pending' AND " +
                            std::string(health::kSpaceClause) + " ORDER BY email";
    auto st = conn.query(sql, scope.team_id, scope.personal);
    if (!st) return std::unexpected(st.error());
    auto out = json::array();
    for (;;) {
        auto step = st->step();
        if (!step) return std::unexpected(step.error());
        if (!*step) break;
        out.push_back({{"id", st->text(0)}, {"email", st->text(1)}});
    }
    return out;
}

// The links of the page, the children, the page's works and the new works
// of the children, each read over the one before; the first failure in that
// order leaves no links.
std::expected<Links, ApiError> merge_links(const Remote& remote, std::expected<Links, ApiError> page,
                                           std::expected<Links, ApiError> children,
                                           std::expected<Links, ApiError> of_page_works,
                                           const std::vector<std::string>& page_works) {
    if (!page) return page;
    if (!children) return children;
    std::vector<std::string> new_works;
    for (auto& w : items::distinct_works(*children))
        if (!std::binary_search(page_works.begin(), page_works.end(), w)) new_works.push_back(std::move(w));
    auto of_new = works::links::work_links(remote, "work_id", new_works);
    if (!of_new) return of_new;
    if (!of_page_works) return of_page_works;
    Links links = std::move(*page);
    for (auto* more : {&*children, &*of_page_works, &*of_new})
        for (auto& [email, work] : *more) links[email] = work;
    return links;
}

// The conversation children of the page, their work links and their read
// states (links and states read at once once the children are known); a
// failure of the children or of their states fails the whole.
struct ChildReads {
    items::Children children;
    std::expected<Links, ApiError> links;
    ReadStates states;
};
std::expected<ChildReads, ApiError> child_reads(const Remote& remote, const Rows& rows,
                                                const std::vector<labels::catalog::Label>& catalog) {
    auto children = grouping::conversation_children(remote, rows, catalog);
    if (!children) return std::unexpected(children.error());
    const auto ids = items::child_ids(*children);
    Side<ReadStates> states_side([&] { return items::read_states(remote, ids); });
    auto links = works::links::work_links(remote, "email_id", ids);
    auto states = states_side.join("读已读状态");
    if (!states) return std::unexpected(states.error());
    return ChildReads{std::move(*children), std::move(links), std::move(*states)};
}

// The page's work links, then the e-mails of the works they name.
struct WorkReads {
    std::expected<Links, ApiError> page;
    std::vector<std::string> page_works;
    std::expected<Links, ApiError> of_page_works;
};
std::expected<WorkReads, ApiError> work_reads(const Remote& remote, const std::vector<std::string>& page_ids) {
    WorkReads out{works::links::work_links(remote, "email_id", page_ids), {}, Links{}};
    if (out.page) out.page_works = items::distinct_works(*out.page);
    out.of_page_works = works::links::work_links(remote, "work_id", out.page_works);
    return out;
}

// What every read of the page is built on: the organisation's time zone
// and the label catalogue.
struct Basis {
    std::string zone;
    std::vector<labels::catalog::Label> catalog;
};

bool same_basis(const Basis& a, const Basis& b) {
    if (a.zone != b.zone || a.catalog.size() != b.catalog.size()) return false;
    for (std::size_t i = 0; i < a.catalog.size(); ++i)
        if (a.catalog[i].id != b.catalog[i].id || a.catalog[i].def() != b.catalog[i].def()) return false;
    return true;
}

// block 1: the organisation's zone beside the catalogue; a failed zone read
// is the answer before a failed catalogue read
std::expected<Basis, ApiError> read_basis(const Remote& remote) {
    Side<std::string> zone_side([&] { return query::organization_time_zone(remote); });
    auto catalog = labels::catalog::load_catalog_cached(remote);
    auto zone = zone_side.join("读组织时区");
    if (!zone) return std::unexpected(zone.error());
    if (!catalog) return std::unexpected(catalog.error());
    return Basis{std::move(*zone), std::move(*catalog)};
}

// The basis the last page of each server, space and viewer was built on.
// The table API client remembers the catalogue for 30 seconds and the zone
// for 300, and forgets the catalogue on every label write: a page opened
// after that would wait a round trip for them before any other read. So the
// page starts its reads on the basis seen last while the basis is read, and
// keeps what they found only when the basis read is the same.
class SeenBases {
public:
    std::optional<Basis> get(const std::string& key) {
        std::lock_guard lock(mu_);
        auto it = seen_.find(key);
        if (it == seen_.end()) return std::nullopt;
        return it->second;
    }
    void put(const std::string& key, Basis basis) {
        std::lock_guard lock(mu_);
        if (seen_.size() >= kKept && !seen_.contains(key)) seen_.clear();  // a handful of spaces at most
        seen_.insert_or_assign(key, std::move(basis));
    }

private:
    static constexpr std::size_t kKept = 16;
    std::mutex mu_;
    std::map<std::string, Basis, std::less<>> seen_;
};
SeenBases& seen_bases() {
    static auto* seen = new SeenBases();
    return *seen;
}

// Holds the page's other reads back until each read of the page's rows has
// its place at the table API client's gate, or the rows' read has ended
// without them all.
class PageFirst {
public:
    explicit PageFirst(std::size_t reads) : left_(reads) {}
    void placed() {
        std::lock_guard lock(mu_);
        if (left_ > 0) --left_;
        if (left_ == 0) cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return left_ == 0; });
    }
    // Ends the wait however the rows' read ended.
    struct Ended {
        PageFirst& first;
        ~Ended() {
            std::lock_guard lock(first.mu_);
            first.left_ = 0;
            first.cv_.notify_all();
        }
    };

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t left_;
};

api::http::Result build(const core::state::AppState& state, const api::http::Req& req, const Remote& remote,
                        query::InboxQuery q, const Basis& basis, api::timing::Steps& timer);

}  // namespace

api::http::Result get(const core::state::AppState& state, const api::http::Req& req) {
    api::timing::Steps timer("收件箱列表");
    auto connected = account::remote::connect(state);
    if (!connected) return std::unexpected(connected.error());
    const Remote& remote = *connected;
    const auto& scope = remote.scope;
    timer.mark("连接");
    const auto q = query::InboxQuery::from_req(req);

    const std::string key = fmt::format("{}|{}|{}|{}", remote.db->base(), scope.organization_id, scope.team_id, scope.profile_id);
    auto guess = seen_bases().get(key);
    if (!guess) {
        auto basis = read_basis(remote);
        if (!basis) return std::unexpected(basis.error());
        timer.mark("时区和分类目录");
        seen_bases().put(key, *basis);
        return build(state, req, remote, q, *basis, timer);
    }
    // The page on the basis seen last, beside the basis read; a failed basis
    // read is the answer before anything the page found.
    Side<Basis> basis_side([&] { return read_basis(remote); });
    auto answer = build(state, req, remote, q, *guess, timer);
    auto basis = basis_side.join("读分类目录");
    if (!basis) return std::unexpected(basis.error());
    timer.mark("时区和分类目录");
    seen_bases().put(key, *basis);
    if (same_basis(*basis, *guess)) return answer;
    return build(state, req, remote, q, *basis, timer);  // the basis changed: the page again on the new one
}

namespace {

api::http::Result build(const core::state::AppState& state, const api::http::Req& req, const Remote& remote,
                        query::InboxQuery q, const Basis& basis, api::timing::Steps& timer) {
    const auto& scope = remote.scope;
    q.time_zone = basis.zone;
    const auto* catalog = &basis.catalog;

    const auto variants = filters::variants_for(q, scope, *catalog, true, true);

    // block 2: the page, then its counts. The counts are needed only for
    // the answer at the end, so they run through all the following blocks;
    // every block after this one waits only on the page's rows.
    using Step = account::remote::Task<json>;
    auto timed = [&](std::string_view label, std::function<std::expected<json, ApiError>()> work) -> Step {
        return [&timer, label, work = std::move(work)] { return timer.time(label, work); };
    };
    auto as_json = [](auto r) -> std::expected<json, ApiError> {
        if (!r) return std::unexpected(r.error());
        return json(std::move(*r));
    };
    // When the label counts' call counts the selection too, the total is
    // taken from it (on the total's task, so its failure keeps its place).
    const bool total_from_labels = counts::total_in_label_counts(remote, q, *catalog, variants);
    std::optional<json> labels_counted;
    auto total_step = [&]() -> std::expected<json, ApiError> {
        if (!total_from_labels) return as_json(counts::count_variants(remote, q, *catalog, variants, false));
        std::uint64_t total = 0;
        auto counted = counts::label_counts(remote, q, *catalog, &total);
        if (!counted) return std::unexpected(counted.error());
        labels_counted = std::move(*counted);
        return json(total);
    };
    std::vector<Step> steps{
        timed("总数", total_step),
        timed("邮件总数", [&] { return as_json(counts::count_variants(remote, q, *catalog, variants, true)); }),
        timed("分类计数", [&]() -> std::expected<json, ApiError> {
            if (total_from_labels) return json(nullptr);  // counted with the total
            return counts::label_counts(remote, q, *catalog);
        }),
        timed("原因计数", [&] { return counts::reason_counts(remote, q, *catalog); }),
        timed("统计", [&] { return counts::stats(remote, *catalog, q.time_zone, std::chrono::system_clock::now()); }),
        timed("规则", [&]() -> std::expected<json, ApiError> { return filters::team_flows(remote); }),
    };
    // The page's rows are read first: the counts start only once every read
    // of the rows is in line at the table API client's gate, which lets
    // requests pass in the order they came. So the rows come back in the
    // first round trip, and the reads that wait on them go out in the next.
    PageFirst first(variants.size());
    Side<Rows> page_side([&] {
        PageFirst::Ended ended{first};
        return timer.time("列表", [&] {
            return feed::fetch_feed(remote, variants, q, items::kFeedColumns, [&] { first.placed(); });
        });
    });
    // the focus needs nothing of the page either; its failure still comes last
    const auto focus_text = req.query("focus");
    Side<json> focus_side([&]() -> std::expected<json, ApiError> {
        if (!focus_text) return json(nullptr);
        return health::resolve_focus(remote, *focus_text);
    });
    Side<std::vector<json>> counts_side([&] {
        first.wait();
        return account::remote::parallel(std::move(steps));
    });
    auto page = page_side.join("并发请求");
    if (!page) return std::unexpected(page.error());  // the page's failure comes first
    Rows rows = std::move(*page);
    const auto page_ids = items::page_ids(rows);
    timer.mark(fmt::format("并发 {} 个筛选", variants.size()));

    // block 3: three chains at once, each waiting only on its own reads:
    // the page's read states; the conversation children, then their links
    // and read states; the page's work links, then the works' e-mails.
    Side<ReadStates> page_states_side([&] { return items::read_states(remote, page_ids); });
    Side<ChildReads> children_side([&] { return child_reads(remote, rows, *catalog); });
    Side<WorkReads> works_side([&] { return work_reads(remote, page_ids); });
    // A failure of a read that depends on the page answers the counts' own
    // failure first, as the counts were asked for before those reads.
    auto failed = [&](ApiError error) -> api::http::Result {
        auto counted = counts_side.join("并发请求");
        if (!counted) return std::unexpected(counted.error());
        return std::unexpected(std::move(error));
    };
    auto states = page_states_side.join("读已读状态");
    auto kids = children_side.join("读会话子邮件");
    auto works_read = works_side.join("读邮件所属工作");
    if (!kids) return failed(kids.error());
    if (!states) return failed(states.error());
    if (!works_read) return failed(works_read.error());
    for (auto& [id, read] : kids->states) (*states)[id] = read;
    const items::Children* children = &kids->children;
    timer.mark(fmt::format("会话子邮件 {} 组、所属工作和已读状态", children->size()));

    const auto child_ids = items::child_ids(*children);
    auto all_ids = page_ids;
    all_ids.insert(all_ids.end(), child_ids.begin(), child_ids.end());
    const Links links = items::links_or_none(merge_links(remote, std::move(works_read->page), std::move(kids->links),
                                                         std::move(works_read->of_page_works), works_read->page_works));
    timer.mark(fmt::format("关联工作 {} 封", links.size()));

    // block 5: the other e-mails of the page's works
    Rows extra;
    const auto extra_ids = items::missing_ids(links, all_ids);
    if (!extra_ids.empty()) {
        Side<ReadStates> extra_states_side([&] { return items::read_states(remote, extra_ids); });
        server::serverdb::Query eq;
        eq.param("select", items::kFeedColumns).filter("team_id", "eq", scope.team_id).param("limit", std::uint64_t{1000});
        auto found = remote.rows_in(filters::kFeed, "email_id", extra_ids, eq);
        auto extra_states = extra_states_side.join("读已读状态");
        if (!extra_states) return failed(extra_states.error());
        for (auto& [id, read] : *extra_states) (*states)[id] = read;
        if (!found) return failed(found.error());
        extra = std::move(*found);
        items::visible_rows(extra, *catalog, scope.profile_id);
    }
    timer.mark(fmt::format("补工作里的 {} 封", extra.size()));

    auto counted = counts_side.join("并发请求");
    if (!counted) return std::unexpected(counted.error());
    if (counted->size() != 6) return std::unexpected(ApiError(500, "收件箱查询结果不全"));
    auto& r = *counted;
    if (labels_counted) r[2] = std::move(*labels_counted);
    timer.mark("计数");

    auto conn = state.db.conn();
    if (!conn) return std::unexpected(ApiError::from_db(conn.error()));
    std::vector<const json*> every;
    for (const auto& row : rows) every.push_back(&row);
    for (const auto& [conversation, list] : *children)
        for (const auto& row : list) every.push_back(&row);
    for (const auto& row : extra) every.push_back(&row);
    auto lookups = items::local_lookups(*conn, std::move(*states), every);
    if (!lookups) return std::unexpected(lookups.error());
    timer.mark(fmt::format("本机预览 {} 封", every.size()));

    Rows page_items;
    page_items.reserve(rows.size());
    for (const auto& row : rows) {
        auto item = items::shape_item(row, *lookups);
        Rows kids;
        if (const auto* c = api::http::text_member(item["conversation"], "id"))
            if (auto it = children->find(*c); it != children->end())
                for (const auto& child : it->second) kids.push_back(items::shape_item(child, *lookups));
        page_items.push_back(grouping::conversation_head(row, std::move(item), std::move(kids)));
    }
    auto works = grouping::work_map(every, links, *lookups);
    if (!links.empty()) page_items = grouping::group_by_work(std::move(page_items), links, works);
    timer.mark("拼列表");

    auto focus = focus_side.join("定位");
    if (!focus) return std::unexpected(focus.error());
    timer.mark("定位");

    auto mailboxes = space_mailboxes(*conn, scope);
    if (!mailboxes) return std::unexpected(ApiError::from_db(mailboxes.error()));
    auto health = health::sync_health(*conn, scope);
    if (!health) return std::unexpected(ApiError::from_db(health.error()));
    auto emails = account::shell::mailbox_emails(*conn);
    if (!emails) return std::unexpected(ApiError::from_db(emails.error()));

    json out = json::object();
    out["items"] = std::move(page_items);
    out["total"] = std::move(r[0]);
    out["emailTotal"] = std::move(r[1]);
    out["nextOffset"] = q.offset + rows.size();
    out["offset"] = q.offset;
    out["limit"] = q.limit;
    out["sort"] = q.deadline_sort ? "deadline" : "received";
    out["searchScope"] = q.spans_all_states() ? "all" : "tab";
    out["labelCounts"] = std::move(r[2]);
    out["labelCountsCapped"] = false;
    out["reasonCounts"] = api::http::member_or_null(r[3], "reasonCounts");
    out["suggestedTotal"] = api::http::member_or_null(r[3], "suggestedTotal");
    out["tab"] = q.tab;
    out["filter"] = q.failed ? json("failed") : json();
    out["stats"] = std::move(r[4]);
    out["focus"] = std::move(*focus);
    out["syncHealth"] = std::move(*health);
    out["meta"] = {
        {"tabs", meta_tabs()},
        {"accountEmails", std::move(*emails)},
        {"enabled", false},
        {"flows", std::move(r[5])},
        {"mailboxes", std::move(*mailboxes)},
        {"labels", labels::catalog::visible_options(*catalog, scope.profile_id)},
        {"untaggedLabel", {{"key", "__none__"}, {"name", "未分类"}}},
        {"members", json::array({{{"id", scope.profile_id},
                                  {"name", scope.display_name},
                                  {"assignable", true},
                                  {"openCount", 0},
                                  {"overdueCount", 0}}})},
        {"unassignedOpen", {{"open", 0}, {"overdue", 0}}},
        {"currentProfileId", scope.profile_id},
        {"canAct", scope.can_act()},
        {"canManageTeam", scope.team_role == "team_admin"},
        {"teamType", "general"},
        {"levelLabels", level_labels()},
    };
    out["serverNow"] = core::util::now_iso();
    return api::http::Resp::json(std::move(out));
}

}  // namespace

}  // namespace tidepost::inbox::list
