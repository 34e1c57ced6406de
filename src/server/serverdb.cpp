/*
 * Reads and writes database tables through an HTTP table API, under the caller's session token,
 * with rows as JSON. Callers build a Query; the row, count, write and function calls all end in
 * exchange, which waits at a process-wide gate, sends, and parses the answer, while raw uses the
 * same gate but returns the body unparsed. The server is sent the first order key only, and rows
 * finishes the sorting here. Requests other than GET, bar one exempted function, drop matching
 * memo entries and advance a generation number, so a caller must give remember the generation that
 * memo returned before its fetch.
 */
#include "server/serverdb.hpp"

#include "api/http.hpp"
#include "core/util.hpp"
#include "server/net.hpp"
#include "server/replies.hpp"
#include "server/zentrel.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <set>
#include <unordered_map>

namespace tidepost::server::serverdb {
namespace {

// The largest answer accepted, 10 * 2^20 = 10485760 bytes; exchange and raw both pass it to the
// agent.
constexpr std::size_t kMaxBody = 10u << 20;
// Values per "in" filter, which keeps the query string bounded: 250 distinct values become three
// requests of 100, 100 and 50.
constexpr std::size_t kChunk = 100;

// GETs of these tables get "{key}.neq" with a fresh UUID, so that no cache
// between us and the database can answer two reads with one stored copy.
const std::unordered_map<std::string_view, std::string_view>& cache_busting_keys() {
    // Matched against the whole request path, so "rpc/..." paths are not covered. The named column
    // must exist in its table, because it becomes a real filter, and should not be null in any
    // row: in SQL a comparison with null is not true, so that row would be left out.
    static const std::unordered_map<std::string_view, std::string_view> keys = {
        {"inbox_feed", "email_id"},
        {"inbox_mail_workflow_feed", "email_id"},
        {"email_read_states", "email_message_id"},
        {"email_messages", "id"},
        {"mail_alerts", "id"},
        {"teams", "id"},
        {"mail_alert_group_channels", "id"},
        {"mail_alert_rules", "id"},
        {"mail_alert_flow_webhook_targets", "id"},
        {"mail_alert_configurations", "id"},
        {"mail_workflows", "id"},
        {"mail_workflow_runs", "id"},
        {"mail_workflow_webhook_targets", "workflow_id"},
        {"team_work_assign_rules", "id"},
        {"email_labels", "id"},
        {"ai_guidance_versions", "id"},
        {"ai_guidance_suggestions", "id"},
        {"email_label_rule_suggestions", "id"},
        {"organization_app_purchases", "id"},
        {"organization_billing_profiles", "organization_id"},
        {"billing_plans", "id"},
        {"billing_plan_prices", "id"},
        {"billing_subscriptions", "id"},
        {"billing_upgrade_requests", "id"},
        {"billing_invoices", "id"},
        {"works", "id"},
        {"work_emails", "email_id"},
        {"work_reminders", "id"},
        {"work_notify_prefs", "organization_id"},
        {"mailbox_connections", "id"},
        {"mailbox_signatures", "id"},
        {"mail_auto_no_action_rules", "id"},
        {"notifications", "id"},
        {"organization_im_apps", "organization_id"},
        {"mail_alert_member_accounts", "organization_id"},
        {"mail_alert_member_bindings", "organization_id"},
    };
    return keys;
}

// Tables with numeric-looking ids get a negative number no row has.
bool busts_with_negative_id(std::string_view path) {
    return path == "audit_logs" || path == "work_events" || path == "email_handling_events" || path == "worker_jobs";
}

// The process-wide in-flight gate. Waiting requests pass in the order they
// came: a request that finishes hands its place to the one that has waited
// longest, so a handler's first reads are not overtaken by the reads it
// starts after them (or by a background round that asks later).
struct Gate {
    // Lives on the stack of the waiting thread. Each waiter has its own condition variable, so a
    // release wakes exactly the thread it chose.
    struct Waiter {
        std::condition_variable cv;
        bool admitted = false;
    };
    std::mutex mu;
    // Places taken, at most kMaxInFlight. While anyone waits this stays at the limit, because a
    // freed place is handed over and not counted down.
    std::size_t running = 0;
    std::deque<Waiter*> waiting;  // oldest first
};
Gate& gate() {
    // Not destroyed, so a request still finishing on another thread at process exit finds a live
    // mutex.
    static auto* g = new Gate();
    return *g;
}

thread_local const std::function<void()>* t_placed = nullptr;  // the thread's GatePlaceWatch

// Holds one place at the gate for its lifetime. A thread that takes a second ticket while holding
// one can block for good once all places are held that way.
class GateTicket {
public:
    GateTicket() {
        auto& g = gate();
        std::unique_lock lock(g.mu);
        if (g.waiting.empty() && g.running < kMaxInFlight) {
            ++g.running;
            // Runs with the gate's mutex held, as does the call below, so the callback must not
            // call gate_counts or start a request: the mutex is not recursive. It fires once the
            // place or the queue position is fixed, not when the request is sent.
            if (t_placed && *t_placed) (*t_placed)();
            return;
        }
        Gate::Waiter me;
        g.waiting.push_back(&me);
        if (t_placed && *t_placed) (*t_placed)();
        // The predicate guards against spurious wake-ups. running is not raised here, since the
        // finishing request left its own count in place for this one.
        me.cv.wait(lock, [&] { return me.admitted; });  // counted in by the request that let it in
    }
    ~GateTicket() {
        auto& g = gate();
        std::lock_guard lock(g.mu);
        if (g.waiting.empty()) {
            --g.running;
            return;
        }
        // the place goes straight to the oldest waiter, so no later arrival takes it
        auto* next = g.waiting.front();
        g.waiting.pop_front();
        next->admitted = true;
        // Notified under the lock on purpose: once the lock is free, the waiter can return and
        // destroy the condition variable that lives on its stack.
        next->cv.notify_one();
    }
    // A copy would give the same place back twice.
    GateTicket(const GateTicket&) = delete;
    GateTicket& operator=(const GateTicket&) = delete;
};

// Runs f when the scope ends, on early returns too. f must not throw, since an exception leaving a
// destructor ends the process.
template <class F>
struct Finally {
    F f;
    ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

// Rows of one answer value: null none, an array its items, else that value.
std::vector<nlohmann::json> as_rows(nlohmann::json v) {
    std::vector<nlohmann::json> out;
    if (v.is_null()) return out;
    if (v.is_array()) {
        out.reserve(v.size());
        for (auto& item : v) out.push_back(std::move(item));
        return out;
    }
    out.push_back(std::move(v));
    return out;
}

// Why a pass-through path would not stay below the table API base address:
// the gateway (or a proxy before it) normalises dot segments and may decode
// escapes first, so "..", its encoded forms and encoded separators could
// reach another route; CR/LF could split the request; a second "?" or a "#"
// changes where the path ends for some parsers.
std::optional<std::string> raw_path_problem(std::string_view path) {
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return "含有换行或控制字符";
    }
    if (std::count(path.begin(), path.end(), '?') > 1) return "含有多个 ?";
    if (path.find('#') != std::string_view::npos) return "含有 #";
    if (path.find('\\') != std::string_view::npos) return "含有反斜杠";
    // Only the part before "?" is cut into segments and decoded. A query may therefore carry
    // escaped separators in its values, which are data there.
    std::string_view p = path.substr(0, path.find('?'));
    std::size_t start = 0;
    while (start <= p.size()) {
        auto end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        // Decoding comes after splitting, so an escaped slash shows up inside a segment: "a%2Fb"
        // becomes "a/b" and is refused, and "%2e%2e" becomes ".." and is refused as well.
        auto seg = core::util::percent_decode(p.substr(start, end - start));
        if (seg == "." || seg == "..") return "含有 . 或 .. 路径段";
        for (unsigned char c : seg) {
            if (c == '/' || c == '\\' || c == '?' || c == '#' || c < 0x20 || c == 0x7f) return "含有编码的分隔符或控制字符";
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// ---- Query ----

Query& Query::param(std::string_view name, std::string_view value) {
    // A name occurs at most once: setting it again drops the old value and puts the new one at the
    // end. row and count rely on this to override a caller's limit.
    std::erase_if(params_, [&](const auto& p) { return p.first == name; });
    params_.emplace_back(std::string(name), std::string(value));
    return *this;
}

Query& Query::param(std::string_view name, std::uint64_t value) { return param(name, std::to_string(value)); }

Query& Query::filter(std::string_view column, std::string_view op, std::string_view value) {
    return param(fmt::format("{}.{}", column, op), value);
}

Query& Query::filter(std::string_view column, std::string_view op, bool value) {
    // The explicit string_view selects the text overload. A const char* converts to bool in
    // preference to string_view, which would lead straight back into this function.
    return filter(column, op, std::string_view(value ? "true" : "false"));
}

Query& Query::filter(std::string_view column, std::string_view op, std::int64_t value) {
    return filter(column, op, std::string_view(std::to_string(value)));
}

// Values {"a", "b"} on column id give the parameter "id.in" with the value "a,b". A comma inside a
// value cannot be told from the separator, so the query is marked invalid and gets no filter;
// exchange then refuses it, where sending it would touch more rows than asked for.
Query& Query::is_in(std::string_view column, const std::vector<std::string>& values) {
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].find(',') != std::string::npos) {
            invalid_ = fmt::format("{}.in 的值里有逗号，会被拆成两个值", column);
            return *this;
        }
        if (i) joined += ',';
        joined += values[i];
    }
    return filter(column, "in", std::string_view(joined));
}

// Replaces any earlier order. "created_at.desc.nullslast,id" gives two keys: created_at descending
// with nulls last, and id ascending with nulls last. Empty items between commas are skipped.
Query& Query::order(std::string_view text) {
    order_.clear();
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        auto item = core::util::trim(text.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        std::vector<std::string_view> parts;
        std::size_t s = 0;
        while (true) {
            auto dot = item.find('.', s);
            if (dot == std::string_view::npos) {
                parts.push_back(item.substr(s));
                break;
            }
            parts.push_back(item.substr(s, dot - s));
            s = dot + 1;
        }
        OrderKey key;
        key.column = std::string(parts[0]);
        key.descending = parts.size() > 1 && parts[1] == "desc";
        // Without a third part, nulls come first when descending and last when ascending.
        // needs_local_sort takes that as the server's own order, so the two must change together.
        key.nulls_first = parts.size() > 2 ? parts[2] == "nullsfirst" : key.descending;
        order_.push_back(std::move(key));
    }
    return *this;
}

// The view points into this query's storage and is valid only until the query is changed or
// destroyed.
std::optional<std::string_view> Query::get(std::string_view name) const {
    for (const auto& [k, v] : params_) {
        if (k == name) return std::string_view(v);
    }
    return std::nullopt;
}

std::string form_encode(std::string_view text) { return core::util::urlencoded_serialize(text); }

std::string Query::encode() const {
    std::string out;
    auto append = [&](std::string_view k, std::string_view v) {
        if (!out.empty()) out += '&';
        out += form_encode(k);
        out += '=';
        out += form_encode(v);
    };
    for (const auto& [k, v] : params_) append(k, v);
    if (!order_.empty()) {
        // Only the first key's column and direction are sent. Further keys and a null placement
        // that differs from the default are left to sort_rows.
        append("order", fmt::format("{}.{}", order_.front().column, order_.front().descending ? "desc" : "asc"));
    }
    return out;
}

// "id.desc" needs no sorting here, as its nulls come first by default. "id.desc.nullslast" does,
// and so does any order with two or more keys.
bool needs_local_sort(const std::vector<OrderKey>& keys) {
    if (keys.size() > 1) return true;
    return keys.size() == 1 && keys.front().nulls_first != keys.front().descending;
}

// Orders two values; sort_rows has dealt with nulls before calling. Numbers compare by value, so 9
// comes before 10, while strings compare by bytes, so "10" comes before "9". Values of different
// kinds fall back to their JSON text.
std::weak_ordering compare(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_boolean() && b.is_boolean()) return a.get<bool>() <=> b.get<bool>();
    if (a.is_number() && b.is_number()) {
        auto c = a.get<double>() <=> b.get<double>();
        if (c == std::partial_ordering::less) return std::weak_ordering::less;
        if (c == std::partial_ordering::greater) return std::weak_ordering::greater;
        return std::weak_ordering::equivalent;
    }
    auto bytes = [](std::string_view x, std::string_view y) {
        int c = x.compare(y);  // char_traits<char> compares as unsigned bytes
        return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
    };
    if (a.is_string() && b.is_string()) {
        return bytes(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
    }
    return bytes(core::util::json_text(a), core::util::json_text(b));
}

// A missing column, or a row that is not an object, counts as null. The sort is stable, so rows
// equal on all keys keep the order the server gave them.
void sort_rows(std::vector<nlohmann::json>& rows, const std::vector<OrderKey>& keys) {
    static const nlohmann::json null_value;
    auto column = [](const nlohmann::json& row, const std::string& col) -> const nlohmann::json& {
        if (!row.is_object()) return null_value;
        auto it = row.find(col);
        return it == row.end() ? null_value : *it;
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const nlohmann::json& x, const nlohmann::json& y) {
        for (const auto& key : keys) {
            const auto& a = column(x, key.column);
            const auto& b = column(y, key.column);
            if (a.is_null() && b.is_null()) continue;
            // Null placement is settled before the direction is applied, so descending does not
            // flip it.
            if (a.is_null()) return key.nulls_first;
            if (b.is_null()) return !key.nulls_first;
            auto c = compare(a, b);
            // Reverses the result: less becomes greater, and equivalent stays as it is so that the
            // next key decides.
            if (key.descending) c = 0 <=> c;
            if (c != 0) return c < 0;
        }
        return false;
    });
}

// ---- DbError ----

bool DbError::is_conflict() const {
    return status == 409 || detail.find("23505") != std::string::npos || detail.find("duplicate key") != std::string::npos;
}

std::string DbError::text() const {
    auto d = core::util::char_prefix(detail, 300);
    // Tested before the status, so an answer that arrived but could not be read is not reported as
    // a failed connection.
    if (unreadable) return "数据表接口的回答读不出来：" + d;
    if (status == 0) return "连不上数据表接口：" + d;
    return fmt::format("数据表接口返回 HTTP {}：{}", status, d);
}

// Keeps a pointer to the caller's function, not a copy, so the function must outlive the watch.
// Watches nest per thread: destroy them on the thread that made them, in reverse order, so that
// each restores the one before it.
GatePlaceWatch::GatePlaceWatch(const std::function<void()>& placed) : previous_(t_placed) { t_placed = &placed; }
GatePlaceWatch::~GatePlaceWatch() { t_placed = previous_; }

GateCounts gate_counts() {
    auto& g = gate();
    std::lock_guard lock(g.mu);
    return {g.running, g.waiting.size()};
}

// ---- ServerDb ----

ServerDb::ServerDb(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // Trailing slashes are gone by now because exchange and raw put their own "/" between base and
    // path.
    base_ = std::string(base);
    server::net::AgentOptions opts;
    opts.timeout = std::chrono::seconds(60);
    opts.idle = std::chrono::seconds(50);
    opts.max_idle = 10;
    opts.max_idle_per_host = 8;
    opts.user_agent = server::zentrel::user_agent();
    agent_ = std::make_unique<server::net::Agent>(std::move(opts));
}

// Defined here, where Agent is a complete type, which unique_ptr needs in order to delete it.
ServerDb::~ServerDb() = default;

// Finds refusals that the gateway sends under a success status: a 2xx object that has no "data"
// and reads as a gateway fault becomes 401 when the session is invalid, else 503. Other answers
// keep their status.
std::uint16_t ServerDb::gateway_status(std::uint16_t status, std::string_view body) {
    if (status < 200 || status > 299) return status;
    // Only an object can be the gateway's own refusal: a list of rows (the
    // large answers) is not read twice to find that out.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '{') return status;
    auto v = api::http::read_json(body);
    if (!v || !v->is_object() || v->contains("data")) return status;
    auto fault = server::zentrel::gateway_fault(*v);
    if (!fault) return status;
    return fault->session_invalid() ? 401 : 503;
}

namespace {
server::net::Headers request_headers(std::string_view token, std::optional<std::string_view> prefer) {
    server::net::Headers h;
    h.emplace_back("Authorization", fmt::format("Bearer {}", token));
    h.emplace_back("X-Mail-Session", std::string(token));
    h.emplace_back("Accept", "application/json");
    h.emplace_back("Content-Type", "application/json");
    if (prefer) h.emplace_back("Prefer", std::string(*prefer));
    return h;
}

std::optional<std::string> content_range(const server::net::Response& r) {
    auto v = r.header("content-range");
    if (!v || !server::net::visible_ascii(*v)) return std::nullopt;
    return v;
}
}  // namespace

// The common path of all parsed requests. A null body pointer sends no body, whereas a pointer to
// a JSON null sends its JSON text. The ticket is held until the answer has been parsed.
std::expected<Answer, DbError> ServerDb::exchange(std::string_view token, std::string_view method,
                                                  std::string_view path, const Query& query,
                                                  const nlohmann::json* body,
                                                  std::optional<std::string_view> prefer) {
    // declared first so that it runs last: the memo is emptied after the gate is released
    Finally forget{[&] { forget_touched(method, path); }};
    // Checked before queueing, so a refused query takes no place at the gate.
    if (query.invalid()) return std::unexpected(DbError{0, *query.invalid()});
    GateTicket ticket;

    std::string url = fmt::format("{}/{}", base_, path);
    if (auto problem = server::net::url_error(url)) {
        return std::unexpected(DbError{0, "数据表接口地址不对：" + *problem});
    }
    std::string qs = query.encode();
    if (method == "GET") {
        std::optional<std::pair<std::string, std::string>> bust;
        if (auto it = cache_busting_keys().find(path); it != cache_busting_keys().end()) {
            bust.emplace(fmt::format("{}.neq", it->second), core::util::new_id());
        } else if (busts_with_negative_id(path)) {
            bust.emplace("id.neq", fmt::format("-{}", core::util::now_millis()));
        }
        // If the caller already filters on this very name, that filter stays and nothing is added,
        // as a second one would repeat the parameter.
        if (bust && !query.has(bust->first)) {
            if (!qs.empty()) qs += '&';
            qs += form_encode(bust->first) + "=" + form_encode(bust->second);
        }
    }
    if (!qs.empty()) url += "?" + qs;

    server::net::Request req;
    req.method = std::string(method);
    req.url = std::move(url);
    req.headers = request_headers(token, prefer);
    if (body) req.body = core::util::json_text(*body);

    auto resp = agent_->send(req, kMaxBody);
    if (!resp) return std::unexpected(DbError{0, resp.error().message, resp.error().too_large});

    Answer answer;
    answer.content_range = content_range(*resp);
    auto value = server::replies::table_answer(resp->status, resp->body);
    if (!value) return std::unexpected(std::move(value.error()));
    answer.body = std::move(*value);
    return answer;
}

std::expected<std::vector<nlohmann::json>, DbError> ServerDb::rows(std::string_view token, std::string_view table,
                                                                   const Query& query) {
    auto answer = exchange(token, "GET", table, query);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto out = as_rows(std::move(answer->body));
    // Sorts just the rows in this answer, so a limit in the query has already been applied by the
    // server, using the first key alone.
    if (needs_local_sort(query.order_keys())) sort_rows(out, query.order_keys());
    return out;
}

// Separates "no such row", an empty optional, from a failed request, an error.
std::expected<std::optional<nlohmann::json>, DbError> ServerDb::row(std::string_view token, std::string_view table,
                                                                    const Query& query) {
    Query q = query;
    q.param("limit", std::uint64_t{1});
    auto r = rows(token, table, q);
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->empty()) return std::optional<nlohmann::json>{};
    return std::optional<nlohmann::json>{std::move(r->front())};
}

