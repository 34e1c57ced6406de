#include "works/list.hpp"

#include "api/timing.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "works/present.hpp"
#include "works/record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <variant>

namespace tidepost::works {

using nlohmann::json;
using server::serverdb::Query;

namespace {

// Accepts "us:" plus a UUID (3 + 36 = 39 characters), or 1 to 64 lower-case letters, digits and
// hyphens not starting with a hyphen. "us:" at another length fails on its colon. The special
// values "all" and "generic" fit the second form and get their meaning in `read_page`.
bool app_ok(const std::string& app) {
    if (app.size() == 39 && app.starts_with("us:")) return core::util::is_uuid(std::string_view(app).substr(3));
    if (app.empty() || app.size() > 64) return false;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(app.front())) return false;
    return std::all_of(app.begin() + 1, app.end(), [&](char c) { return lower_or_digit(c) || c == '-'; });
}

// The query parameter when it is one of `allowed`; absent gives `fallback`.
std::expected<std::string, api::http::ApiError> one_of(const api::http::Req& req, const char* name,
                                                      std::initializer_list<std::string_view> allowed,
                                                      std::string_view refusal) {
    auto value = req.query(name);
    if (!value) return std::string(*allowed.begin());
    for (auto a : allowed)
        if (*value == a) return *value;
    return std::unexpected(api::http::ApiError(400, std::string(refusal)));
}

}  // namespace

// An unknown status, due range, app or owner is refused, while a bad offset or limit is replaced
// by a usable number.
std::expected<ListQuery, api::http::ApiError> parse_list_query(const api::http::Req& req) {
    ListQuery q;
    auto status = one_of(req, "status", {"todo", "done", "dismissed"}, "状态只能是 todo、done、dismissed");
    if (!status) return std::unexpected(status.error());
    q.status = *status;
    // "overdue" and "soon" split the focus range as the summary's counts do,
    // so that a list chosen by a count shows the works it counts.
    auto due = one_of(req, "due", {"all", "focus", "overdue", "soon", "later", "none"},
                      "截止只能是 all、focus、overdue、soon、later、none");
    if (!due) return std::unexpected(due.error());
    q.due = *due;
    if (auto app = req.query("app")) {
        if (!app_ok(*app)) return std::unexpected(api::http::ApiError(400, "来源不对"));
        q.app = *app;
    }
    auto owner = parse_owner(req);
    if (!owner) return std::unexpected(owner.error());
    q.owner = *owner;

    const auto raw_q = req.query("q").value_or("");
    auto search = normalize_query(core::util::to_lower(raw_q));
    // Trimmed before the cut, so outer blanks don't use up the 50 characters; a search left empty
    // adds no filter.
    q.search = core::util::char_prefix(core::util::trim(search), 50);
    // An unreadable offset counts as 0, and 12500 becomes 10000.
    if (auto o = req.query("offset")) q.offset = std::min<std::uint64_t>(core::util::parse_unsigned(*o).value_or(0), 10'000);
    const auto limit_text = req.query("limit");
    if (limit_text) {
        auto n = core::util::parse_unsigned(*limit_text).value_or(0);
        // Out-of-range and unreadable limits all become 50: "0", "200" and "abc" alike.
        q.limit = n >= 1 && n <= 50 ? n : 50;
    }
    q.summaries = req.query("summaries") != std::optional<std::string>("later");
    // The unpaged read applies none of these filters, so a new filter must also be named here or
    // it would be ignored for the plain to-do list. Sending a limit is enough to get pages.
    q.paged = !(q.status == "todo" && !limit_text && q.due == "all" && q.search.empty() && q.app == "all" && !q.owner);
    return q;
}

std::vector<Segment> segments(const std::string& status, const std::string& due, std::int64_t now) {
    if (status != "todo") return {Segment{std::nullopt, "closed_at.desc,id.asc"}};
    // The edges meet without overlap: a work due exactly now is "soon", not "overdue", and one due
    // exactly at the horizon is "soon", not "later".
    const auto horizon = iso_of(now + kDueHorizonMs);
    if (due == "focus") return {Segment{std::pair{std::string("lte"), horizon}, "due_at.asc,id.asc"}};
    if (due == "overdue") return {Segment{std::pair{std::string("lt"), iso_of(now)}, "due_at.asc,id.asc"}};
    if (due == "soon") return {Segment{std::pair{std::string("lte"), horizon}, "due_at.asc,id.asc", iso_of(now)}};
    if (due == "later") return {Segment{std::pair{std::string("gt"), horizon}, "due_at.asc,id.asc"}};
    Segment undated{std::pair{std::string("is"), std::string("null")}, "updated_at.desc,id.asc"};
    if (due == "none") return {undated};
    // The lower bound serves to leave out works without a due time, since null matches no
    // comparison; they follow in the second segment and so appear once.
    return {Segment{std::pair{std::string("gte"), std::string("1970-01-01T00:00:00.000Z")}, "due_at.asc,id.asc"}, undated};
}

// The key's id points into `row`, so the row must outlive the key. `updated` is set only without a
// due time, the one case where it is compared.
TodoKey todo_key(const json& row) {
    TodoKey key;
    key.due = instant_ms(api::http::member_or_null(row, "due_at"));
    if (!key.due) key.updated = instant_ms(api::http::member_or_null(row, "updated_at")).value_or(0);
    key.id = api::http::text_member(row, "id");
    return key;
}

// Dated works come first, earliest due first, then undated ones, latest update first; ties go by
// id. Dues 100 and 200 are followed by undated works updated at 9 and 3.
bool todo_before(const TodoKey& a, const TodoKey& b) {
    auto id_less = [&] {
        // A missing id sorts before a present one, and two missing ids are equal, which keeps the
        // order consistent for sorting.
        if (!a.id || !b.id) return !a.id && b.id;
        return *a.id < *b.id;
    };
    if (a.due && b.due) return *a.due != *b.due ? *a.due < *b.due : id_less();
    if (a.due || b.due) return a.due.has_value();
    return a.updated != b.updated ? a.updated > b.updated : id_less();
}

bool sort_todo(const json& a, const json& b) { return todo_before(todo_key(a), todo_key(b)); }

void sort_todo_rows(std::vector<json>& rows) {
    // each row's times parsed once, not at every comparison
    std::vector<std::pair<TodoKey, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(todo_key(rows[i]), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return todo_before(a.first, b.first); });
    std::vector<json> sorted;
    sorted.reserve(rows.size());
    // Rows are moved only after the sort, as the keys compared there point into them.
    for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
    rows = std::move(sorted);
}

