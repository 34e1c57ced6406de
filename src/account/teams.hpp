// Teams, members and invitations: each operation of the page is handed to
// its privileged gateway workflow as the signed-in user and the workflow's
// reply goes back with its own status. Around that, what the desktop does
// itself: one retry after the server refused the remembered space, the
// reset after archiving the active team, and entering a team just joined.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string_view>

namespace tidepost::server::zentrel { struct Reply; }

namespace tidepost::account::teams {

// Calls `workflow` with `body`; a refused remembered space is corrected
// through a shell rebuild and the call made once more. Failed replies
// (status outside 200..499, a body that is not an object, a sign-in or
// space code) become errors.
std::expected<server::zentrel::Reply, api::http::ApiError> forward(const core::state::AppState& state, std::string_view workflow,
                                                      nlohmann::json body);

// GET, POST, PATCH and DELETE /api/teams.
api::http::Result teams(const core::state::AppState& state, const api::http::Req& req);
// POST /api/team.
api::http::Result invite(const core::state::AppState& state, const api::http::Req& req);
// GET /api/invitations; a failure of the server side shows as no invitations.
api::http::Result invitations(const core::state::AppState& state, const api::http::Req& req);
// POST /api/invitations/accept; an accepted invitation enters its team.
api::http::Result accept_invitation(const core::state::AppState& state, const api::http::Req& req);


}  // namespace tidepost::account::teams
