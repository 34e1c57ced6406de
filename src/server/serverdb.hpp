// The one client of the server database, reached only through the gateway's
// table API: "{base}/{table}" or "{base}/rpc/{function}", the query in the
// address, the caller's access token in the headers, JSON both ways.
// Around every request it adds an in-flight gate (at most 8 requests of the
// process under way at once; those that wait pass in the order they came),
// a cache-busting filter on GETs of tables the gateway would otherwise serve
// stale, and a read memo for small values that every write empties
// selectively. It never retries and never logs; failures
// come back as `DbError` values.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::server::net { class Agent; }

namespace tidepost::server::serverdb {

struct OrderKey {
    std::string column;
    bool descending = false;
    bool nulls_first = false;
    bool operator==(const OrderKey&) const = default;
};

// Which rows a request concerns and how they come back: named parameters in
// the order of their last setting, and order keys. Setters chain.
class Query {
public:
    // Replaces any earlier parameter of that name and appends (name, value).
    Query& param(std::string_view name, std::string_view value);
    Query& param(std::string_view name, std::uint64_t value);

    // The parameter "{column}.{op}" with the value's text.
    Query& filter(std::string_view column, std::string_view op, std::string_view value);
    Query& filter(std::string_view column, std::string_view op, const char* value) {
        return filter(column, op, std::string_view(value));
    }
    Query& filter(std::string_view column, std::string_view op, bool value);
    Query& filter(std::string_view column, std::string_view op, std::int64_t value);
    Query& filter(std::string_view column, std::string_view op, int value) {
        return filter(column, op, static_cast<std::int64_t>(value));
    }

    // "{column}.in" with the values joined by ",". The list syntax has no
    // quoting, so a value holding "," would be read as two values: such a
    // value makes the query invalid and every request with it fails.
    Query& is_in(std::string_view column, const std::vector<std::string>& values);

    // Replaces the order keys by those of an order text such as
    // "received_at.desc,id.desc" or "x.asc.nullsfirst".
    Query& order(std::string_view text);

    const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }
    const std::vector<OrderKey>& order_keys() const { return order_; }
    std::optional<std::string_view> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }

    // Why the query cannot be sent, when it cannot.
    const std::optional<std::string>& invalid() const { return invalid_; }

    // The form-encoded query string (parameters, then "order" of the first
    // key), without "?"; empty when there is nothing to send.
    std::string encode() const;

private:
    std::vector<std::pair<std::string, std::string>> params_;
    std::vector<OrderKey> order_;
    std::optional<std::string> invalid_;
};

// Form encoding: letters, digits and "*-._" stay, blank becomes "+", every
// other byte "%XX" (upper-case hex); the local API's serializer.
std::string form_encode(std::string_view text);

// True when the server's order by the first key is not final: more than one
// key, or one key whose null placement is not its direction's default.
bool needs_local_sort(const std::vector<OrderKey>& keys);

// Stable sort of rows by the keys (nulls and missing members placed per key).
void sort_rows(std::vector<nlohmann::json>& rows, const std::vector<OrderKey>& keys);

// Order of two non-null values: booleans, numbers, texts by bytes; any other
// pair by their compact JSON texts.
std::weak_ordering compare(const nlohmann::json& a, const nlohmann::json& b);

// A failure: `status` 0 when no usable answer came.
struct DbError {
    std::uint16_t status = 0;
    std::string detail;
    // The server answered, but its answer cannot be read: larger than the
    // bound, or nested deeper than the bound. Asking again brings the same.
    bool unreadable = false;

    // A unique-key clash: 409, or "23505" / "duplicate key" in the detail.
    bool is_conflict() const;
    // "连不上数据表接口：…" or "数据表接口返回 HTTP {status}：…" (detail cut to 300 characters).
    std::string text() const;
};

struct Answer {
    nlohmann::json body;
    std::optional<std::string> content_range;
};

struct RawResponse {
    std::uint16_t status = 0;
    std::optional<std::string> content_range;
    std::string body;
};

struct MemoHit {
    std::optional<nlohmann::json> value;
    std::uint64_t generation = 0;
};

// Counts of the process-wide in-flight gate (for diagnostics and tests).
struct GateCounts {
    std::size_t running = 0;
    std::size_t waiting = 0;
};
GateCounts gate_counts();
inline constexpr std::size_t kMaxInFlight = 8;