// Filters by `now` as given, so one instant decides every due range of the page.
std::expected<Page, api::http::ApiError> read_page(const account::remote::Remote& remote, const ListQuery& query,
                                                   std::int64_t now) {
    Page page;
    if (!query.paged) {
        Query q = remote.in_team();
        // Ordering by id fixes which 1000 works are read when there are more; the display order is
        // made afterwards.
        q.param("select", kWorkColumns).filter("status", "eq", "todo").order("id.asc").param("limit", std::uint64_t{1000});
        auto rows = remote.rows("works", q);
        if (!rows) return std::unexpected(rows.error());
        if (rows->size() >= 1000) core::logging::write("[WORKS] 待处理工作读满 1000 项，列表只显示前 1000 项");
        sort_todo_rows(*rows);
        page.rows = std::move(*rows);
        return page;
    }
    Query base = remote.in_team();
    base.filter("status", "eq", query.status);
    base = with_owner(std::move(base), remote, query.owner);
    if (!query.search.empty()) base.filter("search_text", "like", "%" + query.search + "%");
    // Works without an app are stored with a null `app_id`, which needs "is" rather than "eq".
    if (query.app == "generic") base.filter("app_id", "is", "null");
    else if (query.app != "all") base.filter("app_id", "eq", query.app);

    const auto parts = segments(query.status, query.due, now);
    // One row beyond the limit shows whether more follow, without a count: for a limit of 50, a
    // 51st row sets `has_more` and is cut off.
    const std::size_t wanted = query.limit + 1;
    std::uint64_t skip = query.offset;
    for (std::size_t i = 0; i < parts.size() && page.rows.size() < wanted; ++i) {
        Query q = base;
        if (parts[i].due_filter) q.filter("due_at", parts[i].due_filter->first, parts[i].due_filter->second);
        if (parts[i].due_from) q.filter("due_at", "gte", *parts[i].due_from);
        // The offset runs across the segments joined together, so a segment's size is needed only
        // when another follows. With offset 30 and 20 dated works, the first segment is passed
        // over and the second read from offset 10. In the last segment the server's own offset is
        // enough.
        if (skip > 0 && i + 1 < parts.size()) {
            auto n = remote.db->count(remote.token, "works", q);
            if (!n) return std::unexpected(account::remote::db_error(n.error()));
            if (skip >= *n) {
                skip -= *n;
                continue;
            }
        }
        // Asks only for the places still open: with 11 wanted and 4 read, the next segment is
        // asked for 7.
        q.param("select", kWorkColumns).order(parts[i].order).param("limit", std::uint64_t(wanted - page.rows.size()));
        q.param("offset", skip);
        auto rows = remote.rows("works", q);
        if (!rows) return std::unexpected(rows.error());
        for (auto& r : *rows) page.rows.push_back(std::move(r));
        // The offset is used up once a segment has been read; the next one starts at its first
        // row.
        skip = 0;
    }
    page.has_more = page.rows.size() > query.limit;
    if (page.has_more) page.rows.resize(query.limit);
    return page;
}

