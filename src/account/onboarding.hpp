// The onboarding checklist of the active space: which first steps exist
// (personal space; team space for managers; team space for other members),
// which are done, and the counts the page shows beside them. Everything is
// derived from exact row counts on the server at each request; the only
// thing written is one audit record when a personal space is first found
// complete.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

namespace tidepost::account::onboarding {

// GET /api/onboarding/status: {"progress", "status"}; fails only when connecting fails.
api::http::Result status(const core::state::AppState& state);

// The checklist of the caller's active space; never fails (a count that
// cannot be read is 0).
nlohmann::json status_of(const account::remote::Remote& remote);

// The personal variant's and the team variants' checklists from their facts.
nlohmann::json personal_status(const nlohmann::json& facts);
nlohmann::json team_status(const nlohmann::json& facts, bool manager);

// Null when the checklist is complete, else {"done", "total", "next"}.
nlohmann::json progress_of(const nlohmann::json& checklist);

// The progress for a freshly fetched shell in the member scope `scope` made
// from it, or null when complete or out of reach; records the completion of
// a personal space once.
nlohmann::json shell_progress(const core::state::AppState& state, account::remote::Scope scope);

// Exact number of rows of `table` matching `query`; 0 (logged) on failure.
std::uint64_t count(const account::remote::Remote& remote, std::string_view table, server::serverdb::Query query);

// The checklist: {"steps", "facts", "requiredDone", "requiredTotal", "complete"}.
nlohmann::json finish(nlohmann::json steps, nlohmann::json facts);


}  // namespace tidepost::account::onboarding