// While one lives on a thread, each table API request that thread makes
// calls `placed` as soon as the request has its place at the in-flight gate
// (let in, or in line behind the requests already waiting), before it is
// sent. A handler uses it to start its other reads only once its first
// ones are in line, so that those pass the gate first. `placed` runs under
// the gate's lock: it must be short and make no request.
class GatePlaceWatch {
public:
    explicit GatePlaceWatch(const std::function<void()>& placed);
    ~GatePlaceWatch();
    GatePlaceWatch(const GatePlaceWatch&) = delete;
    GatePlaceWatch& operator=(const GatePlaceWatch&) = delete;

private:
    const std::function<void()>* previous_;
};

class ServerDb {
public:
    // `base` is the table API base address; trailing "/" are removed.
    explicit ServerDb(std::string_view base);
    ~ServerDb();
    ServerDb(const ServerDb&) = delete;
    ServerDb& operator=(const ServerDb&) = delete;

    const std::string& base() const { return base_; }

    // One request: method "GET", "POST", "PATCH" or "DELETE", path a table
    // or "rpc/{function}". Gives the JSON answer (null for an empty 2xx body)
    // and the content range.
    std::expected<Answer, DbError> exchange(std::string_view token, std::string_view method, std::string_view path,
                                            const Query& query, const nlohmann::json* body = nullptr,
                                            std::optional<std::string_view> prefer = std::nullopt);

    // GET rows (null: none, array: its items, other: that one value), ordered
    // locally when the query's order keys need it.
    std::expected<std::vector<nlohmann::json>, DbError> rows(std::string_view token, std::string_view table,
                                                             const Query& query);
    // The first row with "limit" 1, or none.
    std::expected<std::optional<nlohmann::json>, DbError> row(std::string_view token, std::string_view table,
                                                              const Query& query);
    // The exact number of matching rows, read from "content-range".
    std::expected<std::uint64_t, DbError> count(std::string_view token, std::string_view table, const Query& query);
    // Rows whose `column` is one of `values` (empties and repeats dropped),
    // asked in chunks of at most 100; an order applies within each chunk.
    // A value holding "," cannot be put in the list (the server would read
    // two values): it is left out, so it finds no row, and named in
    // `refused` when given; the other values are asked for as usual.
    std::expected<std::vector<nlohmann::json>, DbError> rows_in(std::string_view token, std::string_view table,
                                                                std::string_view column,
                                                                const std::vector<std::string>& values,
                                                                const Query& query,
                                                                std::vector<std::string>* refused = nullptr);
    // The queries `rows_in` sends, one per chunk, for a caller that sends
    // them together.
    static std::vector<Query> in_chunks(std::string_view column, const std::vector<std::string>& values,
                                        const Query& query, std::vector<std::string>* refused = nullptr);
    // POST, PATCH or DELETE with "return=representation"; `body` null means
    // no body. Gives the rows written.
    std::expected<std::vector<nlohmann::json>, DbError> write(std::string_view token, std::string_view method,
                                                              std::string_view table, const Query& query,
                                                              const nlohmann::json& body);
    std::expected<std::vector<nlohmann::json>, DbError> insert(std::string_view token, std::string_view table,
                                                               const nlohmann::json& body);
    // POST to "rpc/{function}"; gives the answer value, null included.
    std::expected<nlohmann::json, DbError> rpc(std::string_view token, std::string_view function,
                                               const nlohmann::json& body);
    // Pass-through for the script kit: `path_and_query` is sent unchanged
    // below the base address; a path that would leave the table API (dot
    // segments, encoded separators, CR/LF, a second "?") is refused.
    std::expected<RawResponse, DbError> raw(std::string_view token, std::string_view method,
                                            std::string_view path_and_query,
                                            const std::optional<std::string>& body = std::nullopt,
                                            std::optional<std::string_view> prefer = std::nullopt);

    // The value stored under `key` less than `ttl` ago, with the generation
    // read at the start of the call.
    MemoHit memo(std::string_view key, std::chrono::milliseconds ttl) const;
    // Stores `value` under `key`, unless a write finished since `generation`
    // was read.
    void remember(std::string_view key, std::uint64_t generation, nlohmann::json value);

    // 2xx answers that carry a gateway fault code and no "data": 401 for an
    // invalid session, 503 otherwise; every other status unchanged.
    static std::uint16_t gateway_status(std::uint16_t status, std::string_view body);

private:
    void forget_touched(std::string_view method, std::string_view path);

    std::string base_;
    std::unique_ptr<server::net::Agent> agent_;
    mutable std::mutex memo_mu_;
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, nlohmann::json>, std::less<>> memo_;
    std::atomic<std::uint64_t> generation_{0};
};

// Unwraps the reply of server function `function`: a one-element array gives
// its element (unwrapped again), an object with a member named after the
// function gives that member, anything else is given unchanged.
nlohmann::json rpc_result(const nlohmann::json& reply, std::string_view function);

}  // namespace tidepost::server::serverdb
