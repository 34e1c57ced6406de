// The caller's server data access within the active space: the access
// token, the caller's scope (profile, organisation, space, team role) and
// the shared table API client. Handlers and the router's guards connect
// through `connect`; every failure is the answer the page is to see.
#pragma once

#include "api/http.hpp"
#include "state.hpp"

#include <expected>
#include <memory>
#include <string>

namespace tidepost::api::remote {

// The caller's scope in the active space.
struct Scope {
    std::string profile_id;
    std::string organization_id;
    std::string team_id;              // the active space's id, also for the personal space
    std::string team_role = "viewer";  // "team_admin", "member", ...; "viewer" when none is reported
    std::string display_name;
    bool personal = false;

    // The role guard: "team_admin" always passes; "member" passes unless
    // `managers_only`; any other role gets 403 (no code).
    std::expected<void, http::ApiError> require(bool managers_only) const;
    // True for "team_admin" and "member".
    bool can_act() const;
};

struct Remote {
    std::string access_token;
    Scope scope;
    std::shared_ptr<serverdb::ServerDb> db;
};

// Connects the caller: 502 without a gateway client, 503 without a table
// API client, 401 "login_required" when nobody is signed in, 502 when the
// session cannot be refreshed, else the scope's own error.
std::expected<Remote, http::ApiError> connect(const state::AppState& state);

}  // namespace tidepost::api::remote
