/*
 * Reads and marks the caller's notification rows and keeps the tray's unread count in step. The
 * filters from scopes underlie each read, count and update here, which is what confines them to
 * the caller's own rows. list fetches the newest rows and the unread count as two parallel tasks,
 * while mark_read checks the body, writes read_at scope by scope and then counts again. Both end
 * in unread_count, which stores a successful count for the tray. Errors from the remote calls are
 * passed up and end the request.
 */
#include "feed/notifications.hpp"

#include "core/unread.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>

namespace tidepost::feed::notifications {

using account::remote::Remote;
using account::remote::Rows;
using api::http::ApiError;
using nlohmann::json;
using server::serverdb::Query;

namespace {

constexpr std::string_view kTable = "notifications";
constexpr std::size_t kListLimit = 30;
constexpr std::size_t kMaxIds = 100;

ApiError bad_request() { return ApiError(400, "请求参数不正确"); }

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A signed zone of the "after" text rewritten as sign, hours, ":", minutes.
std::optional<std::string> zone_of(std::string_view zone) {
    // Only the capital letter is taken. Numeric zones come out in one form: "+08", "+0800" and
    // "+08:00" all give "+08:00".
    if (zone == "Z") return std::string(zone);
    if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
    const char sign = zone[0];
    auto rest = zone.substr(1);
    std::string_view hours, minutes = "00";
    if (rest.size() == 2) {
        hours = rest;
    } else if (rest.size() == 4) {
        hours = rest.substr(0, 2);
        minutes = rest.substr(2);
    } else if (rest.size() == 5 && rest[2] == ':') {
        hours = rest.substr(0, 2);
        minutes = rest.substr(3);
    } else {
        return std::nullopt;
    }
    if (!all_digits(hours) || !all_digits(minutes)) return std::nullopt;
    return std::string(1, sign) + std::string(hours) + ":" + std::string(minutes);
}

// Builds the page's form of a row. A missing column becomes null, and "read" is derived from
// read_at being present and not null.
json item_of(const json& row) {
    auto member = [&](const char* name) {
        auto it = row.find(name);
        return it == row.end() ? json() : *it;
    };
    auto read_at = row.find("read_at");
    return json{{"id", member("id")},
                {"kind", member("kind")},
                {"title", member("title")},
                {"body", member("body")},
                {"link", member("link")},
                {"read", read_at != row.end() && !read_at->is_null()},
                {"createdAt", member("created_at")}};
}

}  // namespace

std::vector<Query> scopes(const Remote& remote) {
    const auto& s = remote.scope;
    std::vector<Query> out;
    out.push_back(Query()
                      .filter("profile_id", "eq", s.profile_id)
                      .filter("organization_id", "eq", s.organization_id)
                      .filter("team_id", "eq", s.team_id));
    // An equality filter does not match a null team, so these rows need a query of their own. No
    // row can satisfy both queries, so their rows and counts can be added without duplicates.
    if (s.personal)
        out.push_back(Query()
                          .filter("profile_id", "eq", s.profile_id)
                          .filter("organization_id", "eq", s.organization_id)
                          .filter("team_id", "is", "null"));
    return out;
}

std::vector<Query> unread_scopes(const Remote& remote) {
    auto queries = scopes(remote);
    for (auto& q : queries) q.filter("read_at", "is", "null");
    return queries;
}

std::expected<Rows, ApiError> rows_in_scope(const Remote& remote, std::size_t limit,
                                            const std::optional<std::string>& after) {
    Rows all;
    for (auto q : scopes(remote)) {
        // Each scope is asked for the full limit, because the newest rows may all lie in one of
        // them. With a limit of 30, two scopes bring up to 60 rows, which are sorted together and
        // cut to 30 below.
        q.param("select", kListColumns).order("created_at.desc").param("limit", static_cast<std::uint64_t>(limit));
        if (after) q.filter("created_at", "gt", *after);
        auto rows = remote.rows(kTable, q);
        if (!rows) return std::unexpected(std::move(rows.error()));
        for (auto& r : *rows) all.push_back(std::move(r));
    }
    auto created = [](const json& row) -> const std::string* {
        auto it = row.find("created_at");
        return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    std::stable_sort(all.begin(), all.end(), [&](const json& a, const json& b) {
        const auto* x = created(a);
        const auto* y = created(b);
        // A row with a text created_at goes before one without. Two rows without it count as
        // equal, which keeps the ordering valid for the sort and leaves them in scope order.
        if (!x || !y) return x && !y;
        // Compares the texts themselves, which gives time order as long as the server writes them
        // in one format and zone.
        return *x > *y;
    });
    if (all.size() > limit) all.resize(limit);
    return all;
}

std::expected<Rows, ApiError> rows_by_id(const Remote& remote, const std::vector<std::string>& ids,
                                         std::string_view columns) {
    Rows all;
    for (auto q : scopes(remote)) {
        q.param("select", columns);
        auto rows = remote.rows_in(kTable, "id", ids, q);
        if (!rows) return std::unexpected(std::move(rows.error()));
        for (auto& r : *rows) all.push_back(std::move(r));
    }
    return all;
}

std::expected<std::uint64_t, ApiError> count_in_scope(const Remote& remote, std::vector<Query> queries) {
    std::uint64_t sum = 0;
    for (const auto& q : queries) {
        auto n = remote.db->count(remote.token, kTable, q);
        if (!n) return std::unexpected(account::remote::db_error(std::move(n.error())));
        sum += *n;
    }
    return sum;
}

std::expected<std::uint64_t, ApiError> unread_count(const Remote& remote) {
    auto n = count_in_scope(remote, unread_scopes(remote));
    // Set only after all scopes were counted, so a partial sum never reaches the tray.
    if (n) core::unread::set(*n);
    return n;
}

std::optional<std::string> after_moment(std::string_view text) {
    // 19 is the length of "2024-05-01T10:20:30", the shortest date and time accepted before the
    // zone; the fixed offsets below rely on it.
    if (text.size() < 19) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; })) return std::nullopt;
    if (text[10] != 'T' && text[10] != ' ') return std::nullopt;
    // The search starts behind the seconds, so the hyphens of the date are not taken for a zone
    // sign.
    const auto zone_at = text.find_first_of("+-Z", 19);
    if (zone_at == std::string_view::npos) return std::nullopt;
    const auto fraction = text.substr(19, zone_at - 19);
    // The size includes the dot, so one to six characters may follow it. Whether they are digits
    // is left to the parser below.
    if (!fraction.empty() && (fraction[0] != '.' || fraction.size() < 2 || fraction.size() > 7)) return std::nullopt;
    auto zone = zone_of(text.substr(zone_at));
    if (!zone) return std::nullopt;
    // "2024-05-01 10:20:30.5+0800" becomes "2024-05-01T10:20:30.5+08:00". Only this rebuilt text,
    // never the caller's own, goes into the filter.
    std::string moment = std::string(text.substr(0, 10)) + "T" + std::string(text.substr(11, zone_at - 11)) + *zone;
    if (!core::util::parse_rfc3339(moment)) return std::nullopt;
    return moment;
}