// Reads the total from the Content-Range header and not from the body, so one row is enough:
// "0-0/42" gives 42. With no usable header the call fails, so a missing total is not mistaken for
// zero.
std::expected<std::uint64_t, DbError> ServerDb::count(std::string_view token, std::string_view table,
                                                      const Query& query) {
    Query q = query;
    q.param("limit", std::uint64_t{1});
    // Picks a column known to the caller to keep the one returned row small: the filter
    // "email_id.eq" gives select=email_id. Names without a dot, such as limit, are passed over.
    if (!q.has("select")) {
        for (const auto& [name, value] : q.params()) {
            if (auto dot = name.find('.'); dot != std::string::npos) {
                q.param("select", std::string_view(name).substr(0, dot));
                break;
            }
        }
    }
    auto answer = exchange(token, "GET", table, q, nullptr, "count=exact");
    if (!answer) return std::unexpected(std::move(answer.error()));
    std::optional<std::uint64_t> total;
    if (answer->content_range) {
        const auto& cr = *answer->content_range;
        if (auto slash = cr.rfind('/'); slash != std::string::npos) total = core::util::parse_unsigned(core::util::trim(std::string_view(cr).substr(slash + 1)));
    }
    if (!total) return std::unexpected(DbError{0, "网关没有返回总数（Content-Range）"});
    return *total;
}

