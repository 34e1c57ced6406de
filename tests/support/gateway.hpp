// The gateway stand-in: one HTTP server on 127.0.0.1 (port picked by the
// system) that plays the product's gateway for tests:
// - workflow routes ("POST /workflow/{project}/{name}") answered by handlers
//   that tests register by name;
// - the table API ("/api/v1/{project}/{table}" and ".../rpc/{function}") over
//   in-memory tables declared with typed columns, as strict as the server
//   (reads run side by side, a write runs alone):
//   401 "PGRST301" without a live access token, 404 "PGRST205" for a table
//   nobody declared, 400 for an unknown column ("42703", "PGRST204" in a
//   written row) or a value its column's type cannot take ("22P02");
//   filters eq, neq, gt, gte, lt, lte, like, ilike, is (null, not.null,
//   true, false), in (a list split on "," with no quoting);
//   select; order by one key with PostgreSQL's null placement; limit; offset;
//   Prefer return=representation|minimal and count=exact; 409 with "23505"
//   on declared unique keys; server functions registered by tests;
// - the change stream ("GET /events/tidepost-my-changes", server-sent events);
// - the server half of the seal cipher;
// - fault injection (any status and body, HTML 502, empty 204, fault codes,
//   delays, requests held until released) and a log of every request.
// Each subsystem's tests extend it here; there is no second one.
#pragma once

#include "server/seal.hpp"
#include "support/gateway_tables.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the stand-in received it.
struct Logged {
    std::string method;
    std::string path;    // decoded path, e.g. "/api/v1/quillhub/works"
    std::string target;  // path and query exactly as sent
    std::vector<std::pair<std::string, std::string>> params;  // decoded query parameters in order
    HeaderList headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // ASCII case ignored
    std::optional<std::string> param(std::string_view name) const;
    std::string query() const;  // the raw text after "?", or empty
};

// How a paced answer sends its body (a slow or cut download): `piece`
// bytes at a time, waiting `every` before each, and, with `cut_after`, the
// connection dropped once that many bytes went out (the full length is
// still announced).
struct Pace {
    std::size_t piece = 64 * 1024;
    std::chrono::milliseconds every{0};
    std::optional<std::size_t> cut_after;
};

// What a route answers.
struct Answer {
    int status = 200;
    std::string body;  // sent as is
    std::string content_type = "application/json";
    HeaderList headers;
    std::optional<Pace> pace;  // none: the body at once

    static Answer json(const nlohmann::json& value, int status = 200);
    static Answer text(std::string body, int status, std::string content_type = "text/plain; charset=utf-8");
    static Answer empty(int status);
    // {"success": false, "error": error}
    static Answer refused(int status, std::string error);
};

// The text of a string member of `object`; "" when it is missing, not a
// string, or `object` is not an object.
std::string text_of(const nlohmann::json& object, const char* name);
// A server function's refusal: {"ok": false, "error": code}.
nlohmann::json function_refusal(const char* code);

// One workflow call as a handler sees it.
struct Call {
    std::string name;
    nlohmann::json body;                 // null when the body is not JSON
    std::optional<std::string> token;    // from "Authorization: Bearer …"
    const Logged* request = nullptr;     // valid during the call
};

// A scripted fault: the next `times` requests matching method and path get
// this treatment instead of (or, with no status, before) their normal answer.
struct Fault {
    std::string method;                      // empty: any method
    std::string path;                        // exact path; a trailing "*" matches a prefix
    int times = 1;                           // 0: every matching request, for good
    std::chrono::milliseconds delay{0};      // wait before answering
    bool hold = false;                       // wait until `Gateway::release`
    std::optional<Answer> answer;            // none: the normal answer after delay/hold
    bool lost = false;                       // the request is served as usual, then `answer` replaces
                                             // its answer (a reply lost after the server acted)

    // Helpers for the usual faults.
    static Fault status(std::string path, int status, nlohmann::json body);
    static Fault html_502(std::string path);
    static Fault empty_204(std::string path);
    static Fault delayed(std::string path, std::chrono::milliseconds delay);
    static Fault held(std::string path);
    // Served, then answered 502 with an HTML page: the answer lost on its way.
    static Fault answer_lost(std::string path);
};

