// The caller's server data access within the active space, made once per
// request by `connect`: the access token, the caller's member scope
// (profile, organisation, team, roles) and the process's one table API
// client. Its operations map every table API failure to the three texts the
// page may see (`db_error`), write the shared history rows (audit records,
// handling events of e-mails), and `parallel` runs a request's independent
// server reads at the same time.
#pragma once

#include "api/http.hpp"
#include "core/scoped_threads.hpp"
#include "core/state.hpp"
#include "server/serverdb.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tidepost::account::remote {

// The caller's member scope in the active space.
struct Scope {
    std::string profile_id;
    std::string organization_id;
    std::string team_id;                   // the active space's id, also for the personal space
    std::string display_name;              // the name, else the e-mail, else "我"
    std::optional<std::string> email;
    std::string team_role = "viewer";      // "team_admin", "member", or anything else (read-only)
    bool personal = false;
    std::string space_name;                // "我的" for the personal space
    std::string team_type = "general";
    std::string organization_role;         // "owner", "admin", ...; empty when none

    // "team_admin" always passes; "member" passes unless `managers_only`;
    // everything else is refused with 403 (no code).
    std::expected<void, api::http::ApiError> require(bool managers_only) const;
    // "team_admin" or "member".
    bool can_act() const;
    // Organisation role "owner" or "admin".
    bool can_manage_tenant() const;
    Scope clone() const { return *this; }
};

// Copies of the token and scope for work that outlives the request.
struct Credentials {
    std::string token;
    Scope scope;
};

// The failure of a table API call as the page sees it; logs "[SERVER] …" once.
// An answer that came but cannot be read (too big, nested too deep) carries
// the code kUnreadableCode, so that a reader may read its rows one by one.
api::http::ApiError db_error(server::serverdb::DbError e);

inline constexpr const char* kUnreadableAnswer = "tidepost 服务返回的数据太大或嵌套太深，读不出来";
inline constexpr const char* kUnreadableCode = "ANSWER_UNREADABLE";

using Rows = std::vector<nlohmann::json>;

struct Remote {
    std::string token;
    Scope scope;
    std::shared_ptr<server::serverdb::ServerDb> db;

    std::expected<Rows, api::http::ApiError> rows(std::string_view table, const server::serverdb::Query& query) const;
    std::expected<std::optional<nlohmann::json>, api::http::ApiError> row(std::string_view table,
                                                                      const server::serverdb::Query& query) const;
    // Rows whose `column` is one of `values`, the chunks of a long list
    // asked for together.
    std::expected<Rows, api::http::ApiError> rows_in(std::string_view table, std::string_view column,
                                                const std::vector<std::string>& values,
                                                const server::serverdb::Query& query) const;
    std::expected<nlohmann::json, api::http::ApiError> rpc(std::string_view function, const nlohmann::json& args) const;
    // The raw failure, so callers can tell a unique-key clash (`is_conflict`).
    std::expected<Rows, server::serverdb::DbError> insert(std::string_view table, const nlohmann::json& body) const;
    std::expected<Rows, api::http::ApiError> update(std::string_view table, const server::serverdb::Query& query,
                                               const nlohmann::json& body) const;
    std::expected<Rows, api::http::ApiError> remove(std::string_view table, const server::serverdb::Query& query) const;
    std::expected<void, api::http::ApiError> delete_minimal(std::string_view table, const server::serverdb::Query& query) const;
    // organization_id.eq and team_id.eq of the scope.
    server::serverdb::Query in_team() const;
    // Writes an audit record; a failure is only logged.
    void audit(std::string_view action, std::string_view resource_type, std::string_view resource_id,
               nlohmann::json changes) const;
    // Writes an "action" handling event of an e-mail for the caller.
    std::expected<void, api::http::ApiError> add_action_event(std::string_view email_id, std::string_view action_key,
                                                         std::optional<std::string_view> reason,
                                                         nlohmann::json metadata) const;
    Credentials credentials() const { return Credentials{token, scope}; }
};

// 502 without a gateway client; the sign-in's failure (401 "login_required",
// 502) and the member scope's failure (e.g. 403 without any space) unchanged.
std::expected<Remote, api::http::ApiError> connect(const core::state::AppState& state);
// A copy of `as` when given (work bound to the account and space it started
// in), else `connect`.
std::expected<Remote, api::http::ApiError> connect_or(const core::state::AppState& state, const Remote* as);
// The same with a member scope the caller has just made from the account.
std::expected<Remote, api::http::ApiError> connect_as(const core::state::AppState& state, Scope scope);

// The audit row and the action-event row as they are written.
nlohmann::json audit_row(const Scope& scope, std::string_view action, std::string_view resource_type,
                         std::string_view resource_id, nlohmann::json changes);
nlohmann::json action_event_row(const Scope& scope, std::string_view email_id, std::string_view action_key,
                                std::optional<std::string_view> reason, nlohmann::json metadata);

// A small server value read through the table API client's memo: the value
// remembered under `key` less than `ttl` ago, else `loader`'s value, which is
// remembered unless a write of this process finished meanwhile. A failed
// load is returned and nothing is remembered.
std::expected<nlohmann::json, api::http::ApiError> cached(
    const Remote& remote, std::string_view key, std::chrono::milliseconds ttl,
    const std::function<std::expected<nlohmann::json, api::http::ApiError>()>& loader);

// Runs every task once on at most `most_threads` (8 unless given) short-lived
// threads and gives their values in task order, or the error of the
// earliest task that failed (all tasks run regardless). A task that throws
// ends the whole call with that exception once every thread has ended.
// Tasks that yield nothing use std::monostate. (Requests in flight stay at
// most 8 whatever the threads: tasks that wait between their requests may
// take more threads, so that all their first requests queue at once.)
template <class T>
using Task = std::function<std::expected<T, api::http::ApiError>()>;

template <class T>
std::expected<std::vector<T>, api::http::ApiError> parallel(std::vector<Task<T>> tasks, std::size_t most_threads = 8) {
    using Outcome = std::optional<std::expected<T, api::http::ApiError>>;
    std::vector<Outcome> slots(tasks.size());
    std::exception_ptr crash;
    std::mutex queue_mu, slots_mu;
    std::size_t next = 0;
    auto worker = [&] {
        for (;;) {
            std::size_t at;
            {
                std::lock_guard lock(queue_mu);
                if (next >= tasks.size()) return;
                at = next++;
            }
            try {
                auto outcome = tasks[at]();
                std::lock_guard lock(slots_mu);
                slots[at] = std::move(outcome);
            } catch (...) {
                std::lock_guard lock(slots_mu);
                if (!crash) crash = std::current_exception();
            }
        }
    };
    {
        // joined when the block ends, also when starting a thread fails
        core::scoped::ThreadScope threads;
        const std::size_t n = std::min<std::size_t>(tasks.size(), std::max<std::size_t>(most_threads, 1));
        for (std::size_t i = 0; i < n; ++i) threads.start_plain(worker);
    }
    if (crash) std::rethrow_exception(crash);
    std::vector<T> out;
    out.reserve(slots.size());
    for (auto& s : slots) {
        if (!*s) return std::unexpected(std::move(s->error()));
        out.push_back(std::move(**s));
    }
    return out;
}

// The number of threads `parallel` starts for `tasks` tasks.
constexpr std::size_t parallel_threads(std::size_t tasks) { return tasks < 8 ? tasks : 8; }

}  // namespace tidepost::account::remote
