/*
 * Binds a request to an access token, a member scope and the table API client, and sends its
 * server reads and writes with them. connect gets the token first and then the scope; connect_or
 * and connect_as skip what the caller already has. Failures go through db_error, which logs them
 * and picks the text for the page, except that insert hands the raw failure on and audit only logs
 * it. The operations use db without checking it, so a Remote built by hand must carry a client.
 */
#include "account/remote.hpp"

#include "account/auth.hpp"
#include "account/shell.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"

namespace tidepost::account::remote {

namespace {

// Serves both when there is no client to ask and when a call ended with status 0.
const char* const kUnreachable = "连不上 tidepost 服务，请检查网络后重试";

// Each failure that passes through here is logged by db_error, so callers need not log it again.
template <class T>
std::expected<T, api::http::ApiError> mapped(std::expected<T, server::serverdb::DbError> r) {
    if (!r) return std::unexpected(db_error(std::move(r.error())));
    return std::move(*r);
}

}  // namespace

// The order of the checks decides the text: with managers_only, a "member" and a read-only caller
// both get the manager message, and the read-only message appears only without it. The
// organisation role plays no part, so an organisation owner with the team role "viewer" is
// refused.
std::expected<void, api::http::ApiError> Scope::require(bool managers_only) const {
    if (team_role == "team_admin") return {};
    if (managers_only) return std::unexpected(api::http::ApiError(403, "只有团队管理者可以执行这个操作"));
    if (team_role == "member") return {};
    return std::unexpected(api::http::ApiError(403, "只读权限不能执行这个操作"));
}

// Gives the same answer as require(false), for callers that need no error.
bool Scope::can_act() const { return team_role == "team_admin" || team_role == "member"; }

bool Scope::can_manage_tenant() const { return organization_role == "owner" || organization_role == "admin"; }

api::http::ApiError db_error(server::serverdb::DbError e) {
    core::logging::write("[SERVER] {}", e.text());
    // Tested before the status, so that an unreadable answer keeps its code whatever status came
    // with it.
    if (e.unreadable) return api::http::ApiError(502, kUnreadableAnswer).with_code(kUnreadableCode);
    if (e.status == 0) return api::http::ApiError(502, kUnreachable);
    // A 401 from the table API becomes a 403 without a code, so the page can tell it from the
    // sign-in's own 401 "login_required".
    if (e.status == 401 || e.status == 403) return api::http::ApiError(403, "没有权限访问这些数据，请重新登录后再试");
    // Takes the remaining statuses, a conflict included: a 409 ends up as a 502 here, which is why
    // insert does not come this way.
    return api::http::ApiError(502, "tidepost 服务出错了，请稍后再试");
}

namespace {

// Checking both clients here means that connect and connect_as never build a Remote with a null
// db.
std::expected<std::string, api::http::ApiError> token_of(const core::state::AppState& state) {
    if (!state.gateway || !state.server_db) return std::unexpected(api::http::ApiError(502, kUnreachable));
    return account::auth::user_token(state, *state.gateway);
}

}  // namespace

std::expected<Remote, api::http::ApiError> connect(const core::state::AppState& state) {
    // The token comes first, so a caller who is not signed in gets that error before any scope is
    // looked up.
    auto token = token_of(state);
    if (!token) return std::unexpected(std::move(token.error()));
    auto scope = account::shell::scope(state);
    if (!scope) return std::unexpected(std::move(scope.error()));
    return Remote{std::move(*token), std::move(*scope), state.server_db};
}

std::expected<Remote, api::http::ApiError> connect_or(const core::state::AppState& state, const Remote* as) {
    // The copy keeps the token and scope it was made with: user_token is not asked again, so no
    // renewal happens on this path, and a change of the active space does not reach the work.
    if (as) {
        if (!as->db) return std::unexpected(api::http::ApiError(502, kUnreachable));
        return *as;
    }
    return connect(state);
}

// The scope is used as given, without asking account::shell::scope, so it must belong to the
// account that is signed in now.
std::expected<Remote, api::http::ApiError> connect_as(const core::state::AppState& state, Scope scope) {
    auto token = token_of(state);
    if (!token) return std::unexpected(std::move(token.error()));
    return Remote{std::move(*token), std::move(scope), state.server_db};
}

// ---- operations ----

std::expected<Rows, api::http::ApiError> Remote::rows(std::string_view table, const server::serverdb::Query& query) const {
    return mapped(db->rows(token, table, query));
}

std::expected<std::optional<nlohmann::json>, api::http::ApiError> Remote::row(std::string_view table,
                                                                          const server::serverdb::Query& query) const {
    return mapped(db->row(token, table, query));
}

std::expected<Rows, api::http::ApiError> Remote::rows_in(std::string_view table, std::string_view column,
                                                    const std::vector<std::string>& values,
                                                    const server::serverdb::Query& query) const {
    auto chunks = server::serverdb::ServerDb::in_chunks(column, values, query);
    // With at most one chunk there is nothing to run in parallel, so the client gets the original
    // values and query.
    if (chunks.size() <= 1) return mapped(db->rows_in(token, table, column, values, query));
    // the chunks together (the client holds at most eight in flight)
    std::vector<Task<Rows>> tasks;
    tasks.reserve(chunks.size());
    // The tasks may refer to this Remote and to the table name because parallel has joined its
    // threads by the time it returns.
    for (auto& q : chunks)
        tasks.push_back([this, table, q = std::move(q)]() { return mapped(db->rows(token, table, q)); });
    // One failed chunk fails the whole call, so callers never get part of the rows. The other
    // chunks still run, and each that fails writes its own log line.
    auto parts = parallel(std::move(tasks));
    if (!parts) return std::unexpected(std::move(parts.error()));
    Rows out;
    // Rows are joined in chunk order and not sorted again, so an ordering asked for in the query
    // does not hold across chunks.
    for (auto& part : *parts)
        for (auto& row : part) out.push_back(std::move(row));
    return out;
}

std::expected<nlohmann::json, api::http::ApiError> Remote::rpc(std::string_view function, const nlohmann::json& args) const {
    return mapped(db->rpc(token, function, args));
}

// Nothing is logged here; a caller that passes the failure on to the page has to put it through
// db_error itself.
std::expected<Rows, server::serverdb::DbError> Remote::insert(std::string_view table, const nlohmann::json& body) const {
    return db->write(token, "POST", table, server::serverdb::Query(), body);
}

// The query goes out as given, with no organisation or team added, so limiting the change to the
// active space is up to the caller, for example by starting from in_team. The same holds for
// remove and delete_minimal.
std::expected<Rows, api::http::ApiError> Remote::update(std::string_view table, const server::serverdb::Query& query,
                                                   const nlohmann::json& body) const {
    return mapped(db->write(token, "PATCH", table, query, body));
}

std::expected<Rows, api::http::ApiError> Remote::remove(std::string_view table, const server::serverdb::Query& query) const {
    return mapped(db->write(token, "DELETE", table, query, nlohmann::json()));
}

// Asks the server not to send the deleted rows back, for callers that only need to know whether
// the call succeeded.
std::expected<void, api::http::ApiError> Remote::delete_minimal(std::string_view table, const server::serverdb::Query& query) const {
    auto r = db->exchange(token, "DELETE", table, query, nullptr, "return=minimal");
    if (!r) return std::unexpected(db_error(std::move(r.error())));
    return {};
}

server::serverdb::Query Remote::in_team() const {
    server::serverdb::Query q;
    q.filter("organization_id", "eq", scope.organization_id);
    q.filter("team_id", "eq", scope.team_id);
    return q;
}

// An id longer than 160 characters is stored cut, so a search for the full id would not find the
// record.
nlohmann::json audit_row(const Scope& scope, std::string_view action, std::string_view resource_type,
                         std::string_view resource_id, nlohmann::json changes) {
    return {{"organization_id", scope.organization_id},
            {"team_id", scope.team_id},
            {"actor_profile_id", scope.profile_id},
            {"action", action},
            {"resource_type", resource_type},
            {"resource_id", core::util::char_prefix(resource_id, 160)},
            {"changes", std::move(changes)}};
}

nlohmann::json action_event_row(const Scope& scope, std::string_view email_id, std::string_view action_key,
                                std::optional<std::string_view> reason, nlohmann::json metadata) {
    // A missing reason is stored as null, while an empty one stays an empty text; a reason of 2500
    // characters keeps its first 2000.
    return {{"organization_id", scope.organization_id},
            {"team_id", scope.team_id},
            {"email_message_id", email_id},
            {"event_kind", "action"},
            {"action_key", action_key},
            {"actor_type", "user"},
            {"actor_profile_id", scope.profile_id},
            {"reason", reason ? nlohmann::json(core::util::char_prefix(*reason, 2000)) : nlohmann::json()},
            {"metadata", std::move(metadata)}};
}

void Remote::audit(std::string_view action, std::string_view resource_type, std::string_view resource_id,
                   nlohmann::json changes) const {
    // Built by the same function that others can call for the plain row, so both ways give the
    // same columns.
    auto body = audit_row(scope, action, resource_type, resource_id, std::move(changes));
    // The caller's request never fails because of its audit record.
    if (auto r = db->write(token, "POST", "audit_logs", server::serverdb::Query(), body); !r)
        core::logging::write("[SERVER] 审计 {} 没写上：{}", action, r.error().text());
}

// Unlike audit, this reports a failed write, so the caller decides whether its request fails with
// it.
std::expected<void, api::http::ApiError> Remote::add_action_event(std::string_view email_id, std::string_view action_key,
                                                             std::optional<std::string_view> reason,
                                                             nlohmann::json metadata) const {
    auto body = action_event_row(scope, email_id, action_key, reason, std::move(metadata));
    auto r = db->write(token, "POST", "email_handling_events", server::serverdb::Query(), body);
    if (!r) return std::unexpected(db_error(std::move(r.error())));
    return {};
}

// The memo belongs to the client that Remote copies share, so the key must name the space or the
// user whenever the value depends on them.
std::expected<nlohmann::json, api::http::ApiError> cached(
    const Remote& remote, std::string_view key, std::chrono::milliseconds ttl,
    const std::function<std::expected<nlohmann::json, api::http::ApiError>()>& loader) {
    // The generation is taken before the loader runs and handed back with the value; read
    // afterwards, it could not reveal a write that finished during the load.
    auto hit = remote.db->memo(key, ttl);
    if (hit.value) return std::move(*hit.value);
    auto value = loader();
    if (value) remote.db->remember(key, hit.generation, *value);
    return value;
}

}  // namespace tidepost::account::remote