std::expected<ReadTarget, ApiError> read_target(const api::http::Req& req) {
    auto body = req.json();
    if (!body || !body->is_object()) return std::unexpected(bad_request());
    // A true "all" wins and any "ids" beside it are not looked at; a false or non-boolean one
    // falls through to "ids".
    if (auto all = body->find("all"); all != body->end() && all->is_boolean() && all->get<bool>())
        return ReadTarget{.all = true, .ids = {}};
    auto ids = body->find("ids");
    if (ids == body->end() || !ids->is_array()) return std::unexpected(bad_request());
    ReadTarget target;
    std::set<std::string, std::less<>> seen;
    for (const auto& id : *ids) {
        if (!id.is_string()) return std::unexpected(bad_request());
        const auto& text = id.get_ref<const std::string&>();
        // The length test admits only the 36-character form. One bad entry refuses the whole
        // request, so nothing is marked in part because of it.
        if (text.size() != 36 || !core::util::is_uuid(text)) return std::unexpected(bad_request());
        if (seen.insert(text).second) target.ids.push_back(text);
    }
    // The bound applies after repeats are dropped: 150 entries with 100 distinct ids pass, 101
    // distinct ids do not.
    if (target.ids.empty() || target.ids.size() > kMaxIds) return std::unexpected(bad_request());
    return target;
}

api::http::Result list(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    std::optional<std::string> after;
    if (auto text = req.query("after")) after = after_moment(*text);
    const Remote& r = *remote;
    std::vector<account::remote::Task<json>> tasks;
    // The tasks hold r and after by reference, so both must outlive the parallel call. The order
    // of adding matters too: the results are picked by index, rows first and count second.
    tasks.emplace_back([&]() -> std::expected<json, ApiError> {
        auto rows = rows_in_scope(r, kListLimit, after);
        if (!rows) return std::unexpected(std::move(rows.error()));
        json items = json::array();
        for (const auto& row : *rows) items.push_back(item_of(row));
        return items;
    });
    tasks.emplace_back([&]() -> std::expected<json, ApiError> {
        auto n = unread_count(r);
        if (!n) return std::unexpected(std::move(n.error()));
        return json(*n);
    });
    auto done = account::remote::parallel(std::move(tasks));
    if (!done) return std::unexpected(std::move(done.error()));
    return api::http::Resp::json(
        json{{"items", std::move((*done)[0])}, {"unreadCount", std::move((*done)[1])}, {"serverTime", core::util::now_iso()}});
}

api::http::Result mark_read(const core::state::AppState& state, const api::http::Req& req) {
    // The body is checked before connecting, so a malformed request ends without touching the
    // server.
    auto target = read_target(req);
    if (!target) return std::unexpected(std::move(target.error()));
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    const json change{{"read_at", core::util::now_iso()}};
    // Starting from the unread scopes keeps the read_at of rows that were read earlier. The scopes
    // are written one after another: if the second fails, the first stays marked, and a repeated
    // request changes only what is still unread.
    for (auto q : unread_scopes(*remote)) {
        if (!target->all) q.is_in("id", target->ids);
        if (auto written = remote->update(kTable, q, change); !written) return std::unexpected(std::move(written.error()));
    }
    auto n = unread_count(*remote);
    if (!n) return std::unexpected(std::move(n.error()));
    return api::http::Resp::json(json{{"success", true}, {"unreadCount", *n}});
}

}  // namespace tidepost::feed::notifications