// Failures up to reading the page end the request; those of the extras afterwards only leave parts
// of the views unfilled.
api::http::Result list(const core::state::AppState& state, const api::http::Req& req) {
    auto query = parse_list_query(req);
    if (!query) return std::unexpected(query.error());
    api::timing::Steps steps("工作列表");
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    steps.mark("连接");
    const auto now = core::util::now_millis();
    auto page = read_page(*remote, *query, now);
    if (!page) return std::unexpected(page.error());
    steps.mark(fmt::format("读 {} 项（status={} due={}）", page->rows.size(), query->status, query->due));
    // The owner names, the plug-ins' names and presentation, and the
    // e-mail summaries depend only on the rows read: asked for together,
    // each into its own result, while the views are made from the rows,
    // and written into the views afterwards.
    std::vector<json> views;
    std::map<std::string, std::string> owners, apps;
    Presentation presented;
    // Empty means the summaries were not asked for; an error inside means asking failed.
    std::optional<std::expected<std::map<std::string, std::string>, api::http::ApiError>> summaries;
    using Done = std::monostate;
    // The tasks capture these locals by reference and each writes only its own result, so nothing
    // reads a result before `parallel` has returned.
    std::vector<account::remote::Task<Done>> asks;
    // the summaries first: their link reads, the most, take the first
    // places at the in-flight gate, the views are made meanwhile
    if (query->summaries && !page->rows.empty())
        asks.push_back([&]() -> std::expected<Done, api::http::ApiError> {
            std::vector<std::string> ids;
            for (const auto& r : page->rows)
                if (const auto* id = api::http::text_member(r, "id")) ids.push_back(*id);
            summaries = summaries_of(*remote, ids);
            return Done{};
        });
    asks.push_back([&]() -> std::expected<Done, api::http::ApiError> {
        views.reserve(page->rows.size());
        for (const auto& r : page->rows) views.push_back(view(r, now));
        return Done{};
    });
    asks.push_back([&]() -> std::expected<Done, api::http::ApiError> {
        owners = owner_names(*remote, page->rows, "owner_profile_id");
        return Done{};
    });
    asks.push_back([&]() -> std::expected<Done, api::http::ApiError> {
        apps = user_scene_names(*remote, page->rows, "app_id");
        return Done{};
    });
    asks.push_back([&]() -> std::expected<Done, api::http::ApiError> {
        presented = user_scene_presentation(state, *remote, page->rows, req.lang, now);
        return Done{};
    });
    (void)account::remote::parallel(std::move(asks));  // every task is best-effort and ends with a value
    // Merged here rather than in the tasks, because the views are themselves built by one of them.
    put_owner_names(views, owners);
    put_user_scene_names(views, apps);
    put_presentation(views, presented);
    steps.mark("负责人、插件名、插件显示文字、邮件摘要");
    if (summaries) {
        if (!*summaries) {
            // The list is still sent, only without the summaries.
            core::logging::write("[WORKS] 读邮件摘要失败：" + summaries->error().message);
        } else {
            // Matched by id, not by position; a work without an entry gets no summary here.
            for (auto& v : views)
                if (const auto* id = api::http::text_member(v, "id"))
                    if (auto it = (*summaries)->find(*id); it != (*summaries)->end()) v["summary"] = it->second;
        }
    }
    return api::http::Resp::json(json{{"status", query->status}, {"items", std::move(views)}, {"hasMore", page->has_more}});
}

}  // namespace tidepost::works