class Gateway {
public:
    struct Options {
        std::string project = "quillhub";
        std::uint16_t port = 0;               // 0: any free port
        std::optional<server::seal::Key> seal_secret; // the server's sealing key; random when absent
        // Non-empty: serve HTTPS with a certificate of the tests' CA for this
        // host name (also valid for 127.0.0.1); `origin` then names it.
        std::string tls_host;
        // The tables the table API serves: the server's (`server_tables`)
        // unless given. Only the stand-in's own tests of the table dialect
        // give tables of their own.
        const std::vector<TableDecl>* tables = nullptr;
    };
    Gateway();
    explicit Gateway(Options options);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Addresses: "http://127.0.0.1:{port}" ("https://{tls_host}:{port}"
    // when serving HTTPS) and the three derived ones.
    std::string origin() const;
    std::uint16_t port() const;
    const std::string& project() const;
    std::string workflow_base() const;
    std::string table_base() const;
    std::string events_url() const;
    // Request paths, as the log and faults name them.
    std::string table_path(std::string_view table) const;
    std::string workflow_path(std::string_view name) const;

    // Workflows. An unregistered workflow answers 404 {"error": "WORKFLOW_NOT_FOUND"}.
    using WorkflowHandler = std::function<Answer(const Call&)>;
    void on_workflow(std::string name, WorkflowHandler handler);
    void on_workflow(std::string name, Answer fixed);

    // Other routes (a storage host, say): requests with `method` whose path
    // begins with `prefix` go to `handler`.
    using RouteHandler = std::function<Answer(const Logged&)>;
    void on_route(std::string method, std::string prefix, RouteHandler handler);

    // Access tokens. The table API and server functions answer 401 to a
    // request whose bearer token was not granted, has expired or was revoked.
    void grant(std::string token, std::chrono::seconds lifetime);
    void revoke(const std::string& token);
    bool live(const std::string& token) const;
    // A fresh token granted for `lifetime`, for tests that need no sign-in.
    std::string issue_token(std::chrono::seconds lifetime = std::chrono::hours(1));

    // The tables and views of the table API are declared once, when the
    // stand-in starts (`Options::tables`, by default `server_tables` in
    // gateway_tables.cpp); a table declared twice there is refused.
    // Forgets one declared column (an older server without it): reads and
    // writes naming it are refused as unknown from then on; stored values
    // stay in the rows.
    void undeclare(const std::string& table, const std::string& column);
    // The declared columns of `table` as "name type" (empty: not declared).
    std::vector<std::string> columns(const std::string& table) const;

    // Every table API request that named a column its table lacks (in a
    // filter, select, order, conflict target or written row) is refused
    // 400 "42703" or "PGRST204" and recorded for the whole process: the
    // test programs fail at their end when any was recorded, so a program
    // that writes or reads a column the server lacks cannot pass. A test
    // that sends such a request on purpose (or plays an older server with
    // `undeclare`) says so here; this stand-in's refusals are then not
    // recorded.
    void expect_unknown_columns();
    static std::vector<std::string> unknown_column_refusals();
    // Takes back the refusals recorded after the first `kept`.
    static void forget_unknown_column_refusals(std::size_t kept);

    // Tables. Rows without "id" get a new UUID when inserted through the API.
    // `seed` takes a fixture's rows as they are (marker columns included);
    // `load_seed` checks a seed file's rows against the declarations.
    void seed(const std::string& table, std::vector<nlohmann::json> rows);  // appends
    std::vector<nlohmann::json> rows(const std::string& table) const;
    // Columns whose values together must not repeat (nulls never clash).
    void unique(const std::string& table, std::vector<std::string> columns);
    // The rows of a table (or view) that table API filter parameters
    // ("col.op", value) select, as a GET would find them (no order, limit or select).
    std::vector<nlohmann::json> select(const std::string& table,
                                       const std::vector<std::pair<std::string, std::string>>& filters) const;
    // Changes the rows of a table under the stand-in's lock.
    void update(const std::string& table, const std::function<void(std::vector<nlohmann::json>&)>& change);
    // A unique key computed from each row (none: the row takes no part), for
    // rules the column lists cannot say, such as a name unique ignoring case.
    using RowKey = std::function<std::optional<std::string>(const nlohmann::json& row)>;
    void unique_by(const std::string& table, std::string constraint, RowKey key);
    // The server's clock, which stamps creation times, "now()" defaults and
    // the e-mails' state events: this machine's unless set `offset` from it
    // (a server whose clock differs from the desktop's).
    void set_clock_offset(std::chrono::milliseconds offset);
    std::string now_iso() const;
    // Columns a row inserted through the table API gets when it lacks them;
    // "now()" on a timestamptz column is the server's clock at the insert.
    void defaults(const std::string& table, nlohmann::json columns);
    // A read-only view whose rows are derived from the tables (under the
    // stand-in's lock, so `derive` must not call back into it, and perhaps
    // on several readers at once, so it must only read); rows seeded under
    // its name stand in for it. The rows are derived again only after a
    // write to one of `sources` (the tables `derive` reads; none: any table).
    using Tables = std::map<std::string, std::vector<nlohmann::json>>;
    // Changes several tables in one write, as one server transaction would:
    // the stand-in's write lock is held for the whole of `change`, which gets
    // every table (and must not call back into the stand-in); `names` are
    // the tables it may change.
    void update(const std::vector<std::string>& names, const std::function<void(Tables&)>& change);
    void view(std::string name, std::function<std::vector<nlohmann::json>(const Tables&)> derive);
    void view(std::string name, std::vector<std::string> sources,
              std::function<std::vector<nlohmann::json>(const Tables&)> derive);
    // A server trigger: after every PATCH through the table API that changed
    // rows of `table`, `after_update` runs once per changed row with the row
    // before and after, under the stand-in's lock, free to change any table
    // (so it must not call back into the stand-in).
    using Trigger = std::function<void(const nlohmann::json& before, const nlohmann::json& after, Tables& tables)>;
    void on_update(const std::string& table, Trigger after_update);
    // A row trigger run before a PATCH through the table API stores a row of
    // `table`: it may change the new row (a revision counter, say), and the
    // answer shows the row as stored. Same terms as `on_update`.
    using BeforeTrigger = std::function<void(const nlohmann::json& before, nlohmann::json& after)>;
    void on_before_update(const std::string& table, BeforeTrigger before_update);
    // A row trigger run before a POST through the table API stores a new row
    // of `table` (its defaults already in): it may fill in columns of the
    // row. Same terms as `on_update`.
    using InsertTrigger = std::function<void(nlohmann::json& row)>;
    void on_before_insert(const std::string& table, InsertTrigger before_insert);
    // A server trigger run once per row that a DELETE through the table API
    // removed from `table`, with the removed row, on the same terms.
    using DeleteTrigger = std::function<void(const nlohmann::json& removed, Tables& tables)>;
    void on_delete(const std::string& table, DeleteTrigger after_delete);

    // A row rule, as the server's row-level security: asked once per table
    // API request on `table` (before the tables are locked; it may call into
    // the stand-in), it gives the test of one row. Rows the test refuses are
    // as if absent for reads, counts, changes and removals; an inserted row
    // it refuses fails the insert with 403 "42501".
    using RowTest = std::function<bool(const nlohmann::json& row)>;
    using RowRule = std::function<RowTest(const Logged& request)>;
    void row_rule(const std::string& table, RowRule rule);

    // Server functions: POST ".../rpc/{name}" with a JSON body. Unregistered
    // ones answer 404 with "PGRST202".
    using RpcHandler = std::function<Answer(const nlohmann::json& args, const Call&)>;
    void on_rpc(std::string name, RpcHandler handler);
    void on_rpc(std::string name, std::function<nlohmann::json(const nlohmann::json& args)> fn);

    // Change stream: `push_event` sends "data: {json}\n\n" to every open
    // stream, `push_event_to` only to the streams of one profile.
    void push_event(const nlohmann::json& payload);
    void push_event_to(const std::string& profile_id, const nlohmann::json& payload);
    void push_raw_event(std::string text);  // sent as is (for malformed-stream tests)
    std::size_t open_streams() const;
    std::size_t open_streams_of(const std::string& profile_id) const;
    void close_streams();
    // Who opens a stream: the profile of the request's access token, or none
    // (the stream is then refused 401 "SESSION_INVALID"). Without it every
    // request gets a stream that belongs to nobody.
    using StreamCaller = std::function<std::optional<std::string>(const Logged& request)>;
    void stream_caller(StreamCaller who);
    // Row changes, as the server reports them on its change stream: after
    // every write that inserted ("INSERT") or changed ("UPDATE") rows of
    // one of `tables` (through the table API, `seed` or `update`), `watch`
    // runs once per row with the row as stored, after the write and
    // outside the stand-in's locks (so it may call into the stand-in).
    using RowWatch = std::function<void(const std::string& table, const std::string& op, const nlohmann::json& row)>;
    void watch_rows(std::vector<std::string> tables, RowWatch watch);

    // Seal cipher, server half.
    std::string seal_public_key() const;  // URL-safe Base64
    std::expected<std::string, std::string> seal_for(std::string_view client_public, server::seal::Purpose purpose,
                                                     std::string_view plaintext) const;
    std::expected<std::string, std::string> open_from(std::string_view client_public, server::seal::Purpose purpose,
                                                      std::string_view sealed) const;

    // Faults.
    void inject(Fault fault);
    void clear_faults();
    bool wait_held(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void release(std::size_t n = SIZE_MAX);                            // lets waiting requests go on

    // Request log (every request, in arrival order).
    std::vector<Logged> log() const;
    std::vector<Logged> log_for(std::string_view path) const;  // exact path
    // The JSON bodies a workflow was sent, in order.
    std::vector<nlohmann::json> workflow_bodies(std::string_view name) const;
    std::size_t request_count() const;
    bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear_log();

    // Seeds tables, unique keys and fixed workflow answers from JSON:
    // {"tables": {name: [rows]}, "unique": {table: [[columns]]},
    //  "workflows": {name: {"status": 200, "body": …}}}. A seeded table must
    // be declared, and its rows must fit the declaration; the first fault
    // found is the error.
    std::expected<void, std::string> load_seed(const nlohmann::json& seed);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tidepost::testsupport