std::vector<Query> ServerDb::in_chunks(std::string_view column, const std::vector<std::string>& values,
                                       const Query& query, std::vector<std::string>* refused) {
    std::vector<std::string> wanted;
    // The views point into values, not into wanted, whose strings can move as it grows.
    std::set<std::string_view> seen;
    for (const auto& v : values) {
        // Empty values and repeats are skipped silently. This comes before the comma check, so a
        // refused value is reported once.
        if (v.empty() || !seen.insert(v).second) continue;
        if (v.find(',') != std::string::npos) {
            if (refused) refused->push_back(v);
            continue;
        }
        wanted.push_back(v);
    }
    std::vector<Query> out;
    for (std::size_t i = 0; i < wanted.size(); i += kChunk) {
        std::vector<std::string> chunk(wanted.begin() + static_cast<std::ptrdiff_t>(i),
                                       wanted.begin() + static_cast<std::ptrdiff_t>(std::min(wanted.size(), i + kChunk)));
        Query q = query;
        // Replaces any "in" filter that the caller's query already had on this column.
        q.is_in(column, chunk);
        out.push_back(std::move(q));
    }
    return out;
}

// Each chunk is its own request, so order and limit apply within a chunk and not across the joined
// result. With no usable values nothing is sent and the result is empty. The first failure drops
// the rows already gathered.
std::expected<std::vector<nlohmann::json>, DbError> ServerDb::rows_in(std::string_view token, std::string_view table,
                                                                      std::string_view column,
                                                                      const std::vector<std::string>& values,
                                                                      const Query& query,
                                                                      std::vector<std::string>* refused) {
    std::vector<nlohmann::json> out;
    for (const auto& q : in_chunks(column, values, query, refused)) {
        auto r = rows(token, table, q);
        if (!r) return std::unexpected(std::move(r.error()));
        for (auto& row : *r) out.push_back(std::move(row));
    }
    return out;
}

