// Creating, changing and deleting a team's mail workflows (team admins
// only): the checked body, the fixed columns, the default priority, the
// webhook targets and the audit records.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <string_view>

namespace tidepost::workflows {

// POST /api/mail-workflows: 201 {"workflow"}.
api::http::Result create(const core::state::AppState& state, const api::http::Req& req,
                         const account::remote::Remote* as = nullptr);
// PATCH /api/mail-workflows/{id}: {"workflow"}.
api::http::Result update(const core::state::AppState& state, std::string_view id, const api::http::Req& req,
                         const account::remote::Remote* as = nullptr);
// DELETE /api/mail-workflows/{id}: {"ok": true}; 409 while an assignment run is pending.
api::http::Result remove(const core::state::AppState& state, std::string_view id, const api::http::Req& req,
                         const account::remote::Remote* as = nullptr);

}  // namespace tidepost::workflows
