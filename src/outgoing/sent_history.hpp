// The replies and forwards members of the space sent for one e-mail, oldest
// first: the server's sent records with each sender's profile, and the rows
// earlier desktop versions kept on this computer (shown once when the
// server has the same id), each naming the viewer as its sender.
#pragma once

#include "api/http.hpp"
#include "core/db.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace tidepost::core::state { struct AppState; }

namespace tidepost::outgoing::send {

// GET /api/emails/{id}/reply: {"replies": [...]}.
api::http::Result history(const core::state::AppState& state, std::string_view email_id);

// The local rows of one e-mail as entries (at most 100, by created_at).
core::db::Result<std::vector<nlohmann::json>> legacy_history(core::db::Conn& conn, std::string_view email_id,
                                                           std::string_view profile_id, const nlohmann::json& viewer);

// Server entries, then the local ones whose id the server did not list,
// sorted stably by created_at (an instant); undated entries first.
std::vector<nlohmann::json> merge_history(std::vector<nlohmann::json> server, std::vector<nlohmann::json> local);

}  // namespace tidepost::outgoing::send