std::expected<std::vector<nlohmann::json>, DbError> ServerDb::write(std::string_view token, std::string_view method,
                                                                    std::string_view table, const Query& query,
                                                                    const nlohmann::json& body) {
    // A JSON null body means no body is sent. The Prefer value asks for the affected rows back,
    // and they may arrive bare or under "data"; both forms are unwrapped below.
    auto answer = exchange(token, method, table, query, body.is_null() ? nullptr : &body, "return=representation");
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto& v = answer->body;
    if (v.is_object()) {
        if (auto it = v.find("data"); it != v.end()) return as_rows(std::move(*it));
    }
    return as_rows(std::move(v));
}

std::expected<std::vector<nlohmann::json>, DbError> ServerDb::insert(std::string_view token, std::string_view table,
                                                                     const nlohmann::json& body) {
    return write(token, "POST", table, Query(), body);
}

std::expected<nlohmann::json, DbError> ServerDb::rpc(std::string_view token, std::string_view function,
                                                     const nlohmann::json& body) {
    auto answer = exchange(token, "POST", fmt::format("rpc/{}", function), Query(), &body);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return std::move(answer->body);
}

// Error statuses come back in RawResponse with the body untouched; a DbError means that the path,
// URL or a header was refused, or that sending failed. No cache-busting filter is added here.
std::expected<RawResponse, DbError> ServerDb::raw(std::string_view token, std::string_view method,
                                                  std::string_view path_and_query,
                                                  const std::optional<std::string>& body,
                                                  std::optional<std::string_view> prefer) {
    Finally forget{[&] { forget_touched(method, path_and_query); }};
    std::string_view path = path_and_query;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (auto problem = raw_path_problem(path)) {
        return std::unexpected(DbError{0, fmt::format("数据表接口路径不对：{}", *problem)});
    }
    server::net::Request req;
    req.method = std::string(method);
    req.url = fmt::format("{}/{}", base_, path);
    if (auto problem = server::net::url_error(req.url)) return std::unexpected(DbError{0, *problem});
    req.headers = request_headers(token, prefer);
    req.body = body;
    for (const auto& [name, value] : req.headers) {
        if (!server::net::valid_header_value(value)) {
            return std::unexpected(DbError{0, fmt::format("请求头 {} 的值不合法", name)});
        }
    }

    // Taken only after the checks above, so a refused request does not wait at the gate.
    GateTicket ticket;
    auto resp = agent_->send(req, kMaxBody);
    if (!resp) return std::unexpected(DbError{0, resp.error().message, resp.error().too_large});
    RawResponse out;
    out.content_range = content_range(*resp);
    out.status = gateway_status(resp->status, resp->body);
    out.body = std::move(resp->body);
    return out;
}

// Returns the current generation even on a miss; pass it to remember after fetching. An entry must
// be younger than ttl, so a ttl of zero gives no hit. Expired entries stay until they are replaced
// or forgotten.
MemoHit ServerDb::memo(std::string_view key, std::chrono::milliseconds ttl) const {
    MemoHit hit;
    hit.generation = generation_.load();
    std::lock_guard lock(memo_mu_);
    auto it = memo_.find(key);
    if (it != memo_.end() && std::chrono::steady_clock::now() - it->second.first < ttl) hit.value = it->second.second;
    return hit;
}

void ServerDb::remember(std::string_view key, std::uint64_t generation, nlohmann::json value) {
    std::lock_guard lock(memo_mu_);
    // A write finished since memo was called, so the value may predate it and is dropped. This
    // costs one more fetch at worst, even if the write touched another table.
    if (generation_.load() != generation) return;
    memo_.insert_or_assign(std::string(key), std::make_pair(std::chrono::steady_clock::now(), std::move(value)));
}

void ServerDb::forget_touched(std::string_view method, std::string_view path) {
    if (method == "GET" || path == "rpc/organization_app_enabled") return;
    std::lock_guard lock(memo_mu_);
    // Keys look like "teams|abc": the part before the bar is searched for anywhere in the path.
    // Paths "teams" and "rpc/teams_sync" would both drop that entry, while a key without a bar is
    // not dropped by writes.
    std::erase_if(memo_, [&](const auto& entry) {
        auto bar = entry.first.find('|');
        if (bar == std::string::npos) return false;
        return path.find(std::string_view(entry.first).substr(0, bar)) != std::string_view::npos;
    });
    // Advanced under the lock that remember holds for its check, so a late store either lands
    // before the erase or sees the new number and is refused.
    generation_.fetch_add(1);
}

// Unwraps a function's reply: for function f, [{"f": 5}] gives 5. Single-element arrays are peeled
// off repeatedly, so a list result with one item comes back as that item; longer arrays and
// objects without the name are returned unchanged.
nlohmann::json rpc_result(const nlohmann::json& reply, std::string_view function) {
    if (reply.is_array() && reply.size() == 1) return rpc_result(reply[0], function);
    if (reply.is_object()) {
        auto it = reply.find(function);
        if (it != reply.end()) return *it;
    }
    return reply;
}

}  // namespace tidepost::server::serverdb
